// The tester firmware update: whether the connected tester's firmware is
// current, the update with its progress, and the outcome. The device store
// holds the state and runs the update; this only shows it.

import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import { failureText } from '../device/ConnectError';
import { useDeviceStatus } from '../device/DeviceProvider';
import { MAKER_CONTACT_PAGE } from '../frame/appInfo';
import { openExternal } from '../frame/openExternal';
import { firmwareDialogView, type FirmwareContent } from './firmwareDialogView';

function Content({ content }: { content: FirmwareContent }) {
  switch (content.kind) {
    case 'updating':
      return (
        <Box>
          <Typography variant="body2" sx={{ mb: 1.5 }}>
            {content.line}
          </Typography>
          {content.percent === null ? (
            <LinearProgress aria-label="Firmware update progress" />
          ) : (
            <LinearProgress aria-label="Firmware update progress" variant="determinate" value={content.percent} />
          )}
          {content.percent !== null && (
            <Typography variant="caption" color="text.secondary" data-testid="firmware-percent">
              {content.percent}%
            </Typography>
          )}
        </Box>
      );
    case 'done':
      return <Alert severity="success">{content.text}</Alert>;
    case 'failed':
      return <Alert severity="error">{content.text}</Alert>;
    case 'checking':
      return <Typography variant="body2">Checking firmware version…</Typography>;
    case 'noDevice':
      return <Typography variant="body2">Connect a device to check its firmware.</Typography>;
    case 'upToDate':
      return <Alert severity="success">Firmware is up to date ({content.current}).</Alert>;
    case 'available':
      return (
        <Typography variant="body2">
          A new firmware is available: <b>{content.current}</b> → <b>{content.bundled}</b>. The update takes a few
          seconds over USB; the device restarts automatically.
        </Typography>
      );
    case 'tooOld':
      return (
        <Alert severity="warning">
          This device (firmware {content.current}) predates USB firmware updates and cannot be updated in the field.
          Please contact Quorvane for a free update.
        </Alert>
      );
  }
}

export function FirmwareDialog() {
  const { state, actions } = useDeviceStatus();
  const view = firmwareDialogView(state.firmware, state.fwProgress);
  const close = () => {
    if (!view.updating) actions.closeFirmwareUpdate();
  };
  const contact = () =>
    openExternal(MAKER_CONTACT_PAGE).catch((error: unknown) =>
      actions.notify(`Could not open the web site: ${failureText(error)}`, 'error'),
    );
  return (
    <Dialog
      open={state.fwDialogOpen}
      onClose={close}
      maxWidth="xs"
      fullWidth
      aria-labelledby="firmware-title"
    >
      <DialogTitle id="firmware-title">Firmware update</DialogTitle>
      <DialogContent data-testid="firmware-content">
        <Content content={view.content} />
      </DialogContent>
      <DialogActions>
        {view.contact && <Button onClick={() => void contact()}>Contact Quorvane</Button>}
        <Button onClick={close} disabled={view.updating}>
          {view.closeLabel}
        </Button>
        {view.updateLabel !== null && (
          <Button variant="contained" onClick={() => void actions.updateFirmware()}>
            {view.updateLabel}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}
