// Closing the window or restarting the application ends the page: the live
// log's rows still on their way get this long to reach their file first.

/** How long the wait lasts at most (the window's close holds for 3 s). */
export const LOG_WAIT_MS = 2000;

/**
 * Resolves once every row handed to the live log is in its file or has
 * failed, and at the latest after `limitMs`: a file that does not answer
 * keeps the page no longer than that.
 */
export async function untilLogWritten(logWritten: () => Promise<void>, limitMs = LOG_WAIT_MS): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([logWritten(), new Promise((done) => (timer = setTimeout(done, limitMs)))]);
  clearTimeout(timer);
}
