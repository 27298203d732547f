// What the application-update flow shows, as a pure reducer: the update the
// last check found, whether a check or an installation runs, the download's
// percentage and the last installation failure.

import type { DownloadEvent, Update } from '../shell/shell';

export interface AppUpdaterState {
  /** The update the last check found; the dialog is open while it is set. */
  update: Update | null;
  /** Checks still running (an automatic and a manual one may overlap). */
  checks: number;
  installing: boolean;
  /** Download percentage 0-100; null while unknown. */
  progress: number | null;
  error: string | null;
  /** Bytes announced and received by the running download. */
  total: number;
  received: number;
}

export type AppUpdaterAction =
  | { type: 'checkStarted' }
  /** `update` is set when the check found one; absent when it found none or failed. */
  | { type: 'checkFinished'; update?: Update }
  | { type: 'installStarted' }
  | { type: 'download'; event: DownloadEvent }
  | { type: 'installFailed'; error: string }
  | { type: 'dismissed' };

export const initialAppUpdaterState: AppUpdaterState = Object.freeze({
  update: null,
  checks: 0,
  installing: false,
  progress: null,
  error: null,
  total: 0,
  received: 0,
});

const percent = (received: number, total: number): number => Math.min(100, Math.round((received / total) * 100));

export function appUpdaterReducer(state: AppUpdaterState, action: AppUpdaterAction): AppUpdaterState {
  switch (action.type) {
    case 'checkStarted':
      return { ...state, checks: state.checks + 1 };
    case 'checkFinished': {
      const checks = Math.max(0, state.checks - 1);
      // The dialog keeps showing the version being installed.
      if (action.update === undefined || state.installing) return { ...state, checks };
      return { ...state, checks, update: action.update, error: null };
    }
    case 'installStarted':
      if (state.update === null || state.installing) return state;
      return { ...state, installing: true, error: null, progress: null, total: 0, received: 0 };
    case 'download': {
      if (!state.installing) return state;
      const event = action.event;
      switch (event.event) {
        case 'Started': {
          const total = event.data.contentLength ?? 0;
          return { ...state, total, received: 0, progress: total > 0 ? 0 : null };
        }
        case 'Progress': {
          const received = state.received + event.data.chunkLength;
          return { ...state, received, progress: state.total > 0 ? percent(received, state.total) : state.progress };
        }
        case 'Finished':
          return { ...state, progress: 100 };
        default:
          return state;
      }
    }
    case 'installFailed':
      return { ...state, installing: false, progress: null, error: action.error };
    case 'dismissed':
      if (state.installing) return state;
      return { ...state, update: null, error: null };
    default:
      return state;
  }
}
