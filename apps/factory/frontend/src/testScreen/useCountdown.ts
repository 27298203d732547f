// Whole seconds left until a deadline, refreshed four times a second.

import { useEffect, useState } from 'react';

export const COUNTDOWN_REFRESH_MS = 250;

export function secondsLeft(deadline: number, now: number): number {
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

/** Seconds left until `deadline` (milliseconds since the Unix epoch); null without one. */
export function useCountdown(deadline: number | null, now: () => number = Date.now): number | null {
  const [shown, setShown] = useState<{ deadline: number; left: number } | null>(null);
  useEffect(() => {
    if (deadline === null) return;
    const tick = () => setShown({ deadline, left: secondsLeft(deadline, now()) });
    tick();
    const timer = setInterval(tick, COUNTDOWN_REFRESH_MS);
    return () => clearInterval(timer);
  }, [deadline, now]);
  if (deadline === null) return null;
  // A new deadline is shown at once, before its first tick.
  return shown?.deadline === deadline ? shown.left : secondsLeft(deadline, now());
}
