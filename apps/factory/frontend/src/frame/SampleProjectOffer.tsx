// The one offer, when the demo device connects to an empty project, of the
// bundled sample keypad so that a series can start right away.

import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import type { Project } from '../project/types';

/** Nothing the operator would lose: no markers, no picture, no unsaved changes. */
export function projectIsEmpty(project: Pick<Project, 'markers' | 'image'>, dirty: boolean): boolean {
  return project.markers.length === 0 && project.image === null && !dirty;
}

export interface SampleProjectOfferProps {
  open: boolean;
  onStartEmpty: () => void;
  onLoadSample: () => void;
}

export function SampleProjectOffer({ open, onStartEmpty, onLoadSample }: SampleProjectOfferProps) {
  return (
    <Dialog open={open} onClose={onStartEmpty} aria-labelledby="sample-offer-title">
      <DialogTitle id="sample-offer-title">Load the sample project?</DialogTitle>
      <DialogContent>
        <DialogContentText>
          The demo device works with any project, but a sample 4×3 keypad with two LEDs is bundled so you can start a test
          series right away.
        </DialogContentText>
      </DialogContent>
      <DialogActions>
        <Button onClick={onStartEmpty}>Start empty</Button>
        <Button variant="contained" onClick={onLoadSample}>
          Load sample
        </Button>
      </DialogActions>
    </Dialog>
  );
}
