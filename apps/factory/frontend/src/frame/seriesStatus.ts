// Whether a test series is running, for the commands and settings that a
// running series locks.

import { useSession } from '../series/SessionProvider';

export function useSeriesRunning(): boolean {
  return useSession().session.active;
}
