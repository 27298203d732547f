// The one notification of the window, at the bottom right: the device store's
// current snackbar. Errors stay 8 s, other notices 4 s; the time-out pauses
// while the pointer rests on it, while it has the focus and while the window
// is in the background, and then runs again for half its length.

import Alert from '@mui/material/Alert';
import Snackbar from '@mui/material/Snackbar';
import { useDeviceStatus, useDeviceStore } from '../device/DeviceProvider';

export const notificationTimeout = (severity: string): number => (severity === 'error' ? 8000 : 4000);

export function Notification() {
  const { state, actions } = useDeviceStatus();
  const store = useDeviceStore();
  const snackbar = state.snackbar;
  if (snackbar === null) return null;
  const severity = snackbar.severity ?? 'info';
  // A close request belongs to the notification it came from: the click that
  // raises a new notification also reaches the old one as a click elsewhere,
  // and must not dismiss its successor.
  const id = snackbar.id;
  const dismiss = () => {
    if (store.getSnapshot().state.snackbar?.id === id) actions.dismissSnackbar();
  };
  return (
    // A new id mounts a new Snackbar: the new message replaces the old at once, with a fresh time-out.
    <Snackbar
      key={snackbar.id}
      open
      anchorOrigin={{ vertical: 'bottom', horizontal: 'right' }}
      autoHideDuration={notificationTimeout(severity)}
      onClose={dismiss}
    >
      <Alert
        variant="filled"
        severity={severity}
        onClose={dismiss}
        sx={{ maxWidth: 520, width: '100%' }}
        data-testid="notification"
      >
        {snackbar.message}
      </Alert>
    </Snackbar>
  );
}
