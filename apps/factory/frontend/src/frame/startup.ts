// How the window comes up quickly: the current tab is drawn first, the rest
// of the interface once that is on the screen. The page's start leaves marks
// in its performance timeline (the start-up benchmark reads them, and so can
// anyone in the web inspector).

import { useEffect, useLayoutEffect, useState } from 'react';
import type { ReactNode } from 'react';

/** The interface's first commit. */
export const FIRST_COMMIT_MARK = 'vx40b:first-commit';
/** Two animation frames after it: the frame that drew it is on the screen. */
export const PAINTED_MARK = 'vx40b:painted';
/** The tab bodies behind the current one have been mounted. */
export const COMPLETE_MARK = 'vx40b:complete';

// A window that is not shown gets no animation frames: the rest of the
// interface then comes after this long all the same.
const WITHOUT_FRAMES_MS = 250;

const marked = new Set<string>();
function markOnce(name: string): void {
  if (marked.has(name)) return;
  marked.add(name);
  // Without a timeline (old test environments) the interface starts all the same.
  globalThis.performance?.mark?.(name);
}

/**
 * False for the first commit, true from right after the first paint on. The
 * first commit leaves FIRST_COMMIT_MARK, the paint PAINTED_MARK.
 */
export function useAfterFirstPaint(): boolean {
  const [painted, setPainted] = useState(false);
  useLayoutEffect(() => markOnce(FIRST_COMMIT_MARK), []);
  useEffect(() => {
    let frame = 0;
    const done = () => {
      clearTimeout(timer);
      cancelAnimationFrame?.(frame);
      setPainted(true);
    };
    const timer = setTimeout(done, WITHOUT_FRAMES_MS);
    if (typeof requestAnimationFrame === 'function') {
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => {
          markOnce(PAINTED_MARK);
          done();
        });
      });
    }
    return () => {
      clearTimeout(timer);
      if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
    };
  }, []);
  useEffect(() => {
    if (painted) markOnce(COMPLETE_MARK);
  }, [painted]);
  return painted;
}

/**
 * Renders its children from the first time `open` is true on, and keeps them
 * then: a dialog that was never opened costs nothing at start, and one that
 * closes still plays its transition.
 */
export function OpenedOnce({ open, children }: { open: boolean; children: ReactNode }) {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open ? children : null;
}
