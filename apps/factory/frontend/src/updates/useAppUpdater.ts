// The application-update flow: the start-up check (when the shell's policy
// asks for one), the manual check of the Help menu, the download and
// installation with progress, and the restart into the new version. Every
// shell call of the flow is made here; appUpdaterReducer holds the state.

import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef } from 'react';
import type { Severity } from '../device/deviceReducer';
import { checkForUpdate, closeUpdate, downloadAndInstall, errorText, invoke, restartApp, type Update } from '../shell/shell';
import { appUpdaterReducer, initialAppUpdaterState } from './appUpdaterReducer';

export interface AppUpdaterOptions {
  /** Whether to check once at start-up; the shell's policy may still say no. */
  autoCheck: boolean;
  notify: (message: string, severity: Severity) => void;
  /** Runs after the installation, before the restart ends the page. */
  beforeRestart?: () => Promise<void>;
}

export interface AppUpdater {
  update: Update | null;
  checking: boolean;
  installing: boolean;
  progress: number | null;
  error: string | null;
  checkNow(): Promise<void>;
  install(): Promise<void>;
  dismiss(): void;
}

export const LATEST_VERSION = 'You are running the latest version.';
export const CHECK_FAILED = 'Could not check for updates: ';

/** A failure as the update flow shows it: an error's message, else its text form. */
export function updaterErrorText(error: unknown): string {
  return error instanceof Error ? error.message : errorText(error);
}

export function useAppUpdater({ autoCheck, notify, beforeRestart }: AppUpdaterOptions): AppUpdater {
  const [state, dispatch] = useReducer(appUpdaterReducer, initialAppUpdaterState);
  const current = useRef(state);
  const latestNotify = useRef(notify);
  const latestBeforeRestart = useRef(beforeRestart);
  useLayoutEffect(() => {
    current.current = state;
    latestNotify.current = notify;
    latestBeforeRestart.current = beforeRestart;
  });

  const check = useCallback(async (manual: boolean) => {
    dispatch({ type: 'checkStarted' });
    let found: Update | null = null;
    try {
      found = await checkForUpdate();
    } catch (error) {
      if (manual) latestNotify.current(`${CHECK_FAILED}${updaterErrorText(error)}`, 'warning');
      dispatch({ type: 'checkFinished' });
      return;
    }
    if (found === null) {
      if (manual) latestNotify.current(LATEST_VERSION, 'success');
      dispatch({ type: 'checkFinished' });
      return;
    }
    dispatch({ type: 'checkFinished', update: found });
  }, []);

  useEffect(() => {
    if (!autoCheck) return;
    let mounted = true;
    invoke<string>('update_check_policy').then(
      (policy) => {
        if (mounted && policy === 'boot') void check(false);
      },
      // A policy that cannot be read means no check.
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, [autoCheck, check]);

  const checkNow = useCallback(() => check(true), [check]);

  const install = useCallback(async () => {
    const { update, installing } = current.current;
    if (update === null || installing) return;
    // Marked at once, so a second click before the next render starts nothing.
    current.current = appUpdaterReducer(current.current, { type: 'installStarted' });
    dispatch({ type: 'installStarted' });
    try {
      await downloadAndInstall((event) => dispatch({ type: 'download', event }));
      await latestBeforeRestart.current?.();
      await restartApp();
    } catch (error) {
      dispatch({ type: 'installFailed', error: updaterErrorText(error) });
    }
  }, []);

  const dismiss = useCallback(() => {
    const { update, installing } = current.current;
    if (installing || update === null) return;
    closeUpdate().catch(() => {});
    dispatch({ type: 'dismissed' });
  }, []);

  return useMemo(
    () => ({
      update: state.update,
      checking: state.checks > 0,
      installing: state.installing,
      progress: state.progress,
      error: state.error,
      checkNow,
      install,
      dismiss,
    }),
    [state, checkNow, install, dismiss],
  );
}
