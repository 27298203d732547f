import { describe, expect, it, vi } from 'vitest';
import type { DutResult } from '../checks/keypadChecks';
import { exportCsv, type ExportHost, type ExportSource } from './exportCsv';
import { resultsCsv } from './resultsCsv';

vi.stubEnv('TZ', 'Europe/Berlin');

const one: DutResult = {
  index: 1,
  serial: 'SN-1',
  startedAt: '2026-12-14T08:05:12.000Z',
  endedAt: '2026-12-14T08:05:20.000Z',
  durationMs: 8000,
  verdict: 'PASS',
  failures: [],
  buttons: {},
  failedLeds: [],
  staticOk: true,
};

const source = (over: Partial<ExportSource> = {}): ExportSource => ({
  meta: { name: 'Panel 7 / rev B', client: 'ACME', operator: 'op1', lot: 'L42' },
  startedAt: '2026-12-14T08:05:00.000Z',
  demo: false,
  results: [one],
  ...over,
});

function host(over: Partial<ExportHost> = {}) {
  const notes: Array<[string, string]> = [];
  const h = {
    inShell: () => true,
    saveFileDialog: vi.fn<ExportHost['saveFileDialog']>(async () => '/out/r.csv'),
    saveTextFile: vi.fn<ExportHost['saveTextFile']>(async () => null),
    notify: (m: string, s: string) => notes.push([m, s]),
    ...over,
  };
  return { h, notes };
}

describe('exportCsv', () => {
  it('writes the whole series to the chosen file and says where', async () => {
    const { h, notes } = host();
    await exportCsv(h, () => source());
    expect(h.saveFileDialog).toHaveBeenCalledWith({
      title: 'Export session results',
      defaultPath: 'Panel_7_rev_B-results.csv',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
    expect(h.saveTextFile).toHaveBeenCalledWith('/out/r.csv', resultsCsv(source().meta, '2026-12-14T08:05:00.000Z', false, [one]));
    expect(notes).toEqual([['Results exported to /out/r.csv', 'success']]);
  });

  it('takes the export time as the start of a series that has none', async () => {
    const { h } = host();
    const now = Date.UTC(2027, 0, 1, 12, 0);
    await exportCsv(h, () => source({ startedAt: null, demo: true }), () => now);
    expect(vi.mocked(h.saveTextFile).mock.calls[0]?.[1]).toBe(resultsCsv(source().meta, now, true, [one]));
  });

  it('writes what the series and the project hold once the dialog returns', async () => {
    // Keypads are tested and the lot is corrected while the dialog is open.
    let current = source();
    const two: DutResult = { ...one, index: 2, serial: 'SN-2', verdict: 'FAIL' };
    const { h, notes } = host({
      saveFileDialog: vi.fn(async () => {
        current = source({ results: [one, two], meta: { ...current.meta, lot: 'L43' } });
        return '/out/r.csv';
      }),
    });
    await exportCsv(h, () => current);
    expect(vi.mocked(h.saveTextFile).mock.calls[0]?.[1]).toBe(
      resultsCsv({ ...source().meta, lot: 'L43' }, '2026-12-14T08:05:00.000Z', false, [one, two]),
    );
    expect(notes).toEqual([['Results exported to /out/r.csv', 'success']]);
  });

  const refusals: Array<[string, Partial<ExportSource>, Partial<ExportHost>, [string, string][]]> = [
    ['no results', { results: [] }, {}, [['No results to export yet', 'info']]],
    ['no results, outside the desktop app', { results: [] }, { inShell: () => false }, [['No results to export yet', 'info']]],
    ['outside the desktop app', {}, { inShell: () => false }, [['Exporting files is only available in the desktop app', 'warning']]],
    ['a cancelled dialog', {}, { saveFileDialog: vi.fn(async () => null) }, []],
  ];
  it.each(refusals)('writes nothing for %s', async (_what, src, over, expected) => {
    const { h, notes } = host(over);
    await exportCsv(h, () => source(src));
    expect(h.saveTextFile).not.toHaveBeenCalled();
    expect(notes).toEqual(expected);
  });

  it.each([
    ['a native error text', 'Permission denied (os error 13)', 'Export failed: Permission denied (os error 13)'],
    ['a page error', new Error('boom'), 'Export failed: Error: boom'],
  ])('reports a failed write with %s', async (_what, error, text) => {
    const { h, notes } = host({ saveTextFile: vi.fn(async () => Promise.reject(error)) });
    await exportCsv(h, () => source());
    expect(notes).toEqual([[text, 'error']]);
  });
});
