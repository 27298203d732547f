// One verdict in the built page with a long series: from the keypad's last
// key report reaching the page to `buz_ok` sent and the new row drawn in the
// results table, at 10,000 results against 10 results in the same run; and
// the page's heap and element count at both sizes.

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, bench, describe } from 'vitest';
import { sampleProject } from '../src/demo/sampleProject';
import { serializeProject } from '../src/project/projectFile';
import { startBrowser, type Browser } from '../tests/support/builtPage';

const SMALL = 10;
const LARGE = 10_000;

// A back end with a tester that acknowledges everything at once; the test
// plays the tester's events. `buz_ok` calls are time-stamped.
const standIn = (projectText: string) => `(() => {
  const listeners = new Map();
  const project = ${JSON.stringify(projectText)};
  window.__buzOk = [];
  window.__deliver = (event, payloads) => {
    const handlers = [...(listeners.get(event) ?? [])];
    for (const payload of payloads) for (const h of handlers) h({ event, payload });
  };
  window.__VX40B_SHELL__ = Object.freeze({
    inShell: true,
    version: '0.1.7',
    invoke(name, args) {
      if (name === 'buz_ok') window.__buzOk.push(performance.now());
      if (name === 'get_connection' || name === 'firmware_info') return Promise.resolve(null);
      if (name === 'list_ports') return Promise.resolve([]);
      if (name === 'plugin:dialog|open') return Promise.resolve('/bench/keypad.json');
      if (name === 'read_text_file') return Promise.resolve(project);
      return Promise.resolve(null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  });
})();`;

// The events of one good keypad of the sample project, the last key report left out.
function keypadEvents(project: ReturnType<typeof sampleProject>) {
  const keys = project.markers.flatMap((m) =>
    m.contact?.kind === 'mech'
      ? [{ kind: 'button_mech', payload: { pairs: [{ pin_a: m.contact.pin_a, state_a: 'BUT1', pin_b: m.contact.pin_b, state_b: 'BUT1', vdrop_ab: 0, vdrop_ba: 0 }] } }]
      : [],
  );
  return {
    before: [{ kind: 'insert' }, { kind: 'static_measure', payload: { pairs: project.reference.static } }, ...keys.slice(0, -1)],
    last: keys.at(-1)!,
    after: [{ kind: 'remove' }],
  };
}

type Events = ReturnType<typeof keypadEvents>;

// Whole keypads at once, as fast as the page takes them, until `total` results.
async function fillTo(page: Page, events: Events, total: number): Promise<void> {
  await page.evaluate(
    async ([e, target]) => {
      const w = window as unknown as { __deliver: (n: string, p: unknown[]) => void };
      const rows = () => Number(document.querySelector('[data-testid="stat-tested"] [data-testid="stat-value"]')?.textContent ?? 0);
      const missing = (target as number) - rows();
      const one = [...(e as Events).before, (e as Events).last, ...(e as Events).after];
      for (let done = 0; done < missing; done += 500) {
        const batch = Math.min(500, missing - done);
        w.__deliver('device-event', Array.from({ length: batch }, () => one).flat());
        await new Promise((r) => setTimeout(r, 0));
      }
      while (rows() < (target as number)) await new Promise((r) => setTimeout(r, 10));
    },
    [events, total] as const,
  );
}

// One keypad's reports up to the last key, then the verdict: done when
// buz_ok was sent and the new row is in the table. The removal follows
// unmeasured by the next call.
function verdict(page: Page, events: Events): Promise<void> {
  return page.evaluate(async (e) => {
    const w = window as unknown as { __deliver: (n: string, p: unknown[]) => void; __buzOk: number[] };
    const tested = Number(document.querySelector('[data-testid="stat-tested"] [data-testid="stat-value"]')?.textContent);
    const buzzes = w.__buzOk.length;
    const rowShown = () => document.querySelector(`[data-testid="results-table"] tr[data-result-index="${tested + 1}"]`) !== null;
    const shown = new Promise<void>((done) => {
      const observer = new MutationObserver(() => {
        if (!rowShown()) return;
        observer.disconnect();
        done();
      });
      observer.observe(document.body, { subtree: true, childList: true });
    });
    w.__deliver('device-event', [...e.before, e.last]);
    await shown;
    while (w.__buzOk.length === buzzes) await new Promise((r) => setTimeout(r, 0));
    w.__deliver('device-event', e.after);
  }, events);
}

async function heapBytes(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = (await cdp.send('Runtime.getHeapUsage')) as { usedSize: number };
  await cdp.detach();
  return usedSize;
}

const elementCount = (page: Page) => page.evaluate(() => document.getElementsByTagName('*').length);

let browser: Browser;
const pages: { small?: Page; large?: Page } = {};
const project = sampleProject(new Date('2026-12-14T08:00:00.000Z'));
const events = keypadEvents(project);
const figures: string[] = [];

// A page connected to the stand-in tester, the sample project open and a series running with `results` results.
async function seriesPage(results: number): Promise<Page> {
  const { page } = await browser.open({ viewport: { width: 1400, height: 900 }, initScripts: [standIn(serializeProject(project))] });
  await page.locator('[data-tour="status-bar"]').waitFor();
  await page.evaluate(() =>
    (window as unknown as { __deliver: (n: string, p: unknown[]) => void }).__deliver('connection-state', [
      { state: 'connected', info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null } },
    ]),
  );
  await page.getByRole('button', { name: 'File', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Open project…' }).click();
  await page.getByRole('tab', { name: 'Test', exact: true }).click();
  await page.getByRole('button', { name: 'Start series', exact: true }).click();
  await page.getByText('Insert the next keypad').waitFor();
  await fillTo(page, events, results);
  figures.push(
    `${results} results: page heap ${((await heapBytes(page)) / 1048576).toFixed(1)} MiB, ` +
      `${await elementCount(page)} elements in the document`,
  );
  return page;
}

// The built page served as the window serves it, in Debian's chromium.
beforeAll(async () => {
  browser = await startBrowser();
  pages.small = await seriesPage(SMALL);
  pages.large = await seriesPage(LARGE);
}, 600_000);

afterAll(async () => {
  // The results grow the heap by their own size; the document stays as small.
  for (const line of figures) console.log(line);
  await browser?.close();
});

const OPTIONS = { time: 0, iterations: 15, warmupIterations: 2, warmupTime: 0 };

describe('one verdict in a series (last key report to buz_ok sent and the new row drawn)', () => {
  bench(`with ${LARGE} results`, () => verdict(pages.large!, events), OPTIONS);
  bench(`with ${SMALL} results (baseline)`, () => verdict(pages.small!, events), OPTIONS);
});
