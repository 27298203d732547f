// The guard of the commands that replace or close the open project (New
// project, Open project…, Quit): refused while a series runs, asked about
// while the project has unsaved changes, run at once otherwise.

import { useCallback, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import type { Severity } from '../device/deviceReducer';

import { SERIES_RUNNING_WARNING } from '../series/startRefusal';

export { SERIES_RUNNING_WARNING };

export type GuardDecision = 'refuse' | 'ask' | 'run';

export function guardProjectCommand(state: { seriesRunning: boolean; dirty: boolean }): GuardDecision {
  if (state.seriesRunning) return 'refuse';
  return state.dirty ? 'ask' : 'run';
}

export type ProjectCommand = () => unknown;

export interface ProjectCommandGuardOptions {
  seriesRunning: boolean;
  dirty: boolean;
  save: () => Promise<boolean>;
  notify: (message: string, severity: Severity) => void;
}

export interface ProjectCommandGuard {
  /** Runs the command through the guard. */
  guard(command: ProjectCommand): void;
  /** The "Unsaved changes" dialog, open while a command is parked. */
  dialog: ReactNode;
  /** A command is parked: the dialog is open. */
  asking: boolean;
}

export function useProjectCommandGuard({ seriesRunning, dirty, save, notify }: ProjectCommandGuardOptions): ProjectCommandGuard {
  const [parked, setParked] = useState<ProjectCommand | null>(null);
  // The answer buttons read the parked command here, so a double click runs it once.
  const parkedRef = useRef<ProjectCommand | null>(null);

  const park = (command: ProjectCommand | null) => {
    parkedRef.current = command;
    // A function in state would be taken for an updater.
    setParked(() => command);
  };

  const guard = useCallback(
    (command: ProjectCommand) => {
      switch (guardProjectCommand({ seriesRunning, dirty })) {
        case 'refuse':
          notify(SERIES_RUNNING_WARNING, 'warning');
          return;
        case 'ask':
          park(command);
          return;
        case 'run':
          command();
      }
    },
    [seriesRunning, dirty, notify],
  );

  const take = (): ProjectCommand | null => {
    const command = parkedRef.current;
    park(null);
    return command;
  };
  const cancel = () => {
    take();
  };
  const discard = () => {
    take()?.();
  };
  const saveFirst = async () => {
    const command = take();
    if (command !== null && (await save())) command();
  };

  const dialog = (
    <Dialog open={parked !== null} onClose={cancel} aria-labelledby="unsaved-changes-title">
      <DialogTitle id="unsaved-changes-title">Unsaved changes</DialogTitle>
      <DialogContent>
        <DialogContentText>The current project has unsaved changes. Save them first?</DialogContentText>
      </DialogContent>
      <DialogActions>
        <Button onClick={cancel}>Cancel</Button>
        <Button color="warning" onClick={discard}>
          Discard
        </Button>
        <Button variant="contained" onClick={() => void saveFirst()}>
          Save
        </Button>
      </DialogActions>
    </Dialog>
  );

  return { guard, dialog, asking: parked !== null };
}
