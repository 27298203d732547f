// The series panel of the Test tab: state, counters, what to do now, the
// keypad's time left, the serial field and the series buttons.

import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { alpha } from '@mui/material/styles';
import DownloadIcon from '@mui/icons-material/Download';
import FastForwardIcon from '@mui/icons-material/FastForward';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import SkipNextIcon from '@mui/icons-material/SkipNext';
import StopIcon from '@mui/icons-material/Stop';
import { MONO_FONT_FAMILY } from '../frame/theme';
import { Why } from '../frame/Why';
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

export const DISCARD_TITLE = 'Discard the results of the last series?';

/**
 * Whether the operator has put the focus somewhere on purpose: into another
 * field, a dialog or a menu. A button that was just pressed does not count.
 */
function focusHeldElsewhere(serial: HTMLInputElement): boolean {
  const focused = document.activeElement;
  if (!(focused instanceof HTMLElement) || focused === serial || focused === document.body) return false;
  if (focused.closest('[role="dialog"], [role="menu"], [role="listbox"]')) return true;
  return focused.matches('input, textarea, select, [contenteditable="true"]');
}

export const SeriesPanel = memo(function SeriesPanel({ session, actions, canStart, refusal }: SeriesPanelProps) {
  const { active, phase } = session;
  const seconds = useCountdown(session.dutDeadline);
  const measuring = phase.name === 'static_scan' || phase.name === 'buttons';
  const detecting = phase.name === 'waiting_insert' || phase.name === 'waiting_remove';
  const serialRef = useRef<HTMLInputElement>(null);
  // Which start waits for the operator's word on the last series' results.
  const [pendingStart, setPendingStart] = useState<{ withLiveLog: boolean } | null>(null);

  // A handheld scanner types the serial wherever the focus is: at the start
  // and after every verdict it is the serial field, unless the operator has
  // put it elsewhere on purpose.
  useEffect(() => {
    const serial = serialRef.current;
    if (!active || serial === null || serial.disabled || focusHeldElsewhere(serial)) return;
    // Not while the operator works on another tab.
    if (serial.closest('[hidden]') !== null) return;
    serial.focus({ preventScroll: true });
  }, [active, session.dutIndex]);

  const start = useCallback(
    (withLiveLog: boolean) => {
      if (actions.resultsUnsaved()) setPendingStart({ withLiveLog });
      else void actions.start(withLiveLog);
    },
    [actions],
  );
  const discardAndStart = () => {
    const wanted = pendingStart;
    setPendingStart(null);
    if (wanted !== null) void actions.start(wanted.withLiveLog);
  };
  const exportFirst = async () => {
    const wanted = pendingStart;
    setPendingStart(null);
    if (wanted !== null && (await actions.exportCsv())) void actions.start(wanted.withLiveLog);
  };
  // The scanner's Enter ends the serial; it must not press anything.
  const keepSerialOnEnter = (event: KeyboardEvent) => {
    if (event.key === 'Enter') event.preventDefault();
  };

  return (
    // Compact enough that the phase, the buttons and the last result below it
    // are in view without scrolling in a 1100×700 window.
    <Box
      data-testid="series-panel"
      sx={{
        display: 'flex',
        flexDirection: 'column',
        gap: 0.75,
        containerType: 'inline-size',
        // In a narrow column the buttons keep to one row without their symbols.
        '@container (max-width: 389px)': { '& .MuiButton-startIcon': { display: 'none' } },
      }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <Typography variant="subtitle2" sx={{ fontWeight: 700, flex: 1 }}>
          Series
        </Typography>
        {active ? (
          <Chip size="small" color="primary" label="RUNNING" />
        ) : (
          <Chip size="small" variant="outlined" label="STOPPED" />
        )}
        {/* Marks the running series; an ended one may outlive the demo device it ran on. */}
        {active && session.demo && <Chip size="small" color="warning" label="DEMO" />}
      </Box>

      <Box sx={{ display: 'flex', gap: 1 }} data-testid="stat-tiles">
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
          py: 0.75,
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
        onKeyDown={keepSerialOnEnter}
        disabled={!active}
        fullWidth
        inputRef={serialRef}
        slotProps={{ htmlInput: { style: { fontFamily: MONO_FONT_FAMILY }, spellCheck: false, autoComplete: 'off' } }}
      />

      <SeriesButtons
        active={active}
        measuring={measuring}
        detecting={detecting}
        canStart={canStart}
        refusal={refusal}
        actions={actions}
        start={start}
      />

      <Dialog open={pendingStart !== null} onClose={() => setPendingStart(null)} maxWidth="xs" fullWidth>
        <DialogTitle>{DISCARD_TITLE}</DialogTitle>
        <DialogContent>
          <DialogContentText>
            The {session.results.length === 1 ? 'keypad' : `${session.results.length} keypads`} of the last series went to
            no file yet. A new series starts with an empty table.
          </DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setPendingStart(null)}>Cancel</Button>
          <Button onClick={() => void exportFirst()}>Export…</Button>
          <Button color="error" variant="contained" onClick={discardAndStart}>
            Discard
          </Button>
        </DialogActions>
      </Dialog>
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
    x.failCount === y.failCount &&
    x.results.length === y.results.length
  );
}

interface SeriesButtonsProps {
  active: boolean;
  measuring: boolean;
  detecting: boolean;
  canStart: boolean;
  refusal: string | null;
  actions: SessionActions;
  start: (withLiveLog: boolean) => void;
}

// The panel draws again with the phase's text and the keypad's time left;
// the buttons only when what they allow changes.
const SeriesButtons = memo(function SeriesButtons({
  active,
  measuring,
  detecting,
  canStart,
  refusal,
  actions,
  start,
}: SeriesButtonsProps) {
  return (
    <Box
      sx={{
        display: 'flex',
        flexWrap: 'wrap',
        gap: 0.5,
        '& .MuiButton-root': { whiteSpace: 'nowrap', px: 0.875, fontSize: '0.8125rem' },
        '& .MuiButton-startIcon': { mr: 0.5, '& > svg': { fontSize: 16 } },
      }}
    >
      {active ? (
        <>
          <Button
            size="small"
            variant="contained"
            startIcon={<FastForwardIcon />}
            disabled={!measuring}
            onClick={actions.nextDut}
          >
            Next keypad
          </Button>
          <Button size="small" variant="outlined" startIcon={<SkipNextIcon />} disabled={!detecting} onClick={actions.skipDetect}>
            Skip detection
          </Button>
          <Button size="small" variant="outlined" color="error" startIcon={<StopIcon />} onClick={actions.stop}>
            End series
          </Button>
        </>
      ) : (
        <>
          <Why why={refusal ?? ''}>
            <Button
              size="small"
              variant="contained"
              startIcon={<PlayArrowIcon />}
              disabled={!canStart}
              onClick={() => start(false)}
              data-tour="start-series"
            >
              Start series
            </Button>
          </Why>
          <Why why="Also append every result to a CSV file as you go">
            <Button
              size="small"
              variant="outlined"
              startIcon={<DownloadIcon />}
              disabled={!canStart}
              onClick={() => start(true)}
            >
              Start with live CSV…
            </Button>
          </Why>
        </>
      )}
    </Box>
  );
});
