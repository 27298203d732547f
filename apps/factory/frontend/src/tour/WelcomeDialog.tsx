// The first-run welcome: what the application does, and the offer of a short
// tour with the demo device and the sample project.

import { useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Typography from '@mui/material/Typography';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import UsbIcon from '@mui/icons-material/Usb';
import iconUrl from '../../../backend/icons/128x128.png';
import { sampleProject } from '../demo/sampleProject';
import { useDemoDevice, useDeviceStatus } from '../device/DeviceProvider';
import { SERIES_RUNNING_WARNING } from '../project/guardProjectCommand';
import { useProject } from '../project/ProjectProvider';
import { useSeriesActive } from '../series/SessionProvider';
import { markOnboardingDone, type OnboardingStorage, pageStorage } from './onboarding';
import { useTourPlace } from './TourProvider';

export interface WelcomeDialogProps {
  open: boolean;
  onClose: () => void;
  /** The tour is about to start: the window drops its sample-project offer. */
  onTourStarting: () => void;
  storage?: OnboardingStorage | null;
}

export function WelcomeDialog({ open, onClose, onTourStarting, storage }: WelcomeDialogProps) {
  const device = useDeviceStatus();
  const demo = useDemoDevice();
  const project = useProject();
  const seriesActive = useSeriesActive();
  const tour = useTourPlace();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const memory = () => (storage === undefined ? pageStorage() : storage);

  const dismiss = () => {
    if (busy) return;
    markOnboardingDone(memory());
    setConfirming(false);
    onClose();
  };

  const prepareTour = async () => {
    // The tour replaces the project and its reference; a running series would lose both.
    if (seriesActive) {
      device.actions.notify(SERIES_RUNNING_WARNING, 'warning');
      return;
    }
    onTourStarting();
    setBusy(true);
    try {
      if (!(device.isDemo && device.connected)) await device.actions.connectDemo();
      if (!demo.connected) return;
      project.loadProject(sampleProject(), null);
      markOnboardingDone(memory());
      onClose();
      tour.actions.start();
    } finally {
      setBusy(false);
    }
  };

  const takeTour = () => {
    if (project.state.dirty && !seriesActive) setConfirming(true);
    else void prepareTour();
  };

  return (
    <Dialog open={open} onClose={dismiss} maxWidth="md" fullWidth aria-labelledby="welcome-title">
      <DialogTitle id="welcome-title" sx={{ display: 'flex', alignItems: 'center', gap: 2 }}>
        <Box component="img" src={iconUrl} alt="" sx={{ width: 48, height: 48 }} />
        <Box>
          <Typography component="span" variant="h6" sx={{ fontWeight: 700, display: 'block' }}>
            Welcome to VX40B Factory
          </Typography>
          <Typography component="span" variant="body2" color="text.secondary" sx={{ display: 'block' }}>
            Production testing of membrane keypads with the QUORVANE VX40B
          </Typography>
        </Box>
      </DialogTitle>
      <DialogContent>
        {confirming ? (
          <Typography>
            The current project has unsaved changes. The tour replaces it with the sample project — discard those changes?
          </Typography>
        ) : (
          <>
            <Typography sx={{ mb: 1.5 }}>
              Describe a keypad once (picture, keys, LEDs), map its contacts with the tester, then test keypads one after
              another with a PASS/FAIL verdict and a CSV log.
            </Typography>
            <Typography>
              No tester at hand? A <b>demo device</b> simulates the VX40B and a sample keypad, and a short guided tour walks
              you through the app. You can skip it at any time and replay it later from <b>Help → Welcome tour</b>.
            </Typography>
          </>
        )}
      </DialogContent>
      <DialogActions sx={{ px: 3, pb: 2, '& .MuiButton-root': { whiteSpace: 'nowrap' } }}>
        {confirming ? (
          <>
            <Button onClick={() => setConfirming(false)}>Cancel</Button>
            <Button
              variant="contained"
              color="error"
              onClick={() => {
                setConfirming(false);
                void prepareTour();
              }}
            >
              Discard and start the tour
            </Button>
          </>
        ) : (
          <>
            <Button startIcon={<UsbIcon />} disabled={busy} onClick={dismiss}>
              I have an VX40B, skip
            </Button>
            <Box sx={{ flex: 1 }} />
            <Button variant="contained" startIcon={<PlayArrowIcon />} disabled={busy} onClick={takeTour}>
              {busy ? 'Connecting the demo…' : 'Take the tour with the demo keypad'}
            </Button>
          </>
        )}
      </DialogActions>
    </Dialog>
  );
}
