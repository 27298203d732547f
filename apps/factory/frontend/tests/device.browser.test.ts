// The device side of the built page in Debian's chromium: the port list, a
// tester connection through a stand-in for the shell, its loss, a refusal for
// lack of rights, and the demo device in a plain browser. Served the way the
// window serves it (same content-security policy).

import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

const frontendDir = fileURLToPath(new URL('..', import.meta.url));
const distDir = resolve(frontendDir, '..', 'dist');
const artifactsDir = process.env.VX40B_TEST_ARTIFACTS ?? resolve(frontendDir, '..', '..', '..', 'test-artifacts');
const chromiumPath = process.env.VX40B_CHROMIUM ?? '/usr/bin/chromium';

const POLICY =
  "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; font-src 'self' data:";

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
};

function serveDist(): Promise<Server> {
  const server = createServer((request, response) => {
    const urlPath = new URL(request.url ?? '/', 'http://localhost').pathname;
    const file = normalize(join(distDir, urlPath === '/' ? 'index.html' : urlPath));
    let ok = file.startsWith(distDir + sep);
    try {
      ok &&= statSync(file).isFile();
    } catch {
      ok = false;
    }
    if (!ok) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': POLICY,
    });
    response.end(readFileSync(file));
  });
  return new Promise((ready) => server.listen(0, '127.0.0.1', () => ready(server)));
}

/** How the stand-in answers one command: a result, a rejection, and events it sends first. */
interface Answer {
  resolve?: unknown;
  reject?: unknown;
  emit?: Array<{ event: string; payload: unknown }>;
}

// What the shell injects at document start, reduced to what the page uses.
// Tests change window.__answers and send events with window.__emit.
function standInShell(answers: Record<string, Answer>): string {
  return `(() => {
    window.__answers = ${JSON.stringify(answers)};
    window.__calls = [];
    const listeners = new Map();
    window.__emit = (event, payload) => {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    };
    window.__listenerCount = (event) => listeners.get(event)?.size ?? 0;
    window.__VX40B_SHELL__ = Object.freeze({
      inShell: true,
      version: '0.1.7',
      invoke(name, args = {}) {
        window.__calls.push({ name, args });
        const answer = window.__answers[name];
        if (answer === undefined) return Promise.reject('command ' + name + ' not found');
        for (const e of answer.emit ?? []) window.__emit(e.event, e.payload);
        return 'reject' in answer ? Promise.reject(answer.reject) : Promise.resolve(answer.resolve ?? null);
      },
      listen(event, handler) {
        const entry = (e) => handler(e);
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(entry);
        return Promise.resolve(() => listeners.get(event).delete(entry));
      },
    });
  })();`;
}

const RECORD_VIOLATIONS = `window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));`;

// Every notification text in the order shown, so a test can tell that one never came.
const RECORD_NOTIFICATIONS = `window.__notifications = [];
new MutationObserver(() => {
  const text = document.querySelector('[data-testid="notification"]')?.textContent ?? null;
  if (text !== null && text !== window.__notifications.at(-1)) window.__notifications.push(text);
}).observe(document, { subtree: true, childList: true, characterData: true });`;

const TESTER_PORT = {
  path: '/dev/ttyACM0',
  vid: 8137,
  pid: 33443,
  serial_number: '0001A2',
  manufacturer: 'NXP',
  product: 'VX40B',
  interface: 0,
  is_vx40b: true,
};
const OTHER_PORT = {
  path: '/dev/ttyS0',
  vid: null,
  pid: null,
  serial_number: null,
  manufacturer: null,
  product: null,
  interface: null,
  is_vx40b: false,
};
const TESTER_INFO = { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: '0001A2' };
const CURRENT_FIRMWARE = {
  bundled: { major: 1, minor: 2, patch: 0 },
  current: { major: 1, minor: 2, patch: 0 },
  update_available: false,
  can_self_update: false,
};

/** The answers of a back end with one tester on /dev/ttyACM0 and nothing connected. */
const backEnd = (more: Record<string, Answer> = {}): Record<string, Answer> => ({
  get_connection: { resolve: null },
  list_ports: { resolve: [TESTER_PORT, OTHER_PORT] },
  firmware_info: { resolve: CURRENT_FIRMWARE },
  'plugin:log|log': { resolve: null },
  ...more,
});

let server: Server;
let baseUrl: string;
let userDataDir: string;
let context: BrowserContext;
let page: Page;
let pageErrors: string[];

beforeAll(async () => {
  if (!statSync(join(distDir, 'index.html'), { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`no built page in ${distDir}: run "npm run build" first`);
  }
  mkdirSync(artifactsDir, { recursive: true });
  server = await serveDist();
  baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  userDataDir = mkdtempSync(join(tmpdir(), 'vx40b-device-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
    viewport: { width: 1100, height: 700 },
  });
});

afterAll(async () => {
  await context?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

afterEach(async () => {
  // Every case ends without a policy violation or an uncaught error.
  if (page && !page.isClosed()) {
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);
    expect(pageErrors).toEqual([]);
    await page.close();
  }
});

async function openPage(initScripts: string[]): Promise<Page> {
  page = await context.newPage();
  pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  // A fresh onboarding state per page: the welcome dialog would sit over the frame.
  await page.addInitScript(() => localStorage.setItem('factory-onboarding', 'done'));
  for (const script of [RECORD_VIOLATIONS, RECORD_NOTIFICATIONS, ...initScripts]) await page.addInitScript(script);
  await page.goto(baseUrl);
  await page.locator('[data-tour="status-bar"]').waitFor();
  return page;
}

const notification = () => page.getByTestId('notification');
const chips = () => page.getByTestId('connection-chips').locator('.MuiChip-label').allInnerTexts();
const calls = (name: string) =>
  page.evaluate(
    (n) => (window as unknown as { __calls: Array<{ name: string; args: unknown }> }).__calls.filter((c) => c.name === n),
    name,
  );
const emit = (event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: unknown, p: unknown) => void }).__emit(e, p), [event, payload] as const);
const setAnswer = (name: string, answer: Answer) =>
  page.evaluate(
    ([n, a]) => {
      (window as unknown as { __answers: Record<string, unknown> }).__answers[n as string] = a;
    },
    [name, answer] as const,
  );

const notifications = () => page.evaluate(() => (window as unknown as { __notifications: string[] }).__notifications);

/** A notification that comes after everything the page was handling before the click. */
async function markerNotification(): Promise<void> {
  await setAnswer('list_ports', { reject: 'serial port error: marker' });
  await page.getByRole('button', { name: 'Refresh port list' }).click();
  await expect.poll(() => notification().innerText()).toBe('Cannot list ports: serial port error: marker');
}

async function choosePort(label: string) {
  await page.getByRole('combobox').click();
  await page.getByRole('option', { name: label, exact: true }).click();
}

describe('in a plain browser', () => {
  it('connects the demo device and shows its panel', async () => {
    await openPage([]);
    expect(await page.getByRole('combobox').innerText()).toBe('Demo device (no hardware)');
    await expect.poll(() => page.getByText('Browser', { exact: true }).isVisible()).toBe(true);
    expect(await chips()).toEqual(['Disconnected']);

    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await expect.poll(chips).toEqual(['DEMO', 'VX40B V1.1.0', 'DEMO', 'DEMO0001']);
    await expect.poll(() => notification().innerText()).toBe('Connected to the demo device');
    await expect.poll(() => page.getByTestId('demo-panel').isVisible()).toBe(true);
    await page.screenshot({ path: join(artifactsDir, 'device-demo-connected.png') });

    await page.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(chips).toEqual(['Disconnected']);
    expect(await page.getByTestId('demo-panel').count()).toBe(0);
  });
});

describe('inside a stand-in for the shell', () => {
  it('lists the ports, tester ports in bold, after auto-detection and before the demo', async () => {
    await openPage([standInShell(backEnd())]);
    await page.getByRole('combobox').click();
    const options = page.getByRole('option');
    await expect.poll(() => options.allInnerTexts()).toEqual([
      'Auto-detect VX40B',
      '/dev/ttyACM0 · VX40B · 0001A2',
      '/dev/ttyS0',
      'Demo device (no hardware)',
    ]);
    expect(await options.evaluateAll((els) => els.map((e) => getComputedStyle(e).fontWeight))).toEqual(['400', '600', '400', '400']);
    await page.keyboard.press('Escape');
    expect(await page.getByText('Browser', { exact: true }).count()).toBe(0);

    // A tester plugged in later shows after a refresh.
    await setAnswer('list_ports', { resolve: [OTHER_PORT] });
    await page.getByRole('button', { name: 'Refresh port list' }).click();
    await page.getByRole('combobox').click();
    await expect.poll(() => options.allInnerTexts()).toEqual(['Auto-detect VX40B', '/dev/ttyS0', 'Demo device (no hardware)']);
  });

  it('connects to a tester, shows its read-out and reports the lost link', async () => {
    await openPage([
      standInShell(
        backEnd({
          connect: {
            resolve: TESTER_INFO,
            emit: [
              { event: 'connection-state', payload: { state: 'connecting', port: '/dev/ttyACM0' } },
              { event: 'connection-state', payload: { state: 'connected', info: TESTER_INFO } },
            ],
          },
        }),
      ),
    ]);
    await choosePort('/dev/ttyACM0 · VX40B · 0001A2');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await expect.poll(chips).toEqual(['VX40B V1.2.0', '/dev/ttyACM0', '0001A2']);
    await expect.poll(() => notification().innerText()).toBe('Connected to /dev/ttyACM0 (firmware V1.2.0)');
    expect(await calls('connect')).toEqual([{ name: 'connect', args: { port: '/dev/ttyACM0' } }]);
    expect((await calls('firmware_info')).length).toBe(1);
    expect(await page.getByRole('combobox').getAttribute('aria-disabled')).toBe('true');
    expect(await page.getByTestId('demo-panel').count()).toBe(0);
    await page.screenshot({ path: join(artifactsDir, 'device-tester-connected.png') });

    await emit('connection-state', { state: 'disconnected', reason: 'read error: Input/output error' });
    await expect.poll(chips).toEqual(['Disconnected']);
    await expect.poll(() => notification().innerText()).toBe('Disconnected: read error: Input/output error');
    await expect.poll(() => page.getByRole('button', { name: 'Connect', exact: true }).isEnabled()).toBe(true);
  });

  it('opens no error notification when the port is refused for lack of rights', async () => {
    const refusal = {
      can_fix: false,
      kind: 'permission',
      message:
        'permission denied opening /dev/ttyACM0 (Linux: install the VX40B udev rule or add your user to the dialout group)',
      path: '/dev/ttyACM0',
    };
    await openPage([
      standInShell(
        backEnd({
          connect: {
            reject: refusal,
            emit: [
              { event: 'connection-state', payload: { state: 'connecting' } },
              { event: 'connection-state', payload: { state: 'disconnected', reason: refusal.message } },
            ],
          },
        }),
      ),
    ]);
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await expect.poll(() => notification().innerText()).toBe(`Disconnected: ${refusal.message}`);
    expect(await calls('connect')).toEqual([{ name: 'connect', args: { port: null } }]);
    await markerNotification();
    expect(await notifications()).toEqual([
      `Disconnected: ${refusal.message}`,
      'Cannot list ports: serial port error: marker',
    ]);
    expect(await chips()).toEqual(['Disconnected']);
  });

  it('keeps a tester that the back end still holds away from the demo device', async () => {
    await openPage([standInShell(backEnd({ get_connection: { resolve: TESTER_INFO } }))]);
    await expect.poll(chips).toEqual(['VX40B V1.2.0', '/dev/ttyACM0', '0001A2']);
    await page.getByRole('button', { name: 'Help' }).click();
    await page.getByRole('menuitem', { name: 'Demo mode (no hardware)' }).click();
    await expect.poll(chips).toEqual(['DEMO', 'VX40B V1.1.0', 'DEMO', 'DEMO0001']);

    await expect.poll(() => notification().innerText()).toBe('Connected to the demo device');

    await emit('connection-state', { state: 'disconnected', reason: 'read error' });
    await emit('device-error', { message: 'CRC mismatch' });
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(chips).toEqual(['Disconnected']);
    await markerNotification();
    expect((await notifications()).filter((n) => n.includes('read error') || n.includes('CRC'))).toEqual([]);
    expect(await calls('disconnect')).toEqual([]);
  });
});
