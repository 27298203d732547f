// The export of a series' results to a file the operator chooses.

import type { DutResult } from '../checks/keypadChecks';
import type { NotifySeverity } from '../machine/machineEffect';
import { sanitizeFileName } from '../project/model';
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
  results: Iterable<DutResult> & { readonly length: number };
}

export async function exportCsv(host: ExportHost, source: ExportSource, now: () => number = Date.now): Promise<void> {
  if (source.results.length === 0) {
    host.notify('No results to export yet', 'info');
    return;
  }
  if (!host.inShell()) {
    host.notify('Exporting files is only available in the desktop app', 'warning');
    return;
  }
  try {
    const path = await host.saveFileDialog({
      title: 'Export session results',
      defaultPath: `${sanitizeFileName(source.meta.name, 'session')}-results.csv`,
      filters: [CSV_FILTER],
    });
    if (path === null) return;
    const text = resultsCsv(source.meta, source.startedAt ?? now(), source.demo, source.results);
    await host.saveTextFile(path, text);
    host.notify(`Results exported to ${path}`, 'success');
  } catch (error) {
    host.notify(`Export failed: ${errorText(error)}`, 'error');
  }
}
