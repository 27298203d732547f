// The series panel of the Test tab: state, counters, what to do now, the
// keypad's time left, the serial field and the series buttons.

import { memo } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import { alpha } from '@mui/material/styles';
import DownloadIcon from '@mui/icons-material/Download';
import FastForwardIcon from '@mui/icons-material/FastForward';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import SkipNextIcon from '@mui/icons-material/SkipNext';
import StopIcon from '@mui/icons-material/Stop';
import { MONO_FONT_FAMILY } from '../frame/theme';
import type { SessionActions } from '../series/sessionStore';
import type { SessionState } from '../series/sessionMachine';
import { phaseText } from './phaseText';
import { StatTile } from './StatTile';
import { yieldText } from './testTabModel';
import { useCountdown } from './useCountdown';

export interface SeriesPanelProps {
  session: SessionState;
  actions: SessionActions;
  canStart: boolean;
  /** Why a series cannot start; null when it can. */
  refusal: string | null;
}

export const SeriesPanel = memo(function SeriesPanel({ session, actions, canStart, refusal }: SeriesPanelProps) {
  const { active, phase } = session;
  const seconds = useCountdown(session.dutDeadline);
  const measuring = phase.name === 'static_scan' || phase.name === 'buttons';
  const detecting = phase.name === 'waiting_insert' || phase.name === 'waiting_remove';

  return (
    // Compact enough that its buttons are in view without scrolling in a 1100×700 window.
    <Box data-testid="series-panel" sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <Typography variant="subtitle2" sx={{ fontWeight: 700, flex: 1 }}>
          Series
        </Typography>
        {active ? (
          <Chip size="small" color="primary" label="RUNNING" />
        ) : (
          <Chip size="small" variant="outlined" label="STOPPED" />
        )}
        {session.demo && <Chip size="small" color="warning" label="DEMO" />}
      </Box>

      <Box sx={{ display: 'flex', gap: 1 }}>
        <StatTile label="Tested" value={session.passCount + session.failCount} />
        <StatTile label="Pass" value={session.passCount} color="success.main" />
        <StatTile label="Fail" value={session.failCount} color="error.main" />
        <StatTile label="Yield" value={yieldText(session.passCount, session.failCount)} />
      </Box>

      <Box
        data-testid="phase-strip"
        sx={(theme) => ({
          display: 'flex',
          alignItems: 'center',
          gap: 1,
          px: 1.5,
          py: 1,
          borderRadius: 1,
          bgcolor: active ? 'primary.main' : alpha(theme.palette.text.primary, theme.palette.action.hoverOpacity),
          color: active ? 'primary.contrastText' : 'text.secondary',
        })}
      >
        <Typography data-testid="phase-text" variant="body2" sx={{ fontWeight: 600, flex: 1 }}>
          {phaseText(session)}
        </Typography>
        {active && (
          <Typography data-testid="dut-counter" component="span" sx={{ fontFamily: MONO_FONT_FAMILY, fontSize: 13 }}>
            keypad #{session.dutIndex}
            {seconds !== null && ` · ${seconds}s`}
          </Typography>
        )}
      </Box>

      <TextField
        label="Serial of this keypad (optional)"
        value={session.serial}
        onChange={(event) => actions.setSerial(event.target.value)}
        disabled={!active}
        fullWidth
        slotProps={{ htmlInput: { style: { fontFamily: MONO_FONT_FAMILY }, spellCheck: false, autoComplete: 'off' } }}
      />

      <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1 }}>
        {active ? (
          <>
            <Button variant="contained" startIcon={<FastForwardIcon />} disabled={!measuring} onClick={actions.nextDut}>
              Next keypad
            </Button>
            <Button variant="outlined" startIcon={<SkipNextIcon />} disabled={!detecting} onClick={actions.skipDetect}>
              Skip detection
            </Button>
            <Button variant="outlined" color="error" startIcon={<StopIcon />} onClick={actions.stop}>
              End series
            </Button>
          </>
        ) : (
          <>
            <Tooltip title={refusal ?? ''}>
              {/* A disabled button takes no pointer events; its wrapper carries the tooltip. */}
              <span>
                <Button
                  variant="contained"
                  startIcon={<PlayArrowIcon />}
                  disabled={!canStart}
                  onClick={() => void actions.start()}
                  data-tour="start-series"
                >
                  Start series
                </Button>
              </span>
            </Tooltip>
            <Tooltip title="Also append every result to a CSV file as you go">
              <span>
                <Button
                  variant="outlined"
                  startIcon={<DownloadIcon />}
                  disabled={!canStart}
                  onClick={() => void actions.start(true)}
                >
                  Start with live CSV…
                </Button>
              </span>
            </Tooltip>
          </>
        )}
      </Box>
    </Box>
  );
}, sameSeriesPanel);

// Key reports change the series state many times per keypad without changing
// anything this panel shows.
function sameSeriesPanel(a: SeriesPanelProps, b: SeriesPanelProps): boolean {
  const x = a.session;
  const y = b.session;
  return (
    a.actions === b.actions &&
    a.canStart === b.canStart &&
    a.refusal === b.refusal &&
    x.active === y.active &&
    phaseText(x) === phaseText(y) &&
    x.phase.name === y.phase.name &&
    x.demo === y.demo &&
    x.serial === y.serial &&
    x.dutIndex === y.dutIndex &&
    x.dutDeadline === y.dutDeadline &&
    x.passCount === y.passCount &&
    x.failCount === y.failCount
  );
}
