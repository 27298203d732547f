// The Discovery tab: the prompt and the run's buttons, the membrane with the
// key asked for highlighted, the key list with each key's contact, the live
// connector view and the conflict dialog. The run itself lives in the
// discovery store, so it goes on while other tabs are shown.

import { useEffect, useMemo, useRef } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import List from '@mui/material/List';
import ListItem from '@mui/material/ListItem';
import ListItemButton from '@mui/material/ListItemButton';
import Typography from '@mui/material/Typography';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import SkipNextIcon from '@mui/icons-material/SkipNext';
import StopIcon from '@mui/icons-material/Stop';
import UndoIcon from '@mui/icons-material/Undo';
import { LiveDb25Connector } from '../canvas/LiveDb25Connector';
import { MarkerSwatch } from '../canvas/MarkerSwatch';
import { MembraneCanvas } from '../canvas/MembraneCanvas';
import { useDeviceStatus } from '../device/DeviceProvider';
import { TabGrid, TabPanel as Panel } from '../frame/tabLayout';
import { Why } from '../frame/Why';
import { MONO_FONT_FAMILY } from '../frame/theme';
import { useProject } from '../project/ProjectProvider';
import { useSeriesActive } from '../series/SessionProvider';
import { useDiscovery } from './DiscoveryProvider';
import {
  NOT_CONNECTED_NOTE,
  NO_KEYS_NOTE,
  discoveryStartRefusal,
  conflictText,
  discoveryProgress,
  discoveryPrompt,
  discoveryStatuses,
  keyMarkers,
  keyRows,
} from './discoveryView';

export function DiscoveryTab() {
  const { discovery, running, actions } = useDiscovery();
  const { project } = useProject();
  const { connected } = useDeviceStatus();
  const seriesActive = useSeriesActive();
  const { phase, current, conflict } = discovery;
  const asking = phase === 'buttons';

  const statuses = useMemo(() => discoveryStatuses(discovery, project), [discovery, project]);
  const rows = useMemo(() => keyRows(discovery, project), [discovery, project]);
  const hasKeys = keyMarkers(project).length > 0;
  const refusal = discoveryStartRefusal(discovery, project, { connected, seriesActive });
  const listRef = useRef<HTMLUListElement>(null);
  // The key asked for is always in sight in a long list.
  useEffect(() => {
    if (current === null) return;
    const row = [...(listRef.current?.querySelectorAll('[data-key-row]') ?? [])].find((el) => el.getAttribute('data-key-row') === current);
    row?.scrollIntoView?.({ block: 'nearest' });
  }, [current]);

  const selectKey = (id: string | null) => {
    if (!asking || id === null) return;
    // LED markers select nothing.
    if (project.markers.some((m) => m.id === id && m.kind === 'button')) actions.select(id);
  };

  return (
    <TabGrid data-testid="discovery-tab" columns="minmax(0, 1fr) minmax(300px, 360px)" rows="auto minmax(0, 1fr)">
      <Panel sx={{ gridColumn: '1 / -1', flexDirection: 'row', alignItems: 'center', gap: 1, flexWrap: 'wrap' }}>
        <Typography data-testid="discovery-prompt" sx={{ fontWeight: 700, flex: 1, minWidth: 240 }}>
          {discoveryPrompt(discovery, project)}
        </Typography>
        {asking && (
          <Chip data-testid="discovery-progress" size="small" label={discoveryProgress(discovery, project)} sx={{ fontFamily: MONO_FONT_FAMILY }} />
        )}
        {running ? (
          <>
            <Button size="small" startIcon={<UndoIcon />} disabled={!asking || discovery.history.length === 0} onClick={actions.back}>
              Back
            </Button>
            <Button size="small" startIcon={<SkipNextIcon />} disabled={!asking} onClick={actions.skip}>
              Skip
            </Button>
            <Button size="small" variant="outlined" color="error" startIcon={<StopIcon />} onClick={actions.finish}>
              Finish
            </Button>
          </>
        ) : (
          <Why why={refusal ?? ''}>
            <Button
              size="small"
              variant="contained"
              startIcon={<PlayArrowIcon />}
              data-tour="discovery-start"
              disabled={refusal !== null}
              onClick={actions.start}
            >
              {phase === 'done' ? 'Run again' : 'Start discovery'}
            </Button>
          </Why>
        )}
      </Panel>

      <Panel data-testid="discovery-canvas" sx={{ gap: 1 }}>
        {!connected && <Alert severity="info">{NOT_CONNECTED_NOTE}</Alert>}
        {!hasKeys && <Alert severity="info">{NO_KEYS_NOTE}</Alert>}
        <Box sx={{ flex: 1, minHeight: 240, position: 'relative' }}>
          <Box sx={{ position: 'absolute', inset: 0 }}>
            <MembraneCanvas
              image={project.image}
              markers={project.markers}
              mode="view"
              status={statuses}
              selectedId={current}
              highlightId={asking ? current : null}
              onSelect={selectKey}
            />
          </Box>
        </Box>
      </Panel>

      <Panel sx={{ gap: 1 }}>
        <Typography variant="subtitle2">Keys</Typography>
        <List ref={listRef} dense disablePadding data-testid="discovery-keys" sx={{ flex: 1, minHeight: 0, overflowY: 'auto' }}>
          {rows.map((row) => (
            <ListItem key={row.marker.id} disablePadding>
              <ListItemButton
                dense
                selected={row.selected}
                disabled={!asking}
                onClick={() => actions.select(row.marker.id)}
                data-key-row={row.marker.id}
                // Outside a run's key phase the rows take no clicks but stay readable: the list is the mapping to check.
                sx={{ gap: 1, px: 1, borderRadius: 1, '&.Mui-disabled': { opacity: 1 } }}
              >
                <MarkerSwatch kind="button" />
                <Typography variant="body2" noWrap sx={{ fontWeight: 700, flex: 1, minWidth: 0 }}>
                  {row.marker.name}
                </Typography>
                <Chip
                  size="small"
                  label={row.label}
                  variant={row.filled ? 'filled' : 'outlined'}
                  color={row.color}
                  sx={{ fontFamily: MONO_FONT_FAMILY }}
                />
              </ListItemButton>
            </ListItem>
          ))}
        </List>
        <Typography variant="caption" sx={{ color: 'text.secondary' }}>
          Live connector view
        </Typography>
        <LiveDb25Connector />
      </Panel>

      {/* Modal with no other way out than its two buttons; a run that ends clears it. */}
      <Dialog open={conflict !== null} aria-labelledby="conflict-title">
        <DialogTitle id="conflict-title">Key already mapped</DialogTitle>
        <DialogContent>
          <DialogContentText>{conflict === null ? '' : conflictText(conflict.contact, conflict.ownerId, current, project)}</DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button onClick={actions.rejectConflict}>Keep, press another key</Button>
          <Button variant="contained" onClick={actions.acceptConflict}>
            Move it here
          </Button>
        </DialogActions>
      </Dialog>
    </TabGrid>
  );
}
