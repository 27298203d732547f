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
import type { DutResult } from '../src/checks/keypadChecks';
import { defaultDemoKeypad } from '../src/demo/demoKeypad';
import { sampleProject } from '../src/demo/sampleProject';
import { serializeProject } from '../src/project/projectFile';
import { startBrowser, type StandInAnswer } from '../tests/support/builtPage';

const POINTS = (process.env.VX40B_SERIES_HEAP_POINTS ?? '100,500')
  .split(',')
  .map((n) => Number(n.trim()))
  .filter((n) => Number.isInteger(n) && n > 0)
  .sort((a, b) => a - b);
const SNAPSHOTS = process.env.VX40B_SERIES_HEAP_SNAPSHOTS;
type Source = 'demo' | 'shell';
const SOURCES = (process.env.VX40B_SERIES_HEAP_SOURCES ?? 'demo,shell')
  .split(',')
  .map((name) => name.trim())
  .filter((name): name is Source => name === 'demo' || name === 'shell');

const INFO = { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: '0001A2' };
const ok: StandInAnswer = { resolve: null };
/** The shell's answers for a series on a tester with the sample project and a live CSV. */
const SHELL_ANSWERS: Record<string, StandInAnswer> = {
  get_connection: ok,
  list_ports: { resolve: [] },
  'plugin:log|log': ok,
  'plugin:dialog|open': { resolve: '/bench/sample.json' },
  'plugin:dialog|save': { resolve: '/bench/live.csv' },
  read_text_file: { resolve: serializeProject(sampleProject(new Date(Date.UTC(2026, 11, 14, 8)))) },
  append_text_file: ok,
  connect: { resolve: INFO },
  firmware_info: { resolve: { bundled: INFO.firmware, current: INFO.firmware, update_available: false, can_self_update: false } },
  idle: ok,
  set_config: ok,
  detect_insert: ok,
  detect_remove: ok,
  mes_static: ok,
  mes_button_mech: ok,
  buz_ok: ok,
  buz_err: ok,
};

/** A result as the demo series of the sample project records it. */
function demoResult(index: number): DutResult {
  const startedAt = new Date(Date.UTC(2026, 11, 14, 8) + index * 400).toISOString();
  const buttons = Object.fromEntries(
    sampleProject().markers.filter((m) => m.kind === 'button').map((m) => [m.id, 'ok'] as const),
  );
  return {
    index,
    serial: '',
    startedAt,
    endedAt: startedAt,
    durationMs: 212,
    verdict: 'PASS',
    failures: [],
    buttons,
    failedLeds: [],
    staticOk: true,
  };
}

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

/** Opens the sample project, the tester connected, and starts a series with a live CSV on the Test tab. */
async function startShellSeries(page: Page): Promise<void> {
  await page.locator('[data-tour="status-bar"]').waitFor();
  await page.getByRole('button', { name: 'File', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Open project…' }).click();
  await page.getByTestId('project-caption').getByText('Demo keypad 4x3 — /bench/sample.json').waitFor();
  await page.evaluate((info) => {
    (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('connection-state', { state: 'connected', info });
  }, INFO);
  await page.getByRole('tab', { name: 'Test', exact: true }).click();
  await page.getByRole('button', { name: 'Start with live CSV…', exact: true }).click();
  await page.getByTestId('phase-text').getByText('Insert the next keypad').waitFor();
}

/**
 * Tests `count` keypads with the tester's events as the bridge delivers them,
 * each step in a task of its own as the window's batches come; every keypad
 * passes. The stand-in's record of the calls is emptied as it goes.
 */
function runShellKeypads(page: Page, count: number): Promise<void> {
  const keypad = defaultDemoKeypad;
  return page.evaluate(
    async ([n, statics, keys]) => {
      const w = window as unknown as { __emit: (e: string, p: unknown) => void; __calls: unknown[] };
      const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
      const phase = () => document.querySelector('[data-testid="phase-text"]')?.textContent ?? '';
      const until = async (ready: () => boolean, what: string) => {
        const start = performance.now();
        while (!ready()) {
          if (performance.now() - start > 15_000) throw new Error(`no ${what} (phase: ${phase()})`);
          await sleep(4);
        }
      };
      const device = (event: unknown) => w.__emit('device-event', event);
      const key = (pinA: number, pinB: number, state: string) =>
        device({
          kind: 'button_mech',
          payload: { pairs: [{ pin_a: pinA, state_a: state, pin_b: pinB, state_b: state, vdrop_ab: 0, vdrop_ba: 0 }] },
        });
      for (let i = 0; i < n; i += 1) {
        await until(() => phase() === 'Insert the next keypad', 'insertion');
        device({ kind: 'insert' });
        await sleep(1);
        device({ kind: 'static_measure', payload: { pairs: statics } });
        await until(() => phase() === 'Press every key', 'key scan');
        for (const [pinA, pinB] of keys) {
          key(pinA, pinB, 'BUT1');
          await sleep(1);
          key(pinA, pinB, 'BUT0');
        }
        await until(() => phase() === 'Remove the keypad', 'verdict');
        if (document.querySelector('[data-testid="verdict"]')?.textContent !== 'PASS') throw new Error('a keypad failed');
        device({ kind: 'remove' });
        w.__calls.length = 0;
      }
      await until(() => phase() === 'Insert the next keypad', 'removal');
    },
    [
      count,
      keypad.static,
      keypad.keys.map(({ contact }) => (contact.kind === 'mech' ? [contact.pin_a, contact.pin_b] : [0, 0])),
    ] as const,
  );
}

/** Connects the demo device, loads the sample project and starts a series on the Test tab. */
async function startDemoSeries(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByRole('dialog', { name: 'Load the sample project?' }).getByRole('button', { name: 'Load sample' }).click();
  await page.getByTestId('project-caption').getByText('Demo keypad 4x3').waitFor();
  await page.getByTestId('demo-panel').waitFor();
  await page.getByRole('tab', { name: 'Test', exact: true }).click();
  await page.getByRole('button', { name: 'Start series', exact: true }).click();
  await page.getByTestId('phase-text').getByText('Insert the next keypad').waitFor();
}

/**
 * Tests `count` keypads on the demo panel from inside the page (no round trip
 * per step): insert, every key, remove. Each keypad passes.
 */
function runDemoKeypads(page: Page, count: number): Promise<void> {
  return page.evaluate(async (n) => {
    const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
    const phase = () => document.querySelector('[data-testid="phase-text"]')?.textContent ?? '';
    const panel = () => document.querySelector('[data-testid="demo-panel"]') as HTMLElement;
    const button = (name: string) =>
      [...panel().querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement;
    const until = async (ready: () => boolean, what: string) => {
      const start = performance.now();
      while (!ready()) {
        if (performance.now() - start > 15_000) throw new Error(`no ${what} (phase: ${phase()})`);
        await sleep(4);
      }
    };
    for (let i = 0; i < n; i += 1) {
      await until(() => phase() === 'Insert the next keypad' && !button('Insert keypad').disabled, 'insertion');
      button('Insert keypad').click();
      await until(() => phase() === 'Press every key' && (panel().textContent ?? '').includes('scanning (mech)'), 'key scan');
      for (const key of panel().querySelectorAll<HTMLButtonElement>('[data-tour="demo-keys"] button')) key.click();
      await until(() => phase() === 'Remove the keypad', 'verdict');
      if (document.querySelector('[data-testid="verdict"]')?.textContent !== 'PASS') throw new Error('a keypad failed');
      button('Remove').click();
    }
    await until(() => phase() === 'Insert the next keypad', 'removal');
  }, count);
}

async function tested(page: Page): Promise<number> {
  return Number((await page.getByTestId('stat-tested').getByTestId('stat-value').innerText()).trim());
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
async function measure(source: Source): Promise<Reading[]> {
  const browser = await startBrowser();
  try {
    const { page, errors } = await browser.open({
      viewport: { width: 1280, height: 800 },
      ...(source === 'shell' ? { shell: { answers: SHELL_ANSWERS } } : {}),
    });
    page.setDefaultTimeout(20_000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await (source === 'shell' ? startShellSeries(page) : startDemoSeries(page));
    const renderers = await rendererPids(page);

    const readings: Reading[] = [];
    let done = 0;
    const began = Date.now();
    for (const point of POINTS) {
      await (source === 'shell' ? runShellKeypads(page, point - done) : runDemoKeypads(page, point - done));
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
