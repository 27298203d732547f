// Who made the application, its version and the connected tester.

import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Link from '@mui/material/Link';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import { failureText } from '../device/ConnectError';
import { useDeviceStatus } from '../device/DeviceProvider';
import { versionText } from '../device/pinModel';
import type { ConnectionState } from '../device/types';
import iconUrl from '../../../backend/icons/128x128.png';
import { APP_VERSION, MAKER_NAME, MAKER_SITE, MAKER_SITE_TEXT, PRODUCT_NAME } from './appInfo';
import { openExternal } from './openExternal';

export function deviceLine(connection: ConnectionState): string {
  return connection.state === 'connected'
    ? `Device firmware ${versionText(connection.info.firmware)} on ${connection.info.port}`
    : 'No device connected';
}

export function AboutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { state, actions } = useDeviceStatus();
  const openSite = () =>
    openExternal(MAKER_SITE).catch((error: unknown) =>
      actions.notify(`Could not open the web site: ${failureText(error)}`, 'error'),
    );
  return (
    <Dialog open={open} onClose={onClose} maxWidth="xs" fullWidth aria-labelledby="about-title">
      <DialogTitle id="about-title">About {PRODUCT_NAME}</DialogTitle>
      <DialogContent>
        <Stack spacing={1} sx={{ alignItems: 'center', textAlign: 'center', py: 1 }}>
          <Box component="img" src={iconUrl} alt="" sx={{ width: 64, height: 64 }} />
          <Typography variant="h5" component="p" sx={{ fontWeight: 700 }}>
            {PRODUCT_NAME}
          </Typography>
          <Typography>Version {APP_VERSION}</Typography>
          <Typography color="text.secondary" data-testid="about-device">
            {deviceLine(state.connection)}
          </Typography>
          <Typography>by {MAKER_NAME}</Typography>
          {/* A real link, so it reads and acts as one; the system's browser opens it, never this window. */}
          <Link
            href={MAKER_SITE}
            onClick={(event) => {
              event.preventDefault();
              void openSite();
            }}
          >
            {MAKER_SITE_TEXT}
          </Link>
        </Stack>
      </DialogContent>
      <DialogActions>
        <Button variant="contained" onClick={onClose}>
          OK
        </Button>
      </DialogActions>
    </Dialog>
  );
}
