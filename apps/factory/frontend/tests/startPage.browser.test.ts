// Drives Debian's chromium against the built page in apps/factory/dist, served
// the way the window serves it (same policy), both in a plain browser and with
// a stand-in for the shell's bridge.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

const frontendDir = fileURLToPath(new URL('..', import.meta.url));
// The build directory's page when CTest runs this; a hand-made build otherwise.
const distDir = resolve(process.env.VX40B_PAGE_DIST ?? join(frontendDir, '..', 'dist'));
const artifactsDir = process.env.VX40B_TEST_ARTIFACTS ?? resolve(frontendDir, '..', '..', '..', 'test-artifacts');
const chromiumPath = process.env.VX40B_CHROMIUM ?? '/usr/bin/chromium';
const pkg = JSON.parse(readFileSync(join(frontendDir, 'package.json'), 'utf8')) as { version: string };

const NOT_IN_SHELL_TEXT = 'Error: not running inside the VX40B Factory window';

// The window's policy without the shell's own schemes, which a plain browser does not have.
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

// What the shell would inject at document start, reduced to what the page
// uses; it keeps every call on window.__calls for the test to read.
function fakeShellScript(firmwareInfo: { resolve?: unknown; reject?: unknown }): string {
  return `(() => {
    const answer = ${JSON.stringify(firmwareInfo)};
    window.__calls = [];
    window.__VX40B_SHELL__ = Object.freeze({
      inShell: true,
      version: '9.8.7',
      invoke(name, args = {}) {
        window.__calls.push({ name, args });
        if (name === 'firmware_info') {
          return 'reject' in answer ? Promise.reject(answer.reject) : Promise.resolve(answer.resolve);
        }
        if (name === 'plugin:log|log') return Promise.resolve(null);
        return Promise.reject('command ' + name + ' not found');
      },
      listen() { return Promise.resolve(() => {}); },
    });
  })();`;
}

const RECORD_VIOLATIONS = `window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));`;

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
  userDataDir = mkdtempSync(join(tmpdir(), 'vx40b-page-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1100, height: 700 },
  });
});

afterAll(async () => {
  await context?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

async function openPage(initScripts: string[]): Promise<Page> {
  page = await context.newPage();
  pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  for (const script of [RECORD_VIOLATIONS, ...initScripts]) await page.addInitScript(script);
  await page.goto(baseUrl);
  await page.getByTestId('product-name').waitFor();
  return page;
}

afterEach(async () => {
  await page?.close();
});

const text = (testId: string) => page.getByTestId(testId).innerText();

describe('the built page', () => {
  it('is index.html, one module script and the icon', () => {
    const files = readdirSync(distDir, { recursive: true, withFileTypes: true })
      .filter((entry) => entry.isFile())
      .map((entry) => join(entry.parentPath, entry.name).slice(distDir.length + 1).split(sep).join('/'))
      .sort();
    expect(files).toHaveLength(3);
    expect(files[0]).toMatch(/^assets\/128x128-[\w-]{8}\.png$/);
    expect(files[1]).toMatch(/^assets\/index-[\w-]{8}\.js$/);
    expect(files[2]).toBe('index.html');

    const html = readFileSync(join(distDir, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>VX40B Factory<\/title>/);
    expect(html.match(/<style>/g)).toHaveLength(1);
    expect(html.match(/<script\b[^>]*>/g)).toEqual([`<script type="module" crossorigin src="/${files[1]}">`]);
    expect(html).toMatch(/<script[^>]*><\/script>/);
    expect(html).not.toMatch(/http-equiv/i);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);

    const script = readFileSync(join(distDir, files[1]!), 'utf8');
    expect(script).toContain(`/${files[0]}`);
    expect(script).not.toContain('data:image/png');
    expect(script).not.toMatch(/sourceMappingURL/);
  });
});

describe('in a plain browser', () => {
  it('shows the product, the package version and that it runs outside the window', async () => {
    await openPage([]);
    expect(await text('product-name')).toBe('VX40B Factory');
    expect(await text('version')).toBe(`Version ${pkg.version}`);
    expect(await text('shell-state')).toBe('Running in a browser, outside the application window');
    expect(await page.locator('img').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(128);

    await page.getByTestId('roundtrip-button').click();
    await expect.poll(() => text('roundtrip-result')).toBe(NOT_IN_SHELL_TEXT);
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);
    expect(pageErrors).toEqual([]);
  });

  it.each([
    ['light', 'rgb(244, 245, 247)'],
    ['dark', 'rgb(20, 24, 28)'],
  ] as const)('follows the system preference for the %s theme', async (scheme, background) => {
    page = await context.newPage();
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(baseUrl);
    await page.getByTestId('product-name').waitFor();
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
    await page.screenshot({ path: join(artifactsDir, `start-page-${scheme}.png`) });
  });
});

describe('inside a stand-in for the shell', () => {
  it.each([
    [
      'the firmware record',
      { resolve: { bundled: { major: 1, minor: 2, patch: 0 }, update_available: false, can_self_update: false } },
      'Bundled tester firmware V1.2.0',
    ],
    ['a native error text', { reject: 'device is not connected' }, 'device is not connected'],
    ['a structured error', { reject: { message: 'no VX40B tester found', kind: 'not_found' } }, 'no VX40B tester found'],
  ])('round-trips firmware_info and shows %s', async (what, answer, shown) => {
    await openPage([fakeShellScript(answer)]);
    expect(await text('shell-state')).toBe('Running in the application window');
    await expect.poll(() => text('version')).toBe('Version 9.8.7');

    await page.getByTestId('roundtrip-button').click();
    await expect.poll(() => text('roundtrip-result')).toBe(shown);
    const calls = await page.evaluate(() => (window as unknown as { __calls: unknown[] }).__calls);
    expect(calls).toEqual([{ name: 'firmware_info', args: {} }]);
    expect(pageErrors).toEqual([]);
    if (what === 'the firmware record') await page.screenshot({ path: join(artifactsDir, 'start-page-in-shell.png') });
  });

  it('sends a policy violation to the shell log as an error', async () => {
    await openPage([fakeShellScript({ resolve: null })]);
    await page.evaluate(() => {
      const inline = document.createElement('script');
      inline.textContent = 'window.__ran = true;';
      document.head.append(inline);
    });
    const logCalls = () =>
      page.evaluate(() =>
        (window as unknown as { __calls: Array<{ name: string; args: Record<string, unknown> }> }).__calls.filter(
          (c) => c.name === 'plugin:log|log',
        ),
      );
    await expect.poll(logCalls).toHaveLength(1);
    const [call] = await logCalls();
    expect(call?.args.level).toBe('error');
    expect(call?.args.message).toMatch(/^CSP violation: script-src(-elem)? blocked inline \(.*:\d+\)$/);
    expect(await page.evaluate(() => (window as unknown as { __ran?: boolean }).__ran)).toBeUndefined();
  });
});
