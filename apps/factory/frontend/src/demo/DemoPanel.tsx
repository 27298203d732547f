// The side panel that stands in for the operator's hands on the demo device:
// insert and remove the keypad, press its keys, switch faults on, see the
// buzzer. Shown while the demo device is the connected source.

import { useCallback, useEffect, useReducer } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import Divider from '@mui/material/Divider';
import FormControlLabel from '@mui/material/FormControlLabel';
import Paper from '@mui/material/Paper';
import Stack from '@mui/material/Stack';
import Switch from '@mui/material/Switch';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import { useDemoDevice, useDeviceStatus } from '../device/DeviceProvider';
import { MONO_FONT_FAMILY } from '../frame/theme';
import { contactLabel } from '../project/model';
import { useProject } from '../project/ProjectProvider';
import type { DemoDevice } from './demoDevice';
import { DEMO_FAULTS, syncedDemoKeypad } from './demoKeypad';

/** The project load each demo device's keypad was last synced with; it outlives the panel. */
const syncedLoads = new WeakMap<DemoDevice, number>();

/** Redraws on every change notice of the demo device. */
function useDemoChanges(device: DemoDevice): void {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const stop = device.onChange(redraw);
    // A change between the first drawing and this subscription would otherwise go unseen.
    redraw();
    return stop;
  }, [device]);
}

function Section({ title, children, tour }: { title: React.ReactNode; children: React.ReactNode; tour?: string }) {
  return (
    <Box data-tour={tour}>
      <Typography variant="subtitle2" component="div" sx={{ fontWeight: 700, mb: 1 }}>
        {title}
      </Typography>
      {children}
    </Box>
  );
}

export function DemoPanel() {
  const { isDemo, connected } = useDeviceStatus();
  if (!isDemo || !connected) return null;
  return <DemoPanelBody />;
}

function DemoPanelBody() {
  const device = useDemoDevice();
  const { project, state: projectState } = useProject();
  useDemoChanges(device);

  const sync = useCallback(() => device.setDut(syncedDemoKeypad(project)), [device, project]);
  // When first shown and whenever a project is loaded; edits in between do not
  // rewire it, and neither does showing the panel again after a reconnect.
  const loadId = projectState.loadId;
  useEffect(() => {
    if (syncedLoads.get(device) === loadId) return;
    syncedLoads.set(device, loadId);
    sync();
  }, [device, loadId]);

  const { inserted, isStreaming, pressed, faults, lastBuzz, dut } = device;
  return (
    <Paper
      variant="outlined"
      square
      data-testid="demo-panel"
      sx={{ width: 280, flexShrink: 0, borderTop: 0, borderRight: 0, borderBottom: 0, overflowY: 'auto', p: 2 }}
    >
      <Stack spacing={2}>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
          <Typography variant="subtitle1" sx={{ fontWeight: 700, flex: 1 }}>
            Demo keypad
          </Typography>
          <Chip size="small" color="warning" label="DEMO" />
        </Stack>

        <Stack direction="row" spacing={1}>
          <Button
            fullWidth
            variant={inserted ? 'outlined' : 'contained'}
            disabled={inserted}
            onClick={() => device.insert()}
            data-tour="demo-insert"
          >
            Insert keypad
          </Button>
          <Button fullWidth variant={inserted ? 'contained' : 'outlined'} disabled={!inserted} onClick={() => device.remove()}>
            Remove
          </Button>
        </Stack>

        <Divider />

        <Section
          title={
            <Stack direction="row" sx={{ alignItems: 'center' }}>
              <Box component="span" sx={{ flex: 1 }}>
                {'Keys '}
                {isStreaming !== 'none' && `· scanning (${isStreaming})`}
              </Box>
              <Tooltip describeChild title="Rewire the demo keypad like the project's mapped keys">
                <Button size="small" onClick={sync}>
                  Sync
                </Button>
              </Tooltip>
            </Stack>
          }
        >
          {dut.keys.length === 0 ? (
            <Typography variant="body2" color="text.secondary">
              No keys: the project has no mapped keys yet.
            </Typography>
          ) : (
            <Box data-tour="demo-keys" sx={{ display: 'grid', gridTemplateColumns: 'repeat(3, 1fr)', gap: 1 }}>
              {dut.keys.map((key, index) => (
                <Tooltip key={index} describeChild title={contactLabel(key.contact)}>
                  <span>
                    <Button
                      fullWidth
                      variant={pressed.includes(index) ? 'contained' : 'outlined'}
                      disabled={!inserted}
                      onClick={() => device.tapKey(index)}
                      sx={{ fontFamily: MONO_FONT_FAMILY, minWidth: 0 }}
                    >
                      {key.label}
                    </Button>
                  </span>
                </Tooltip>
              ))}
            </Box>
          )}
          <Button
            fullWidth
            color="warning"
            variant="outlined"
            disabled={!inserted || isStreaming === 'none'}
            onClick={() => device.tapUnknownKey()}
            sx={{ mt: 1 }}
          >
            Press an unknown key
          </Button>
        </Section>

        <Divider />

        <Section title="Faults" tour="demo-faults">
          <Stack>
            {DEMO_FAULTS.map((fault) => (
              <Tooltip key={fault.id} describeChild title={fault.help} placement="left">
                <FormControlLabel
                  // The label's -11 px margin suits a medium switch's padding; it would
                  // push a small switch 7 px out of the panel's content.
                  sx={{ ml: 0 }}
                  control={
                    <Switch
                      size="small"
                      checked={faults.includes(fault.id)}
                      onChange={(event) => device.setFault(fault.id, event.target.checked)}
                    />
                  }
                  label={fault.label}
                />
              </Tooltip>
            ))}
          </Stack>
        </Section>

        <Divider />

        <Section title="Buzzer">
          {lastBuzz === 'ok' ? (
            <Typography color="success.main" sx={{ fontWeight: 600 }}>
              Beep: OK
            </Typography>
          ) : lastBuzz === 'err' ? (
            <Typography color="error.main" sx={{ fontWeight: 600 }}>
              Beep: ERROR
            </Typography>
          ) : (
            <Typography color="text.secondary">—</Typography>
          )}
        </Section>
      </Stack>
    </Paper>
  );
}
