// Closing the window through its frame (the close button, Alt+F4, the window
// manager) goes through the same guard as File ▸ Quit: the shell asks the page,
// the page holds the request and closes the window itself once it may.

import { useEffect, useLayoutEffect, useRef } from 'react';
import type { FwUpdateProgress } from '../device/types';
import { holdClose, onCloseRequested } from '../shell/shell';

export const FIRMWARE_UPDATE_RUNNING = 'A firmware update is running: wait until it has finished';

/** Whether a firmware update is under way: cutting it off would leave the tester in its bootloader. */
export function firmwareUpdating(progress: FwUpdateProgress | null): boolean {
  return progress !== null && progress.phase !== 'done' && progress.phase !== 'error';
}

/** Calls the handler given last for each close request of the window's frame, after holding the request. */
export function useCloseRequests(handler: () => void): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void onCloseRequested(() => {
      // Held first, so the shell waits for the operator however long the guard takes.
      holdClose().catch(() => {});
      latest.current();
    }).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}
