// The device store taking 10,000 key reports in the built page, against a bare
// listener counting the same events through the same stand-in shell.

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, bench, describe } from 'vitest';
import { startBrowser, type Browser } from '../tests/support/builtPage';

const EVENTS = 10_000;

// The shell's bridge as far as the page needs it, with a way to deliver many events at once.
const STAND_IN = `(() => {
  const listeners = new Map();
  const answers = { get_connection: null, list_ports: [], firmware_info: null };
  window.__deliver = (event, payloads) => {
    const handlers = [...(listeners.get(event) ?? [])];
    for (const payload of payloads) for (const h of handlers) h({ event, payload });
  };
  window.__VX40B_SHELL__ = Object.freeze({
    inShell: true,
    version: '0.1.7',
    invoke(name) {
      return name in answers ? Promise.resolve(answers[name]) : Promise.reject('command ' + name + ' not found');
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  });
})();`;

let browser: Browser;
let page: Page;

/**
 * Delivers EVENTS events of one name in the page and waits until React has
 * committed what they changed. The reports end with every key released, so
 * the connector shows the same after each delivery; `changing` makes the
 * last report of every other delivery a press, so the connector changes
 * with each one.
 */
function deliver(event: string, changing = false): Promise<number> {
  return page.evaluate(
    async ([name, count, change]) => {
      const w = window as unknown as {
        __deliver: (e: string, p: unknown[]) => void;
        __payloads?: unknown[];
        __pressed?: unknown[];
        __round?: number;
      };
      // Twelve keys pressed and released in turn: what a keypad under test reports.
      w.__payloads ??= Array.from({ length: count as number }, (_, i) => {
        const state = i % 2 === 0 ? 'BUT1' : 'BUT0';
        const key = Math.floor(i / 2) % 12;
        const pair = { pin_a: 6 + (key % 3), state_a: state, pin_b: 2 + Math.floor(key / 3), state_b: state, vdrop_ab: 0, vdrop_ba: 0 };
        return { kind: 'button_mech', payload: { pairs: [pair] } };
      });
      w.__pressed ??= w.__payloads.map((report, i) => {
        if (i !== w.__payloads!.length - 1) return report;
        const { pairs } = (report as { payload: { pairs: Array<Record<string, unknown>> } }).payload;
        return { kind: 'button_mech', payload: { pairs: [{ ...pairs[0], state_a: 'BUT1', state_b: 'BUT1' }] } };
      });
      w.__round = (w.__round ?? 0) + 1;
      const payloads = change && w.__round % 2 === 0 ? w.__pressed : w.__payloads;
      const start = performance.now();
      w.__deliver(name as string, payloads);
      // React commits store updates in a microtask: done before the next task runs.
      await new Promise<void>((done) => setTimeout(done, 0));
      return performance.now() - start;
    },
    [event, EVENTS, changing] as const,
  );
}

// The built page served as the window serves it, in Debian's chromium.
beforeAll(async () => {
  browser = await startBrowser();
  ({ page } = await browser.open({ initScripts: [STAND_IN] }));
  await page.locator('[data-tour="status-bar"]').waitFor();
  // The baseline: a listener that only counts, reached the same way as the store's.
  await page.evaluate(() => {
    const w = window as unknown as { __VX40B_SHELL__: { listen: (e: string, h: () => void) => unknown }; __seen: number };
    w.__seen = 0;
    void w.__VX40B_SHELL__.listen('bench-event', () => {
      w.__seen += 1;
    });
  });
});

afterAll(async () => {
  await browser?.close();
});

const OPTIONS = { time: 0, iterations: 10, warmupIterations: 2, warmupTime: 0 };

describe(`${EVENTS} key reports in the built page`, () => {
  bench('device store', () => deliver('device-event').then(() => {}), OPTIONS);
  bench('device store, the connector changing with each delivery', () => deliver('device-event', true).then(() => {}), OPTIONS);
  bench('bare listener counting them (baseline)', () => deliver('bench-event').then(() => {}), OPTIONS);
});
