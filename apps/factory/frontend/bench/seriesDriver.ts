// Drives a series of the built page in Debian's chromium, as the page's
// benchmarks need it: on the demo device from inside the page, or on a
// tester through the stand-in for the shell's bridge (the tester's events as
// the window hands them over, the device calls and the live CSV's appends as
// native calls), every keypad passing.

import type { Page } from 'playwright-core';
import type { DutResult } from '../src/checks/keypadChecks';
import { defaultDemoKeypad } from '../src/demo/demoKeypad';
import { sampleProject } from '../src/demo/sampleProject';
import { serializeProject } from '../src/project/projectFile';
import type { StandInAnswer } from '../tests/support/builtPage';

export type SeriesSource = 'demo' | 'shell';

export const INFO = { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: '0001A2' };
const ok: StandInAnswer = { resolve: null };
/** The shell's answers for a series on a tester with the sample project and a live CSV. */
export const SHELL_ANSWERS: Record<string, StandInAnswer> = {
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
export function demoResult(index: number): DutResult {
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

/**
 * Opens the project the stand-in bridge's dialog picks (its caption once
 * open), tells the page that the tester is connected and goes to the Test tab.
 */
export async function openProjectConnected(page: Page, caption: string): Promise<void> {
  await page.getByRole('button', { name: 'File', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Open project…' }).click();
  await page.getByTestId('project-caption').getByText(caption).waitFor();
  await page.evaluate((info) => {
    (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('connection-state', { state: 'connected', info });
  }, INFO);
  await page.getByRole('tab', { name: 'Test', exact: true }).click();
}

/** Opens the sample project, the tester connected, and starts a series with a live CSV on the Test tab. */
export async function startShellSeries(page: Page): Promise<void> {
  await page.locator('[data-tour="status-bar"]').waitFor();
  await openProjectConnected(page, 'Demo keypad 4x3 — /bench/sample.json');
  await page.getByRole('button', { name: 'Start with live CSV…', exact: true }).click();
  await page.getByTestId('phase-text').getByText('Insert the next keypad').waitFor();
}

/**
 * Tests `count` keypads with the tester's events as the bridge delivers them,
 * each step in a task of its own as the window's batches come; every keypad
 * passes. The stand-in's record of the calls is emptied as it goes.
 */
export function runShellKeypads(page: Page, count: number): Promise<void> {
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
export async function startDemoSeries(page: Page): Promise<void> {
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
export function runDemoKeypads(page: Page, count: number): Promise<void> {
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

export async function tested(page: Page): Promise<number> {
  return Number((await page.getByTestId('stat-tested').getByTestId('stat-value').innerText()).trim());
}

/** Starts a series from `source` on the page just opened. */
export function startSeries(page: Page, source: SeriesSource): Promise<void> {
  return source === 'shell' ? startShellSeries(page) : startDemoSeries(page);
}

/** Tests `count` more keypads of the series from `source`. */
export function runKeypads(page: Page, source: SeriesSource, count: number): Promise<void> {
  return source === 'shell' ? runShellKeypads(page, count) : runDemoKeypads(page, count);
}
