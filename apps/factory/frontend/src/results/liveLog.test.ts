import { describe, expect, it, vi } from 'vitest';
import { chooseLiveLogPath, createLiveLog, liveLogFileName } from './liveLog';

describe('liveLogFileName', () => {
  it.each([
    ['  Panel 7 / rev B  ', Date.UTC(2026, 11, 14, 9, 5, 59, 999), 'Panel_7_rev_B-2026-12-14-09-05.csv'],
    ['   ', Date.UTC(2026, 0, 2, 3, 4), 'session-2026-01-02-03-04.csv'],
    ['Ünïcode/ä', Date.UTC(2026, 0, 2, 23, 59), '_n_code_-2026-01-02-23-59.csv'],
  ])('names %j at that moment %s', (name, now, file) => {
    expect(liveLogFileName(name, now)).toBe(file);
  });

  it('asks for the file with its title, name and filter, and passes a cancel on', async () => {
    const dialog = vi.fn().mockResolvedValueOnce('/data/p.csv').mockResolvedValueOnce(null);
    const now = Date.UTC(2026, 11, 14, 9, 5);
    expect(await chooseLiveLogPath(dialog, 'P', now)).toBe('/data/p.csv');
    expect(await chooseLiveLogPath(dialog, 'P', now)).toBeNull();
    expect(dialog).toHaveBeenCalledWith({
      title: 'Live CSV log for this series',
      defaultPath: 'P-2026-12-14-09-05.csv',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
  });
});

// An append command whose calls the test settles one by one.
function controlledFile() {
  const started: Array<{ path: string; text: string; resolve: () => void; reject: (e: unknown) => void }> = [];
  const written: string[] = [];
  const append = (path: string, text: string) =>
    new Promise<void>((resolve, reject) => {
      started.push({
        path,
        text,
        resolve: () => {
          written.push(`${path}:${text}`);
          resolve();
        },
        reject,
      });
    });
  return { started, written, append };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('createLiveLog', () => {
  it('runs appends to one file one at a time in the order given, even when the first is slow', async () => {
    const file = controlledFile();
    const notes: string[] = [];
    const log = createLiveLog(file.append, (m) => notes.push(m));
    log.append('/r.csv', 'header');
    log.append('/r.csv', 'row1');
    log.append('/r.csv', 'row2');
    await flush();
    expect(file.started.map((s) => s.text)).toEqual(['header']);
    file.started[0]?.resolve();
    await flush();
    expect(file.started.map((s) => s.text)).toEqual(['header', 'row1']);
    file.started[1]?.resolve();
    await flush();
    file.started[2]?.resolve();
    await log.settled();
    expect(file.written).toEqual(['/r.csv:header', '/r.csv:row1', '/r.csv:row2']);
    expect(notes).toEqual([]);
  });

  it('reports a failed append once and still writes the later ones in order', async () => {
    const file = controlledFile();
    const notes: Array<[string, string]> = [];
    const log = createLiveLog(file.append, (m, s) => notes.push([m, s]));
    log.append('/r.csv', 'header');
    log.append('/r.csv', 'row1');
    log.append('/r.csv', 'row2');
    await flush();
    file.started[0]?.resolve();
    await flush();
    file.started[1]?.reject('No space left on device (os error 28)');
    await flush();
    expect(file.started.map((s) => s.text)).toEqual(['header', 'row1', 'row2']);
    file.started[2]?.resolve();
    await log.settled();
    expect(file.written).toEqual(['/r.csv:header', '/r.csv:row2']);
    expect(notes).toEqual([['CSV log: No space left on device (os error 28)', 'error']]);
  });

  it('does not hold one file back behind a slow append to another', async () => {
    const file = controlledFile();
    const log = createLiveLog(file.append, () => {});
    log.append('/a.csv', 'a1');
    log.append('/b.csv', 'b1');
    await flush();
    expect(file.started.map((s) => s.path)).toEqual(['/a.csv', '/b.csv']);
    file.started[1]?.resolve();
    file.started[0]?.resolve();
    await log.settled();
    expect(file.written).toEqual(['/b.csv:b1', '/a.csv:a1']);
  });

  it('reports an append that throws before it starts, with the page prefix', async () => {
    const notes: string[] = [];
    const log = createLiveLog(
      () => {
        throw new Error('bridge gone');
      },
      (m) => notes.push(m),
    );
    log.append('/r.csv', 'x');
    await log.settled();
    expect(notes).toEqual(['CSV log: Error: bridge gone']);
  });
});
