// Shown when the system refused to open the tester's serial port for the
// operator's account: how to grant the access, and the one-click repair where
// the back end offers it.

import type { ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
// An icon the page carries already, so the dialog adds none to its script.
import UsbIcon from '@mui/icons-material/Usb';
import { MONO_FONT_FAMILY } from '../frame/theme';

export interface SerialAccessDialogProps {
  open: boolean;
  path: string | null;
  canFix: boolean;
  busy: boolean;
  error: string | null;
  onFix: () => void;
  onClose: () => void;
}

export const UDEV_RULE_FILE = '70-vx40b.rules';

function Code({ children }: { children: ReactNode }) {
  return (
    <Box component="code" sx={{ fontFamily: MONO_FONT_FAMILY, fontSize: '0.9em' }}>
      {children}
    </Box>
  );
}

/** A shell command the operator copies: selected whole by one click. */
function CommandBlock({ children }: { children: string }) {
  return (
    <Box
      component="pre"
      data-testid="command-block"
      sx={{
        m: 0,
        px: 1.5,
        py: 1,
        fontFamily: MONO_FONT_FAMILY,
        fontSize: '0.8rem',
        bgcolor: 'action.hover',
        borderRadius: 1,
        overflowX: 'auto',
        whiteSpace: 'pre',
        userSelect: 'all',
        cursor: 'text',
      }}
    >
      {children}
    </Box>
  );
}

export function SerialAccessDialog({ open, path, canFix, busy, error, onFix, onClose }: SerialAccessDialogProps) {
  const close = () => {
    if (!busy) onClose();
  };
  return (
    <Dialog open={open} onClose={close} maxWidth="sm" fullWidth aria-labelledby="serial-access-title">
      <DialogTitle id="serial-access-title" sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <UsbIcon color="warning" />
        Serial port access needed
      </DialogTitle>
      <DialogContent>
        <Stack spacing={1.5}>
          <Typography variant="body2">
            The VX40B was found{path === null ? '' : ` on ${path}`}, but the system refused to open the port for your
            user account.
          </Typography>
          {canFix ? (
            <Typography variant="body2">
              Install the VX40B udev rule to grant access permanently. An administrator password prompt will appear;
              the device becomes usable right away, no replug needed.
            </Typography>
          ) : (
            <>
              <Typography variant="body2">
                On Linux, either install the udev rule shipped with the app (<Code>docs/udev/{UDEV_RULE_FILE}</Code> in
                the sources, <Code>/usr/lib/udev/rules.d/</Code> from the .deb package):
              </Typography>
              <CommandBlock>{`sudo cp ${UDEV_RULE_FILE} /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger`}</CommandBlock>
            </>
          )}
          <Typography variant="body2">
            {canFix ? 'Alternatively, add' : 'Or add'} your user to the <Code>dialout</Code> group and log out and back
            in:
          </Typography>
          <CommandBlock>sudo usermod -aG dialout $USER</CommandBlock>
          {error !== null && <Alert severity="error">{error}</Alert>}
        </Stack>
      </DialogContent>
      <DialogActions>
        <Button onClick={close} disabled={busy}>
          Close
        </Button>
        {canFix && (
          <Button variant="contained" startIcon={<UsbIcon />} onClick={onFix} disabled={busy}>
            {busy ? 'Installing…' : 'Install udev rule'}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}
