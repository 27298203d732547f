// The results file: semicolon-separated, CR LF after every line, a header
// block and then one row per keypad. The live log and the export share it.

import { failuresText, type DutResult } from '../checks/keypadChecks';
import type { ProjectMeta } from '../project/types';

export type CsvMeta = Pick<ProjectMeta, 'name' | 'client' | 'operator' | 'lot'>;

export const CSV_COLUMNS = ['Index', 'Date', 'Time', 'Serial', 'Status', 'Failures', 'Duration ms'] as const;

const CRLF = '\r\n';
const NEEDS_QUOTES = /[;"\r\n]/;
// A spreadsheet takes a cell that begins like this for a formula.
const FORMULA_START = /^[=+\-@\t\r]/;

export function csvField(value: string | number): string {
  const text = typeof value === 'number' ? String(value) : value;
  return NEEDS_QUOTES.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function csvLine(values: ReadonlyArray<string | number>): string {
  return values.map(csvField).join(';') + CRLF;
}

/**
 * A text the operator typed, made safe for a spreadsheet: a leading formula
 * character gets an apostrophe in front, so the cell is shown as text.
 */
export function csvText(text: string): string {
  return FORMULA_START.test(text) ? `'${text}` : text;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** The computer's local calendar date of an instant: 2026-03-07. */
export function localDateText(instant: string | number): string {
  const d = new Date(instant);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** The computer's local clock time of an instant, the fraction dropped: 09:05:07. */
export function localTimeText(instant: string | number): string {
  const d = new Date(instant);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export function csvHeaderBlock(meta: CsvMeta, startedAt: string | number, demo: boolean): string {
  let text =
    csvLine(['Project', csvText(meta.name)]) +
    csvLine(['Client', csvText(meta.client)]) +
    csvLine(['Operator', csvText(meta.operator)]) +
    csvLine(['Lot', csvText(meta.lot)]) +
    csvLine(['Started', `${localDateText(startedAt)} ${localTimeText(startedAt)}`]);
  if (demo) text += csvLine(['Mode', 'DEMO']);
  return text + CRLF + csvLine(CSV_COLUMNS);
}

export function csvResultRow(result: DutResult): string {
  return csvLine([
    result.index,
    localDateText(result.startedAt),
    localTimeText(result.startedAt),
    csvText(result.serial),
    result.verdict,
    failuresText(result.failures),
    result.durationMs,
  ]);
}

export function resultsCsv(
  meta: CsvMeta,
  startedAt: string | number,
  demo: boolean,
  results: Iterable<DutResult>,
): string {
  const parts = [csvHeaderBlock(meta, startedAt, demo)];
  for (const result of results) parts.push(csvResultRow(result));
  return parts.join('');
}
