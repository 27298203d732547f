// The one notification of the window, at the bottom right: the device store's
// current snackbar. Errors stay 8 s, other notices 4 s; the time-out pauses
// while the pointer rests on it, while it has the focus and while the window
// is in the background, and then runs again for half its length.

import Alert from '@mui/material/Alert';
import Snackbar from '@mui/material/Snackbar';
import { useDevice } from '../device/DeviceProvider';

export const notificationTimeout = (severity: string): number => (severity === 'error' ? 8000 : 4000);

export function Notification() {
  const { state, actions } = useDevice();
  const snackbar = state.snackbar;
  if (snackbar === null) return null;
  const severity = snackbar.severity ?? 'info';
  return (
    // A new id mounts a new Snackbar: the new message replaces the old at once, with a fresh time-out.
    <Snackbar
      key={snackbar.id}
      open
      anchorOrigin={{ vertical: 'bottom', horizontal: 'right' }}
      autoHideDuration={notificationTimeout(severity)}
      onClose={() => actions.dismissSnackbar()}
    >
      <Alert
        variant="filled"
        severity={severity}
        onClose={() => actions.dismissSnackbar()}
        sx={{ maxWidth: 520, width: '100%' }}
        data-testid="notification"
      >
        {snackbar.message}
      </Alert>
    </Snackbar>
  );
}
