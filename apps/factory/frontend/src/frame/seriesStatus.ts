// Whether a test series is running, for the commands and settings that a
// running series locks. The series store is not part of the page yet, so no
// series ever runs; once it is, this reads its `active` flag.

export function useSeriesRunning(): boolean {
  return false;
}
