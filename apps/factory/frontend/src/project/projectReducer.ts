// The project store's state changes: loading, a finished save and edits.

import { createProject } from './model';
import type { Project, ProjectState } from './types';

export type ProjectAction =
  | { type: 'load'; project: Project; filePath: string | null }
  /**
   * `project` is the one that was written, as it was when the write was
   * issued, and `loadId` the load it belonged to.
   */
  | { type: 'saved'; filePath: string; project: Project; loadId: number }
  /** `now` stamps `meta.updatedAt` (ISO 8601, UTC). */
  | { type: 'edit'; change: (project: Project) => Project; now: string };

export function initialProjectState(now: Date = new Date()): ProjectState {
  return { project: createProject(now), filePath: null, dirty: false, loadId: 0 };
}

export function projectReducer(state: ProjectState, action: ProjectAction): ProjectState {
  switch (action.type) {
    case 'load':
      return { project: action.project, filePath: action.filePath, dirty: false, loadId: state.loadId + 1 };
    case 'saved':
      // A project loaded while the write was in flight is not the one in the
      // file, so the file is not its file.
      if (action.loadId !== state.loadId) return state;
      // An edit made while the write was in flight is not in the file: it
      // stays marked, or closing would lose it without a prompt.
      return { ...state, filePath: action.filePath, dirty: state.project === action.project ? false : state.dirty };
    case 'edit': {
      const changed = action.change(state.project);
      if (changed === state.project) return state;
      return { ...state, project: { ...changed, meta: { ...changed.meta, updatedAt: action.now } }, dirty: true };
    }
  }
}
