// The built page in Debian's chromium, served the way the window serves it
// (same policy header), as a plain browser or with a stand-in for the shell's
// bridge injected before the page's script.

import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';

export const frontendDir = fileURLToPath(new URL('../..', import.meta.url));
// The build directory's page when CTest runs this; a build by hand otherwise.
export const distDir = resolve(process.env.VX40B_PAGE_DIST ?? join(frontendDir, '..', 'dist'));
export const artifactsDir =
  process.env.VX40B_TEST_ARTIFACTS ?? resolve(frontendDir, '..', '..', '..', 'test-artifacts');
const chromiumPath = process.env.VX40B_CHROMIUM ?? '/usr/bin/chromium';

// The window's policy without the shell's own schemes, which a plain browser does not have.
export const POLICY =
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

/**
 * How the stand-in answers one command: a value, or a rejection with exactly
 * this value; events sent first; or `hold` to keep the call pending until the
 * test releases it (window.__release(name, answer)).
 */
export interface StandInAnswer {
  resolve?: unknown;
  reject?: unknown;
  emit?: Array<{ event: string; payload: unknown }>;
  hold?: true;
}

export interface StandInShell {
  /**
   * Answers by command name; a name missing here rejects with "command {name}
   * not found". A list of answers is used up call by call, its last entry staying.
   */
  answers: Record<string, StandInAnswer | StandInAnswer[]>;
  version?: string;
}

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
}

/**
 * What the shell would inject at document start, reduced to what the page
 * uses. Every call lands in window.__calls; window.__emit(event, payload)
 * delivers an event; window.__answer(name, answer) changes an answer;
 * window.__held names the calls held, window.__release(name, answer) settles one.
 */
export function standInShellScript(shell: StandInShell): string {
  return `(() => {
    const answers = ${JSON.stringify(shell.answers)};
    const listeners = new Map();
    window.__calls = [];
    window.__held = {};
    window.__answer = (name, answer) => { answers[name] = answer; };
    window.__emit = (event, payload) => {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    };
    const settle = (answer) => {
      for (const e of answer.emit ?? []) window.__emit(e.event, e.payload);
      return 'reject' in answer ? Promise.reject(answer.reject) : Promise.resolve(answer.resolve ?? null);
    };
    window.__release = (name, answer) => {
      const held = window.__held[name];
      delete window.__held[name];
      held(answer);
    };
    window.__VX40B_SHELL__ = Object.freeze({
      inShell: true,
      version: ${JSON.stringify(shell.version ?? '0.1.7')},
      invoke(name, args = {}) {
        window.__calls.push({ name, args });
        const entry = answers[name];
        const answer = Array.isArray(entry) ? (entry.length > 1 ? entry.shift() : entry[0]) : entry;
        if (answer === undefined) return Promise.reject('command ' + name + ' not found');
        if (answer.hold) return new Promise((done) => (window.__held[name] = (a) => done(settle(a))));
        return settle(answer);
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

export interface BuiltPage {
  page: Page;
  /** Uncaught errors of the page. */
  errors: string[];
  calls(name?: string): Promise<RecordedCall[]>;
  violations(): Promise<string[]>;
}

export interface OpenOptions {
  shell?: StandInShell;
  viewport?: { width: number; height: number };
  colorScheme?: 'light' | 'dark';
  /**
   * The web view's local storage when the page first loads (a reload keeps
   * what the page stored). By default the welcome dialog has been dealt with,
   * so that it does not sit over the frame.
   */
  storage?: Record<string, string>;
  /** Scripts run before the page's own, after the stand-in shell. */
  initScripts?: string[];
}

export const ONBOARDED: Readonly<Record<string, string>> = Object.freeze({ 'factory-onboarding': 'done' });

export interface Browser {
  baseUrl: string;
  open(options?: OpenOptions): Promise<BuiltPage>;
  close(): Promise<void>;
}

export async function startBrowser(): Promise<Browser> {
  if (!statSync(join(distDir, 'index.html'), { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`no built page in ${distDir}: run "npm run build" first`);
  }
  mkdirSync(artifactsDir, { recursive: true });
  const server = await serveDist();
  const baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const pages: Page[] = [];
  return {
    baseUrl,
    async open(options = {}) {
      // A context of its own: storage starts empty for every page.
      const context = await browser.newContext({ viewport: options.viewport ?? { width: 1100, height: 700 } });
      const page = await context.newPage();
      pages.push(page);
      const errors: string[] = [];
      page.on('pageerror', (error) => errors.push(String(error)));
      if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
      await page.addInitScript(RECORD_VIOLATIONS);
      await page.addInitScript(
        ([stored, marker]) => {
          if (sessionStorage.getItem(marker) !== null) return;
          sessionStorage.setItem(marker, '1');
          for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
        },
        [options.storage ?? ONBOARDED, 'vx40b-test-storage-set'] as const,
      );
      if (options.shell) await page.addInitScript(standInShellScript(options.shell));
      for (const script of options.initScripts ?? []) await page.addInitScript(script);
      await page.goto(baseUrl);
      return {
        page,
        errors,
        calls: (name) =>
          page.evaluate(
            (n) => (window as unknown as { __calls: RecordedCall[] }).__calls.filter((c) => n === undefined || c.name === n),
            name,
          ),
        violations: () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations),
      };
    },
    async close() {
      for (const page of pages) await page.context().close().catch(() => {});
      await browser.close();
      await new Promise((done) => server.close(done));
    },
  };
}

export interface TestBrowser {
  /** Opens the built page in a context of its own (see Browser.open). */
  open(options?: OpenOptions): Promise<BuiltPage>;
}

/**
 * The browser of one test file: started before its first case and closed
 * after its last. Unless told otherwise, every page a case opened and left
 * open is checked after the case: no policy violation, no uncaught error.
 */
export function testBrowser({ checkPages = true }: { checkPages?: boolean } = {}): TestBrowser {
  let browser: Browser | undefined;
  const opened: BuiltPage[] = [];
  beforeAll(async () => {
    browser = await startBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  if (checkPages) {
    afterEach(async () => {
      for (const built of opened.splice(0)) {
        if (built.page.isClosed()) continue;
        expect(await built.violations()).toEqual([]);
        expect(built.errors).toEqual([]);
      }
    });
  }
  return {
    async open(options) {
      if (browser === undefined) throw new Error('the browser has not started');
      const built = await browser.open(options);
      opened.push(built);
      return built;
    },
  };
}
