// The live results file of a series: the file choice when the series starts,
// and the appends of the header block and of each row.

import type { NotifySeverity } from '../machine/machineEffect';
import { besideProject, sanitizeFileName } from '../project/model';
import { errorText, type SaveDialogOptions } from '../shell/shell';

export const CSV_FILTER = { name: 'CSV', extensions: ['csv'] };

/** {stem}-{UTC stamp to the minute}.csv, for example Panel_7-2026-12-14-09-05.csv */
export function liveLogFileName(projectName: string, now: number): string {
  const stamp = new Date(now).toISOString().slice(0, 16).replace(/[:T]/g, '-');
  return `${sanitizeFileName(projectName, 'session')}-${stamp}.csv`;
}

/** Asks for the live results file; null when the operator cancels. */
export function chooseLiveLogPath(
  saveFileDialog: (options: SaveDialogOptions) => Promise<string | null>,
  projectName: string,
  now: number,
  projectPath: string | null = null,
): Promise<string | null> {
  return saveFileDialog({
    title: 'Live CSV log for this series',
    defaultPath: besideProject(projectPath, liveLogFileName(projectName, now)),
    filters: [CSV_FILTER],
  });
}

export interface LiveLog {
  /** Queues one text for the end of the file. */
  append(path: string, text: string): void;
  /** Settles once every append queued so far has finished (or failed). */
  settled(): Promise<void>;
}

/**
 * Appends run one at a time per file, in the order they were queued: two
 * verdicts in quick succession must not land in the file swapped, and the
 * header block must come first. A failed append is reported once and loses
 * only its own text.
 */
export function createLiveLog(
  appendTextFile: (path: string, contents: string) => Promise<unknown>,
  notify: (message: string, severity: NotifySeverity) => void,
): LiveLog {
  const tails = new Map<string, Promise<void>>();

  const append = (path: string, text: string): void => {
    const previous = tails.get(path) ?? Promise.resolve();
    const next = previous
      .then(() => appendTextFile(path, text))
      .then(
        () => undefined,
        (error: unknown) => notify(`CSV log: ${errorText(error)}`, 'error'),
      );
    tails.set(path, next);
    // Forget a file once its last append is done, so the map stays small.
    void next.then(() => {
      if (tails.get(path) === next) tails.delete(path);
    });
  };

  const settled = async (): Promise<void> => {
    while (tails.size > 0) await Promise.all([...tails.values()]);
  };

  return { append, settled };
}
