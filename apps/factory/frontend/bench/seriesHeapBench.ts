// What one more keypad of a long series keeps in the page: the built page in
// Debian's chromium runs a series on its demo device, as fast as the demo's
// timings allow, and after a number of keypads the garbage collector is
// forced and the JS heap, the DOM's nodes and the style sheets' rules are
// read, and so is the anonymous memory of the page's renderer process (where
// /proc shows it). The heap that the keypads between two such points kept,
// per keypad, is printed as a ratio against its result's size as JSON.
// Over the first hundred keypads or so the heap grows mostly by the code the
// engine compiles as functions get hot, which a longer series does not add
// to: hence the baseline at 100 keypads rather than at the start.
//
// The same runs a second time with a stand-in for the shell's bridge in place
// of the demo device: the tester's events come as the window's bridge hands
// them over, the device calls and the live CSV's appends go out as native
// calls, as in the application window on a real tester.
//
// VX40B_SERIES_HEAP_POINTS sets the points (default "100,500"; the first one
// is the baseline). VX40B_SERIES_HEAP_SOURCES picks "demo", "shell" or both
// (default "demo,shell"). VX40B_SERIES_HEAP_SNAPSHOTS names a folder to write
// a heap snapshot of each point into, to compare in the browser's developer
// tools.

import { createWriteStream, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { CDPSession, Page } from 'playwright-core';
import { startBrowser } from '../tests/support/builtPage';
import { demoResult, runKeypads, SHELL_ANSWERS, startSeries, tested, type SeriesSource } from './seriesDriver';

const POINTS = (process.env.VX40B_SERIES_HEAP_POINTS ?? '100,500')
  .split(',')
  .map((n) => Number(n.trim()))
  .filter((n) => Number.isInteger(n) && n > 0)
  .sort((a, b) => a - b);
const SNAPSHOTS = process.env.VX40B_SERIES_HEAP_SNAPSHOTS;
const SOURCES = (process.env.VX40B_SERIES_HEAP_SOURCES ?? 'demo,shell')
  .split(',')
  .map((name) => name.trim())
  .filter((name): name is SeriesSource => name === 'demo' || name === 'shell');

interface Reading {
  keypads: number;
  heapUsed: number;
  nodes: number;
  listeners: number;
  styleRules: number;
  styleSheets: number;
  /** The renderer's anonymous memory (bytes), null where /proc does not show it. */
  rendererAnon: number | null;
}

/** The anonymous memory of a process from /proc, in bytes; null without one. */
function anonymousMemory(pid: number): number | null {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kib = /^Anonymous:\s+(\d+) kB/m.exec(rollup)?.[1];
    return kib === undefined ? null : Number(kib) * 1024;
  } catch {
    return null;
  }
}

/** The renderer processes of the browser, by id (one page: one renderer). */
async function rendererPids(page: Page): Promise<number[]> {
  const browser = page.context().browser();
  if (browser === null) return [];
  const session = await browser.newBrowserCDPSession();
  try {
    const { processInfo } = (await session.send('SystemInfo.getProcessInfo')) as {
      processInfo: Array<{ type: string; id: number }>;
    };
    return processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
  } finally {
    await session.detach();
  }
}

async function read(page: Page, cdp: CDPSession, keypads: number, renderers: number[]): Promise<Reading> {
  // Lets the last verdict's timers (the key releases, the tooltips) run out first.
  await page.waitForTimeout(500);
  for (let i = 0; i < 4; i += 1) {
    await cdp.send('HeapProfiler.collectGarbage');
    await page.waitForTimeout(50);
  }
  const heap = await cdp.send('Runtime.getHeapUsage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name: string) => metrics.find((m) => m.name === name)?.value ?? NaN;
  const styles = await page.evaluate(() => {
    let rules = 0;
    for (const sheet of document.styleSheets) rules += sheet.cssRules.length;
    return { rules, sheets: document.styleSheets.length };
  });
  const anon = renderers.map(anonymousMemory);
  return {
    keypads,
    heapUsed: heap.usedSize,
    nodes: metric('Nodes'),
    listeners: metric('JSEventListeners'),
    styleRules: styles.rules,
    styleSheets: styles.sheets,
    rendererAnon: anon.length === 0 || anon.includes(null) ? null : anon.reduce((a, b) => (a ?? 0) + (b ?? 0), 0),
  };
}

async function snapshot(cdp: CDPSession, file: string): Promise<void> {
  const out = createWriteStream(file);
  const chunk = ({ chunk }: { chunk: string }) => out.write(chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', chunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', chunk);
  await new Promise((done) => out.end(done));
}

const kb = (bytes: number) => `${(bytes / 1024).toFixed(1)} KB`;
const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

/** One series from one source: the readings at each point, printed as they come. */
async function measure(source: SeriesSource): Promise<Reading[]> {
  const browser = await startBrowser();
  try {
    const { page, errors } = await browser.open({
      viewport: { width: 1280, height: 800 },
      ...(source === 'shell' ? { shell: { answers: SHELL_ANSWERS } } : {}),
    });
    page.setDefaultTimeout(20_000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await startSeries(page, source);
    const renderers = await rendererPids(page);

    const readings: Reading[] = [];
    let done = 0;
    const began = Date.now();
    for (const point of POINTS) {
      await runKeypads(page, source, point - done);
      done = point;
      if ((await tested(page)) !== point) throw new Error(`the series counts ${await tested(page)} keypads, not ${point}`);
      const reading = await read(page, cdp, point, renderers);
      readings.push(reading);
      console.log(
        `  ${String(point).padStart(6)} keypads: heap ${kb(reading.heapUsed).padStart(10)}, ` +
          `renderer's anonymous memory ${reading.rendererAnon === null ? '?' : mib(reading.rendererAnon)}, ` +
          `${reading.nodes} DOM nodes, ${reading.listeners} listeners, ` +
          `${reading.styleRules} style rules in ${reading.styleSheets} sheets ` +
          `(${((Date.now() - began) / 1000).toFixed(0)} s)`,
      );
      if (SNAPSHOTS !== undefined) await snapshot(cdp, join(SNAPSHOTS, `series-${source}-${point}.heapsnapshot`));
    }
    if (errors.length > 0) throw new Error(`the page failed: ${errors.join('; ')}`);
    return readings;
  } finally {
    await browser.close();
  }
}

async function main() {
  if (POINTS.length < 2) throw new Error('VX40B_SERIES_HEAP_POINTS needs two series lengths or more');
  if (SOURCES.length === 0) throw new Error('VX40B_SERIES_HEAP_SOURCES names neither "demo" nor "shell"');
  if (SNAPSHOTS !== undefined) mkdirSync(SNAPSHOTS, { recursive: true });
  const own = JSON.stringify(demoResult(POINTS[POINTS.length - 1] as number)).length;
  const summary: string[] = [];
  for (const source of SOURCES) {
    console.log(source === 'demo' ? 'A series on the demo device:' : 'A series on a tester through a stand-in for the bridge, live CSV on:');
    const readings = await measure(source);
    const base = readings[0] as Reading;
    for (const r of readings.slice(1)) {
      const keypads = r.keypads - base.keypads;
      const perKeypad = (r.heapUsed - base.heapUsed) / keypads;
      const rules = (r.styleRules - base.styleRules) / keypads;
      const nodes = (r.nodes - base.nodes) / keypads;
      const anon =
        r.rendererAnon === null || base.rendererAnon === null
          ? ''
          : `; renderer's anonymous memory ${((r.rendererAnon - base.rendererAnon) / keypads / 1024).toFixed(1)} KB`;
      summary.push(
        `  ${source.padEnd(5)} keypads ${base.keypads + 1}..${r.keypads}: heap ${perKeypad.toFixed(0)} bytes ` +
          `= ${(perKeypad / own).toFixed(2)} × its result's JSON; ` +
          `${rules.toFixed(3)} style rules, ${nodes.toFixed(3)} DOM nodes${anon}`,
      );
    }
    console.log('');
  }
  console.log(`Kept per keypad after forced collections (a result as JSON: ${own} bytes):`);
  for (const line of summary) console.log(line);
}

await main();
