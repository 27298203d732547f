// The export of a series' results to a file the operator chooses.

import type { DutResult } from '../checks/keypadChecks';
import type { NotifySeverity } from '../machine/machineEffect';
import { besideProject, sanitizeFileName } from '../project/model';
import { errorText, type SaveDialogOptions } from '../shell/shell';
import { CSV_FILTER } from './liveLog';
import { resultsCsv, type CsvMeta } from './resultsCsv';

export interface ExportHost {
  inShell: () => boolean;
  saveFileDialog: (options: SaveDialogOptions) => Promise<string | null>;
  saveTextFile: (path: string, contents: string) => Promise<unknown>;
  notify: (message: string, severity: NotifySeverity) => void;
}

export interface ExportSource {
  /** The project metadata at the moment of the export. */
  meta: CsvMeta;
  /** The series start; the export time stands in when there is none. */
  startedAt: string | null;
  demo: boolean;
  /** The open project's file, beside which the file is suggested. */
  projectPath?: string | null;
  results: Iterable<DutResult> & { readonly length: number };
}

/**
 * Resolves to what was written, or null when nothing was. `source` is read twice: before the dialog, to tell whether there is
 * anything to export, and once the dialog returns, so that keypads tested
 * while it was open are in the file too.
 */
export async function exportCsv(
  host: ExportHost,
  source: () => ExportSource,
  now: () => number = Date.now,
): Promise<ExportSource | null> {
  const before = source();
  if (before.results.length === 0) {
    host.notify('No results to export yet', 'info');
    return null;
  }
  if (!host.inShell()) {
    host.notify('Exporting files is only available in the desktop app', 'warning');
    return null;
  }
  try {
    const path = await host.saveFileDialog({
      title: 'Export session results',
      defaultPath: besideProject(before.projectPath ?? null, `${sanitizeFileName(before.meta.name, 'session')}-results.csv`),
      filters: [CSV_FILTER],
    });
    if (path === null) return null;
    const current = source();
    const text = resultsCsv(current.meta, current.startedAt ?? now(), current.demo, current.results);
    await host.saveTextFile(path, text);
    host.notify(`Results exported to ${path}`, 'success');
    return current;
  } catch (error) {
    host.notify(`Export failed: ${errorText(error)}`, 'error');
    return null;
  }
}
