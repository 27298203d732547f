// The built page in Debian's chromium for the browser tests and benchmarks:
// served from apps/factory/dist on a random loopback port with the window's
// content-security policy, opened as a plain browser or with a stand-in for
// the shell's bridge injected before the page's script.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

const frontendDir = fileURLToPath(new URL('../..', import.meta.url));
export const distDir = process.env.VX40B_PAGE_DIST ?? resolve(frontendDir, '..', 'dist');
export const artifactsDir = process.env.VX40B_TEST_ARTIFACTS ?? resolve(frontendDir, '..', '..', '..', 'test-artifacts');
const chromiumPath = process.env.VX40B_CHROMIUM ?? '/usr/bin/chromium';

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

/** How the stand-in answers one command: a result or a rejection. */
export interface Answer {
  resolve?: unknown;
  reject?: unknown;
}

/**
 * What the shell injects at document start, reduced to what the page uses.
 * Tests change window.__answers, read window.__calls and send events with
 * window.__emit.
 */
export function standInShell(answers: Record<string, Answer>): string {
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

/** A back end with no tester and nothing connected. */
export const idleBackEnd = (more: Record<string, Answer> = {}): Record<string, Answer> => ({
  get_connection: { resolve: null },
  list_ports: { resolve: [] },
  'plugin:log|log': { resolve: null },
  ...more,
});

const RECORD_VIOLATIONS = `window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));`;

export interface BuiltPage {
  context: BrowserContext;
  open(options?: { initScripts?: string[]; storage?: Record<string, string>; waitFor?: string }): Promise<Page>;
  /** What went wrong on the last page opened: policy violations and uncaught errors. */
  faults(): Promise<{ violations: string[]; errors: string[] }>;
  close(): Promise<void>;
}

export async function launchBuiltPage(viewport = { width: 1100, height: 700 }): Promise<BuiltPage> {
  if (!statSync(join(distDir, 'index.html'), { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`no built page in ${distDir}: run "npm run build" first`);
  }
  mkdirSync(artifactsDir, { recursive: true });
  const server = await serveDist();
  const baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const userDataDir = mkdtempSync(join(tmpdir(), 'vx40b-page-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
    viewport,
  });
  let last: Page | null = null;
  let errors: string[] = [];
  return {
    context,
    async open({ initScripts = [], storage = {}, waitFor = '[data-tour="status-bar"]' } = {}) {
      const page = await context.newPage();
      last = page;
      errors = [];
      page.on('pageerror', (error) => errors.push(String(error)));
      // Each page starts from the storage the test gives, whatever an earlier page stored.
      await page.addInitScript(
        ([stored, marker]) => {
          if (sessionStorage.getItem(marker) !== null) return;
          sessionStorage.setItem(marker, '1');
          localStorage.clear();
          for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
        },
        [storage, 'vx40b-test-storage-set'] as const,
      );
      for (const script of [RECORD_VIOLATIONS, ...initScripts]) await page.addInitScript(script);
      await page.goto(baseUrl);
      await page.locator(waitFor).first().waitFor();
      return page;
    },
    async faults() {
      if (last === null || last.isClosed()) return { violations: [], errors };
      const violations = await last.evaluate(() => (window as unknown as { __violations: string[] }).__violations);
      return { violations, errors };
    },
    async close() {
      await context.close();
      await new Promise((done) => server.close(done));
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

export const calls = (page: Page, name: string) =>
  page.evaluate(
    (n) => (window as unknown as { __calls: Array<{ name: string; args: unknown }> }).__calls.filter((c) => c.name === n),
    name,
  );

export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: unknown, p: unknown) => void }).__emit(e, p), [event, payload] as const);

export const setAnswer = (page: Page, name: string, answer: Answer) =>
  page.evaluate(
    ([n, a]) => {
      (window as unknown as { __answers: Record<string, unknown> }).__answers[n as string] = a;
    },
    [name, answer] as const,
  );
