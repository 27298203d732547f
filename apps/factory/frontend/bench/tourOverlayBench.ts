// What the tour's overlay costs while it re-measures its element every 300 ms:
// frames per second of a scripted scroll of the results table (a series of
// 400 keypads) with the tour on its "verdict" step, against the same page
// without the tour, in one run of the built page in Debian's chromium.

import type { Page } from 'playwright-core';
import { startBrowser, type StandInAnswer } from '../tests/support/builtPage';
import { INFO, openProjectConnected } from './seriesDriver';

const KEYPADS = 400;
const SCROLL_MS = 3000;
const ROUNDS = 3;

const LED = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };
const PROJECT = JSON.stringify({
  schemaVersion: 1,
  meta: { name: 'Bench', client: '', operator: '', lot: '', notes: '', createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z' },
  config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 0, detectAutoSkipMs: 2000 },
  image: null,
  markers: [],
  reference: { static: [LED] },
});
const FIRMWARE = { bundled: INFO.firmware, current: INFO.firmware, update_available: false, can_self_update: false };

const ok: StandInAnswer = { resolve: null };
const ANSWERS: Record<string, StandInAnswer> = {
  get_connection: ok,
  list_ports: { resolve: [] },
  'plugin:log|log': ok,
  'plugin:dialog|open': { resolve: '/bench/k.json' },
  read_text_file: { resolve: PROJECT },
  connect: { resolve: INFO },
  firmware_info: { resolve: FIRMWARE },
  idle: ok,
  set_config: ok,
  detect_insert: ok,
  detect_remove: ok,
  mes_static: ok,
  buz_ok: ok,
  buz_err: ok,
};

async function fillSeries(page: Page) {
  await openProjectConnected(page, 'Bench — /bench/k.json');
  await page.getByRole('button', { name: 'Start series' }).click();
  await page.getByText('RUNNING', { exact: true }).waitFor();
  await page.evaluate(
    ([count, led]) => {
      const emit = (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit;
      for (let i = 0; i < (count as number); i += 1) {
        emit('device-event', { kind: 'insert' });
        emit('device-event', { kind: 'static_measure', payload: { pairs: [led] } });
        emit('device-event', { kind: 'remove' });
      }
    },
    [KEYPADS, LED] as const,
  );
  await page.getByRole('button', { name: 'End series' }).click();
  await page.getByText('STOPPED', { exact: true }).waitFor();
}

/** Scrolls the results table down and up for a while; returns frames per second. */
function scrollFps(page: Page): Promise<number> {
  return page.evaluate(async (ms) => {
    const panel = document.querySelector('[data-testid="results-panel"]');
    const scroller = [...(panel?.querySelectorAll<HTMLElement>('*') ?? [])].find(
      (e) => e.scrollHeight > e.clientHeight + 10 && getComputedStyle(e).overflowY !== 'visible',
    );
    if (scroller === undefined) throw new Error('the results table does not scroll');
    return new Promise<number>((done) => {
      let frames = 0;
      let direction = 1;
      const start = performance.now();
      const step = (now: number) => {
        frames += 1;
        scroller.scrollTop += direction * 40;
        if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) direction = -1;
        if (scroller.scrollTop <= 0) direction = 1;
        if (now - start < ms) requestAnimationFrame(step);
        else done((frames * 1000) / (now - start));
      };
      requestAnimationFrame(step);
    });
  }, SCROLL_MS);
}

async function startTourAtVerdict(page: Page) {
  await page.getByRole('button', { name: 'Help', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Welcome tour…' }).click();
  await page.getByRole('button', { name: 'Take the tour with the demo keypad' }).click();
  const card = page.locator('[role="dialog"]').filter({ hasText: /^Step \d+ \/ 10/ });
  await card.getByText('Step 1 / 10').waitFor();
  // "Press every key" passes by itself: the series already holds results.
  while ((await card.locator('.MuiTypography-overline').innerText()).toLowerCase() !== 'step 8 / 10') {
    await card.getByRole('button', { name: 'Next' }).click();
  }
  await page.getByTestId('tour-highlight').waitFor();
}

async function endTour(page: Page) {
  await page.keyboard.press('Escape');
  await page.getByTestId('tour-highlight').waitFor({ state: 'detached' });
  // The demo device the tour connected stays; the results table is the same.
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;

async function main() {
  const browser = await startBrowser();
  try {
    const built = await browser.open({ shell: { answers: ANSWERS }, viewport: { width: 1100, height: 700 } });
    const { page } = built;
    await page.locator('[data-tour="status-bar"]').waitFor();
    await fillSeries(page);
    await scrollFps(page); // warm-up
    const plain: number[] = [];
    const tour: number[] = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      plain.push(await scrollFps(page));
      await startTourAtVerdict(page);
      tour.push(await scrollFps(page));
      await endTour(page);
    }
    const violations = await built.violations();
    if (violations.length > 0 || built.errors.length > 0) throw new Error(`page faults: ${JSON.stringify([violations, built.errors])}`);
    const p = median(plain);
    const t = median(tour);
    console.log(`\nScrolling the results table of ${KEYPADS} keypads (${ROUNDS} rounds of ${SCROLL_MS} ms, median):`);
    console.log(`  ${'without the tour'.padEnd(48)} ${p.toFixed(1).padStart(8)} frames/s`);
    console.log(`  ${'tour on the verdict step (re-measuring)'.padEnd(48)} ${t.toFixed(1).padStart(8)} frames/s`);
    console.log('\nRatios (against the baseline of the same run):');
    console.log(`  ${'frames/s with the tour'.padEnd(40)} / ${'frames/s without the tour'.padEnd(40)} = ${(t / p).toFixed(2)}`);
  } finally {
    await browser.close();
  }
}

await main();
