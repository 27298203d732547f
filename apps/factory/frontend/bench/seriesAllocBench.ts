// What a keypad of a series makes the page allocate and draw: the page, built
// again without minifying so that its functions keep their names, runs a
// series in Debian's chromium through the stand-in for the shell's bridge.
// After some keypads to warm up, the engine's sampling heap profiler records
// every allocation (also those collected since) over more keypads; over as
// many after them, a stand-in for React's developer-tools hook counts the
// parts of the page that drew again at each commit. Printed per keypad: the
// bytes allocated, against its result's size as JSON; the functions that
// allocated most; how often each part of the page drew. The allocation is
// what the engine's collector has to go through: the garbage a page holds
// between two collections grows with it.
//
// VX40B_SERIES_ALLOC_KEYPADS sets the keypads measured (default 40) and
// VX40B_SERIES_ALLOC_WARM_UP those before (default 60); VX40B_SERIES_ALLOC_SOURCE
// "demo" runs the series on the demo device instead.

import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { build } from 'vite';
import { demoResult, runKeypads, SHELL_ANSWERS, startSeries, type SeriesSource } from './seriesDriver';

const KEYPADS = Number(process.env.VX40B_SERIES_ALLOC_KEYPADS ?? 40);
const WARM_UP = Number(process.env.VX40B_SERIES_ALLOC_WARM_UP ?? 60);
const SOURCE: SeriesSource = process.env.VX40B_SERIES_ALLOC_SOURCE === 'demo' ? 'demo' : 'shell';
// Every allocation of this size or more is seen; smaller ones in proportion.
const SAMPLING_INTERVAL = 512;

// Counts, per component name, the commits in which a component drew: one
// whose props or hook state are not those it had at its last commit.
// Installed before the page's script, which hands React's renderer to it.
const DRAW_COUNTER = `
(() => {
  const seen = new WeakMap();
  const draws = new Map();
  // 'off' while the allocations are sampled (the counter allocates too),
  // 'seed' to learn every part's props once, then 'count'.
  window.__vx40bDraws = { mode: 'off', draws };
  const nameOf = (fiber) => {
    const type = fiber.type;
    if (type === null || typeof type !== 'object' && typeof type !== 'function') return null;
    const inner = type.render ?? type.type ?? type;
    return type.displayName ?? inner.displayName ?? inner.name ?? null;
  };
  const visit = (first) => {
    if (window.__vx40bDraws.mode === 'off') return;
    for (let fiber = first; fiber !== null; fiber = fiber.sibling) {
      const key = seen.has(fiber) || fiber.alternate === null || !seen.has(fiber.alternate) ? fiber : fiber.alternate;
      const last = seen.get(key);
      const drew = last === undefined || last.props !== fiber.memoizedProps || last.state !== fiber.memoizedState;
      seen.set(key, { props: fiber.memoizedProps, state: fiber.memoizedState });
      const name = nameOf(fiber);
      if (drew && name && window.__vx40bDraws.mode === 'count') draws.set(name, (draws.get(name) ?? 0) + 1);
      if (fiber.child !== null) visit(fiber.child);
    }
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject(renderer) { this.renderers.set(1, renderer); return 1; },
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_id, root) { visit(root.current.child); },
  };
})();`;

interface ProfileNode {
  callFrame: { functionName: string; url: string; lineNumber: number };
  selfSize: number;
  children: ProfileNode[];
}

/** Bytes allocated per function (name and line), summed over the profile's tree. */
function allocationBySite(head: ProfileNode): { total: number; sites: Map<string, number> } {
  const sites = new Map<string, number>();
  let total = 0;
  const walk = (node: ProfileNode) => {
    const { functionName, url, lineNumber } = node.callFrame;
    const file = url.split('/').pop() || '(engine)';
    const site = `${functionName || '(anonymous)'} (${file}:${lineNumber + 1})`;
    if (node.selfSize > 0) sites.set(site, (sites.get(site) ?? 0) + node.selfSize);
    total += node.selfSize;
    for (const child of node.children) walk(child);
  };
  walk(head);
  return { total, sites };
}

const kib = (bytes: number) => `${(bytes / 1024).toFixed(1)} KiB`;

async function measure(): Promise<void> {
  // builtPage reads the page's folder when it is loaded.
  const { startBrowser } = await import('../tests/support/builtPage');
  const browser = await startBrowser();
  try {
    const { page, errors } = await browser.open({
      viewport: { width: 1280, height: 800 },
      initScripts: [DRAW_COUNTER],
      ...(SOURCE === 'shell' ? { shell: { answers: SHELL_ANSWERS } } : {}),
    });
    page.setDefaultTimeout(60_000);
    const cdp = await page.context().newCDPSession(page);
    await startSeries(page, SOURCE);
    await runKeypads(page, SOURCE, WARM_UP);
    // The last verdict's timers run out first.
    await page.waitForTimeout(500);
    const resultBytes = JSON.stringify(demoResult(WARM_UP + KEYPADS)).length;

    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.startSampling', {
      samplingInterval: SAMPLING_INTERVAL,
      includeObjectsCollectedByMajorGC: true,
      includeObjectsCollectedByMinorGC: true,
    } as Parameters<typeof cdp.send<'HeapProfiler.startSampling'>>[1]);
    const began = Date.now();
    await runKeypads(page, SOURCE, KEYPADS);
    await page.waitForTimeout(500);
    const { profile } = (await cdp.send('HeapProfiler.stopSampling')) as unknown as { profile: { head: ProfileNode } };
    const seconds = (Date.now() - began) / 1000;

    type Counter = { __vx40bDraws: { mode: string; draws: Map<string, number> } };
    const setMode = (mode: string) => page.evaluate((m) => void ((window as unknown as Counter).__vx40bDraws.mode = m), mode);
    await setMode('seed');
    await runKeypads(page, SOURCE, 1);
    await setMode('count');
    await runKeypads(page, SOURCE, KEYPADS);
    const draws = await page.evaluate(() => [...(window as unknown as Counter).__vx40bDraws.draws]);
    if (errors.length > 0) throw new Error(`the page failed: ${errors.join('; ')}`);

    const { total, sites } = allocationBySite(profile.head);
    const perKeypad = total / KEYPADS;
    console.log(`A series ${SOURCE === 'shell' ? 'on a tester through a stand-in for the bridge' : 'on the demo device'}: ` +
      `${KEYPADS} keypads measured after ${WARM_UP} (${seconds.toFixed(0)} s)`);
    console.log(`| figure | measured | baseline | ratio |\n|---|---|---|---|`);
    console.log(`| allocated per keypad | ${kib(perKeypad)} | its result as JSON, ${resultBytes} bytes | ${(perKeypad / resultBytes).toFixed(0)} |`);
    console.log('\nAllocated most, per keypad:');
    for (const [site, bytes] of [...sites].sort((a, b) => b[1] - a[1]).slice(0, 20)) {
      console.log(`  ${kib(bytes / KEYPADS).padStart(11)}  ${site}`);
    }
    console.log('\nDrawn per keypad (parts that drew at least once):');
    for (const [name, count] of draws.sort((a, b) => b[1] - a[1]).slice(0, 40)) {
      console.log(`  ${(count / KEYPADS).toFixed(1).padStart(8)}  ${name}`);
    }
  } finally {
    await browser.close();
  }
}

async function main() {
  if (!Number.isInteger(KEYPADS) || KEYPADS < 1 || !Number.isInteger(WARM_UP) || WARM_UP < 0) {
    throw new Error('VX40B_SERIES_ALLOC_KEYPADS and VX40B_SERIES_ALLOC_WARM_UP take whole numbers');
  }
  // Bundled by run.mjs, this file no longer knows where the page's sources are.
  const root = process.env.VX40B_PAGE_ROOT;
  if (root === undefined) throw new Error('VX40B_PAGE_ROOT names no folder: run this through bench/run.mjs');
  const dist = mkdtempSync(join(root, 'node_modules', '.cache', 'vx40b-page-named-'));
  try {
    await build({ root, logLevel: 'warn', build: { outDir: dist, emptyOutDir: true, minify: false } });
    process.env.VX40B_PAGE_DIST = dist;
    await measure();
  } finally {
    rmSync(dist, { recursive: true, force: true });
  }
}

await main();
