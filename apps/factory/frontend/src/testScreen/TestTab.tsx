// The Test tab: the keypad under test on its picture, the series panel, the
// last verdict, the live connector view and the results of the series. All
// of it comes from the series, project and device stores.

import { memo, useMemo, useRef } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Typography from '@mui/material/Typography';
import DownloadIcon from '@mui/icons-material/Download';
import { expectedKeys, failuresText, type DutResult } from '../checks/keypadChecks';
import { LiveDb25Connector } from '../canvas/LiveDb25Connector';
import { MembraneCanvas } from '../canvas/MembraneCanvas';
import { useDeviceStatus } from '../device/DeviceProvider';
import { useDiscoveryRunning } from '../discovery/DiscoveryProvider';
import { TabGrid, TabPanel as Panel } from '../frame/tabLayout';
import { MONO_FONT_FAMILY } from '../frame/theme';
import { useProject } from '../project/ProjectProvider';
import { lastResult, type SessionState } from '../series/sessionMachine';
import { useSession } from '../series/SessionProvider';
import type { SessionActions } from '../series/sessionStore';
import { ResultsTable } from './ResultsTable';
import { SeriesPanel } from './SeriesPanel';
import { markerStatuses, startRefusal, type MarkerStatuses } from './testTabModel';
import { VerdictChip } from './VerdictChip';

const CONNECTOR_IN_VIEW = { 850: 'minmax(min-content, 1fr) minmax(88px, 0.22fr)' } as const;

// Memoised: the window re-renders its tab bodies on every device change. The
// tab's layout follows no store: each part below reads the stores it shows,
// so a step of the series draws those parts and not the grid and panels
// around them.
export const TestTab = memo(function TestTab() {
  return (
    // The top row is as tall as the series panel and the last result, so that
    // both are always in view, and the results table takes what is left. In a
    // window tall enough for the connector view as well, the top row grows to
    // show it whole.
    <TabGrid
      data-testid="test-tab"
      columns="minmax(0, 1.2fr) minmax(320px, min(420px, max(360px, 40%)))"
      rows="min-content minmax(88px, 1fr)"
      rowsFromHeight={CONNECTOR_IN_VIEW}
    >
      <KeypadPanel />

      <Box data-testid="test-column" sx={{ minHeight: 0, overflowY: 'auto', display: 'flex', flexDirection: 'column', gap: 1.5 }}>
        <Panel sx={{ flexShrink: 0 }}>
          <LiveSeriesPanel />
        </Panel>
        <LiveLastResult />
        <ConnectorPanel />
      </Box>

      <LiveResultsPanel />
    </TabGrid>
  );
});

function LiveSeriesPanel() {
  const { session, actions } = useSession();
  const { reference, project } = useProject();
  const { connected } = useDeviceStatus();
  const discoveryRunning = useDiscoveryRunning();
  const refusal = startRefusal(connected, reference, project.config.capacitive, discoveryRunning);
  return <SeriesPanel session={session} actions={actions} canStart={refusal === null} refusal={refusal} />;
}

function LiveLastResult() {
  const { session } = useSession();
  return <LastResult result={lastResult(session)} />;
}

function LiveResultsPanel() {
  const { session, actions } = useSession();
  return <ResultsPanel results={session.results} lastVerdict={lastResult(session)?.verdict ?? null} exportCsv={actions.exportCsv} />;
}

// The keypad under test: its markers coloured by the series.
function LiveKeypadCanvas() {
  const { session } = useSession();
  const { project, reference } = useProject();
  const { phase } = session;
  const last = lastResult(session);
  const capacitive = project.config.capacitive;
  const statuses = useSameWhenEqual(
    useMemo(() => markerStatuses(phase, last, reference, capacitive, project.markers), [phase, last, reference, capacitive, project.markers]),
  );
  return <MembraneCanvas image={project.image} markers={project.markers} mode="view" status={statuses} />;
}

// While the keys are scanned: how many of the expected keys were seen.
function KeysSeen() {
  const { session } = useSession();
  const { project, reference } = useProject();
  const capacitive = project.config.capacitive;
  const expected = useMemo(() => expectedKeys(reference, capacitive).length, [reference, capacitive]);
  const { phase } = session;
  if (phase.name !== 'buttons') return null;
  return (
    <Typography data-testid="keys-seen" variant="body2" sx={{ fontFamily: MONO_FONT_FAMILY }}>
      {phase.progress.seen.length} / {expected} keys
    </Typography>
  );
}

/** The record given last time when this one holds the same entries, so that what shows it need not draw again. */
function useSameWhenEqual(next: MarkerStatuses): MarkerStatuses {
  const kept = useRef(next);
  const prev = kept.current;
  const keys = Object.keys(next);
  if (prev !== next && (keys.length !== Object.keys(prev).length || keys.some((key) => prev[key] !== next[key]))) kept.current = next;
  return kept.current;
}

const KeypadPanel = memo(function KeypadPanel() {
  return (
    <Panel data-testid="keypad-panel">
      <Box sx={{ display: 'flex', alignItems: 'baseline', gap: 1, mb: 1 }}>
        <Typography variant="subtitle2" sx={{ flex: 1 }}>
          Keypad under test
        </Typography>
        <KeysSeen />
      </Box>
      <Box sx={{ flex: 1, minHeight: 0, position: 'relative' }}>
        <Box sx={{ position: 'absolute', inset: 0 }}>
          <LiveKeypadCanvas />
        </Box>
      </Box>
    </Panel>
  );
});

// Its pins follow the device store by themselves.
const ConnectorPanel = memo(function ConnectorPanel() {
  return (
    // Of no height to the grid: it shows where the row has room and is
    // scrolled to where it has not, but never pushes the results down.
    <Box sx={{ height: 0, flexShrink: 0 }}>
      <Panel data-testid="connector-panel" sx={{ p: 1 }}>
        <Typography variant="caption" sx={{ color: 'text.secondary', mb: 0.5 }}>
          Live connector view
        </Typography>
        <LiveDb25Connector />
      </Panel>
    </Box>
  );
});

interface ResultsPanelProps {
  results: SessionState['results'];
  lastVerdict: DutResult['verdict'] | null;
  exportCsv: SessionActions['exportCsv'];
}

const ResultsPanel = memo(function ResultsPanel({ results, lastVerdict, exportCsv }: ResultsPanelProps) {
  return (
    <Panel data-tour="results" data-testid="results-panel" sx={{ gridColumn: '1 / -1' }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mb: 1 }}>
        <Typography variant="subtitle2">Results</Typography>
        {lastVerdict !== null && <VerdictChip verdict={lastVerdict} />}
        <Box sx={{ flex: 1 }} />
        <Button size="small" variant="outlined" startIcon={<DownloadIcon />} disabled={results.length === 0} onClick={() => void exportCsv()}>
          Export CSV
        </Button>
      </Box>
      <ResultsTable results={results} />
    </Panel>
  );
});

const LastResult = memo(function LastResult({ result }: { result: DutResult | null }) {
  return (
    <Panel data-tour="last-result" data-testid="last-result" sx={{ flexShrink: 0 }}>
      <Box sx={{ display: 'flex', alignItems: 'baseline', gap: 1, mb: 1 }}>
        <Typography variant="subtitle2" sx={{ flex: 1 }}>
          Last result
        </Typography>
        {result !== null && (
          <Typography data-testid="last-result-id" variant="caption" sx={{ fontFamily: MONO_FONT_FAMILY, color: 'text.secondary' }}>
            #{result.index}
            {result.serial !== '' && ` · ${result.serial}`}
          </Typography>
        )}
      </Box>
      {result === null ? (
        <Typography variant="body2" sx={{ color: 'text.secondary' }}>
          —
        </Typography>
      ) : (
        <Box
          data-testid="verdict-box"
          sx={(theme) => {
            const fill = result.verdict === 'PASS' ? theme.palette.verdict.pass : theme.palette.verdict.fail;
            return { bgcolor: fill.main, color: fill.contrastText, borderRadius: 1, px: 1.5, py: 1 };
          }}
        >
          <Box sx={{ display: 'flex', alignItems: 'baseline', gap: 1 }}>
            {/* Read from a step away: as large as the window's height allows. */}
            <Typography
              data-testid="verdict"
              sx={{ flex: 1, fontSize: 'clamp(2.5rem, 7.5vh, 5.5rem)', fontWeight: 900, letterSpacing: '0.04em', lineHeight: 1 }}
            >
              {result.verdict}
            </Typography>
            <Typography variant="body2" sx={{ fontFamily: MONO_FONT_FAMILY }}>
              {result.durationMs} ms
            </Typography>
          </Box>
          {result.failures.length > 0 && (
            // A long list scrolls inside the box rather than push the box out of
            // view; it takes the focus, so that the keyboard scrolls it too.
            <Typography
              data-testid="verdict-failures"
              variant="body2"
              role="region"
              aria-label="Failures"
              tabIndex={0}
              sx={{
                overflowWrap: 'anywhere',
                mt: 0.5,
                fontWeight: 500,
                fontSize: '0.8125rem',
                lineHeight: 1.35,
                maxHeight: '5.4em',
                overflowY: 'auto',
                '&:focus-visible': { outline: '2px solid currentColor', outlineOffset: 2 },
              }}
            >
              {failuresText(result.failures)}
            </Typography>
          )}
        </Box>
      )}
    </Panel>
  );
});
