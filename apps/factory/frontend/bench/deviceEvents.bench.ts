// The device store taking 10,000 key reports in the built page, against a bare
// listener counting the same events through the same stand-in shell.

import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, bench, describe } from 'vitest';

// The page of a build directory (VX40B_PAGE_DIST), or of a build by hand.
const distDir = resolve(process.env.VX40B_PAGE_DIST ?? join(fileURLToPath(new URL('..', import.meta.url)), '..', 'dist'));
const chromiumPath = process.env.VX40B_CHROMIUM ?? '/usr/bin/chromium';
const EVENTS = 10_000;

function serveDist(): Promise<Server> {
  const types: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.png': 'image/png' };
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://localhost').pathname;
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(distDir + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((ready) => server.listen(0, '127.0.0.1', () => ready(server)));
}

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

let server: Server;
let profile: string;
let context: BrowserContext;
let page: Page;

/** Delivers EVENTS events of one name in the page and waits until React has committed what they changed. */
function deliver(event: string): Promise<number> {
  return page.evaluate(
    async ([name, count]) => {
      const w = window as unknown as { __deliver: (e: string, p: unknown[]) => void; __payloads?: unknown[] };
      // Twelve keys pressed and released in turn: what a keypad under test reports.
      w.__payloads ??= Array.from({ length: count as number }, (_, i) => {
        const state = i % 2 === 0 ? 'BUT1' : 'BUT0';
        const key = Math.floor(i / 2) % 12;
        const pair = { pin_a: 6 + (key % 3), state_a: state, pin_b: 2 + Math.floor(key / 3), state_b: state, vdrop_ab: 0, vdrop_ba: 0 };
        return { kind: 'button_mech', payload: { pairs: [pair] } };
      });
      const start = performance.now();
      w.__deliver(name as string, w.__payloads);
      // React commits store updates in a microtask: done before the next task runs.
      await new Promise<void>((done) => setTimeout(done, 0));
      return performance.now() - start;
    },
    [event, EVENTS] as const,
  );
}

beforeAll(async () => {
  if (!statSync(join(distDir, 'index.html'), { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`no built page in ${distDir}: run "npm run build" first`);
  }
  server = await serveDist();
  profile = mkdtempSync(join(tmpdir(), 'vx40b-bench-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('factory-onboarding', 'done'));
  await page.addInitScript(STAND_IN);
  await page.goto(`http://127.0.0.1:${(server.address() as AddressInfo).port}/`);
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
  await context?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const OPTIONS = { time: 0, iterations: 10, warmupIterations: 2, warmupTime: 0 };

describe(`${EVENTS} key reports in the built page`, () => {
  bench('device store', () => deliver('device-event').then(() => {}), OPTIONS);
  bench('bare listener counting them (baseline)', () => deliver('bench-event').then(() => {}), OPTIONS);
});
