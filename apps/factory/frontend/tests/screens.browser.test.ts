// The Test and Project tabs of the built page in Debian's chromium, with the
// demo device and the sample project: the membrane canvas's pointer rules, a
// PASS, every demo fault with its failure text, an operator skip, a keypad
// time-out with its countdown, ending a series and exporting it, and
// screenshots of both tabs in both themes. Served the way the window serves it
// (same content-security policy), with a stand-in for the shell that answers
// the file dialogs and file commands and records what the page writes.

import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { sampleProject } from '../src/demo/sampleProject';
import { serializeProject } from '../src/project/projectFile';
import { chooseMenuItem, clickAt, uncoveredAt } from './support/actions';
import { ONBOARDED, artifactsDir, testBrowser } from './support/builtPage';

const PROJECT_PATH = '/srv/line-3/keypads/demo-4x3.json';
const LIVE_PATH = '/srv/line-3/results/live.csv';
const EXPORT_PATH = '/srv/line-3/results/export.csv';

// The shell's bridge as far as these screens use it: the project file to open,
// the paths the save dialogs answer, and every text the page writes.
function standInShell(projectText: string): string {
  return `(() => {
    window.__calls = [];
    const files = { ${JSON.stringify(PROJECT_PATH)}: ${JSON.stringify(projectText)} };
    const answers = {
      get_connection: () => null,
      list_ports: () => [],
      firmware_info: () => ({ bundled: { major: 1, minor: 2, patch: 0 }, update_available: false, can_self_update: false }),
      'plugin:log|log': () => null,
      'plugin:dialog|open': () => ${JSON.stringify(PROJECT_PATH)},
      'plugin:dialog|save': (args) => args.title === 'Live CSV log for this series' ? ${JSON.stringify(LIVE_PATH)} : ${JSON.stringify(EXPORT_PATH)},
      read_text_file: (args) => files[args.path] ?? Promise.reject('cannot read ' + args.path),
      append_text_file: () => null,
      save_text_file: () => null,
    };
    window.__VX40B_SHELL__ = Object.freeze({
      inShell: true,
      version: '0.1.7',
      invoke(name, args = {}) {
        window.__calls.push({ name, args });
        const answer = answers[name];
        if (answer === undefined) return Promise.reject('command ' + name + ' not found');
        try { return Promise.resolve(answer(args)); } catch (e) { return Promise.reject(e); }
      },
      listen() { return Promise.resolve(() => {}); },
    });
  })();`;
}

// Every case ends without a policy violation or an uncaught error.
const browser = testBrowser();
let page: Page;

async function openPage(inShell: boolean, size = { width: 1100, height: 700 }): Promise<Page> {
  const initScripts = inShell ? [standInShell(serializeProject(sampleProject(new Date('2026-12-14T08:00:00.000Z'))))] : [];
  ({ page } = await browser.open({ viewport: size, storage: { ...ONBOARDED, 'theme-mode': 'light' }, initScripts }));
  // A step that cannot happen fails with its reason instead of waiting out the test.
  page.setDefaultTimeout(20_000);
  await page.locator('[data-tour="status-bar"]').waitFor();
  return page;
}

const notification = () => page.getByTestId('notification');
const testId = (id: string) => page.getByTestId(id);
const button = (name: string) => page.getByRole('button', { name, exact: true });
const demo = () => page.getByTestId('demo-panel');
const menu = (name: string, item: string) => chooseMenuItem(page, name, item);
const tab = (name: string) => page.getByRole('tab', { name, exact: true }).click();
const written = (name: 'append_text_file' | 'save_text_file') =>
  page.evaluate(
    (n) =>
      (window as unknown as { __calls: Array<{ name: string; args: { path: string; contents: string } }> }).__calls
        .filter((c) => c.name === n)
        .map((c) => c.args),
    name,
  );
const stat = async (name: string) => (await testId(`stat-${name}`).getByTestId('stat-value').innerText()).trim();

/** Opens the sample project through the file dialog, connects the demo device and shows the Test tab. */
async function sampleOnDemo(): Promise<void> {
  await openPage(true);
  await menu('File', 'Open project…');
  await expect.poll(() => notification().innerText()).toBe(`Opened ${PROJECT_PATH}`);
  await menu('Help', 'Demo mode (no hardware)');
  await demo().waitFor();
  await expect.poll(() => demo().getByRole('button', { name: 'K#', exact: true }).count()).toBe(1);
  await tab('Test');
}

const phase = () => testId('phase-text').innerText();
const KEYS = ['K1', 'K2', 'K3', 'K4', 'K5', 'K6', 'K7', 'K8', 'K9', 'K*', 'K0', 'K#'];

async function insertAndWaitForKeys(): Promise<void> {
  await demo().getByRole('button', { name: 'Insert keypad' }).click();
  await expect.poll(phase).toBe('Press every key');
}

async function pressKeys(keys: readonly string[]): Promise<void> {
  for (const key of keys) await demo().getByRole('button', { name: key, exact: true }).click();
}

async function removeKeypad(): Promise<void> {
  await demo().getByRole('button', { name: 'Remove', exact: true }).click();
  await expect.poll(phase).toBe('Insert the next keypad');
}

const lastVerdict = async () => ({
  verdict: await testId('verdict').innerText(),
  failures: (await testId('verdict-failures').count()) > 0 ? await testId('verdict-failures').innerText() : '',
});

describe('the membrane canvas on the Project tab', () => {
  const markerAt = (name: string) => page.locator(`[data-testid="canvas-panel"] [aria-label="${name}"]`);
  const caption = () => testId('project-caption').innerText();

  async function centre(name: string) {
    const box = await markerAt(name).boundingBox();
    if (box === null) throw new Error(`${name} is not drawn`);
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }

  it('selects on a press under 3 px, drags from an add mode, and clamps a margin click to the edge', async () => {
    await openPage(true);
    await menu('File', 'Open project…');
    await expect.poll(caption).toBe(`Demo keypad 4x3 — ${PROJECT_PATH}`);

    // The picture is fitted once it has loaded and the panels have their size:
    // aim only once the marker stands still.
    let k5 = await centre('K5');
    await expect
      .poll(async () => {
        const before = k5;
        await page.waitForTimeout(150);
        k5 = await centre('K5');
        return before.x === k5.x && before.y === k5.y;
      })
      .toBe(true);
    // A press that moves 2 px only selects: the editor shows it, the project stays unchanged.
    await uncoveredAt(markerAt('K5'), k5.x, k5.y);
    await page.mouse.move(k5.x, k5.y);
    await page.mouse.down();
    await page.mouse.move(k5.x + 2, k5.y, { steps: 2 });
    await page.mouse.up();
    await expect.poll(() => page.getByLabel('Key name').inputValue()).toBe('K5');
    expect(await caption()).toBe(`Demo keypad 4x3 — ${PROJECT_PATH}`);
    expect(await centre('K5')).toEqual(k5);

    // In "Add key" a press on a marker drags it and adds nothing.
    await page.getByRole('button', { name: 'Add key' }).click();
    const markers = () => page.locator('[data-testid="canvas-panel"] [data-marker-id]').count();
    expect(await markers()).toBe(14);
    await uncoveredAt(markerAt('K5'), k5.x, k5.y);
    await page.mouse.move(k5.x, k5.y);
    await page.mouse.down();
    await page.mouse.move(k5.x + 30, k5.y + 20, { steps: 6 });
    await page.mouse.up();
    expect(await markers()).toBe(14);
    const moved = await centre('K5');
    expect(Math.abs(moved.x - (k5.x + 30))).toBeLessThan(1.5);
    expect(Math.abs(moved.y - (k5.y + 20))).toBeLessThan(1.5);
    await expect.poll(caption).toBe(`• Demo keypad 4x3 — ${PROJECT_PATH}`);

    // A click in the margin beside the picture places the new key on the nearest edge.
    const canvasBox = (await testId('canvas-panel').getByTestId('membrane-canvas').boundingBox())!;
    const picture = (await testId('canvas-panel').locator('img').boundingBox())!;
    const sideMargin = picture.x - canvasBox.x > 4;
    const click = sideMargin
      ? { x: canvasBox.x + 2, y: picture.y + picture.height / 2 }
      : { x: picture.x + picture.width / 2, y: canvasBox.y + 2 };
    await clickAt(page, testId('canvas-panel').getByTestId('membrane-canvas'), click.x, click.y);
    expect(await markers()).toBe(15);
    const added = page.locator('[data-testid="canvas-panel"] [data-marker-id]').last();
    expect(await added.getAttribute('aria-label')).toBe('B1');
    const at = await centre('B1');
    if (sideMargin) expect(Math.abs(at.x - picture.x)).toBeLessThan(1);
    else expect(Math.abs(at.y - picture.y)).toBeLessThan(1);
    expect(await page.getByLabel('Key name').inputValue()).toBe('B1');
  });
});

describe('a series on the demo device', () => {
  it('takes a scanned serial with its Enter at the start and after each verdict, and presses nothing with it', async () => {
    await sampleOnDemo();
    await button('Start series').click();
    await expect.poll(phase).toBe('Insert the next keypad');
    const serial = page.getByLabel('Serial of this keypad (optional)');
    // The scanner types into whatever has the focus, then presses Enter.
    await page.keyboard.type('SN-100');
    await page.keyboard.press('Enter');
    expect(await serial.inputValue()).toBe('SN-100');
    expect(await phase()).toBe('Insert the next keypad');
    await insertAndWaitForKeys();
    await pressKeys(KEYS);
    await expect.poll(phase).toBe('Remove the keypad');
    expect(await testId('last-result-id').innerText()).toBe('#1 · SN-100');
    // After the verdict the next keypad's serial goes to the field too; Enter skips nothing.
    await page.keyboard.type('SN-101');
    await page.keyboard.press('Enter');
    expect(await serial.inputValue()).toBe('SN-101');
    expect(await phase()).toBe('Remove the keypad');
    await removeKeypad();
    await insertAndWaitForKeys();
    await pressKeys(KEYS);
    await expect.poll(phase).toBe('Remove the keypad');
    expect(await testId('last-result-id').innerText()).toBe('#2 · SN-101');
  });

  it('passes a good keypad: buzzer, counters, last result and row', async () => {
    await sampleOnDemo();
    await button('Start series').click();
    await expect.poll(phase).toBe('Insert the next keypad');
    await insertAndWaitForKeys();
    await pressKeys(KEYS.slice(0, 5));
    await expect.poll(() => testId('keys-seen').innerText()).toBe('5 / 12 keys');
    await page.getByLabel('Serial of this keypad (optional)').fill('SN-001');
    await pressKeys(KEYS.slice(5));

    await expect.poll(phase).toBe('Remove the keypad');
    expect(await lastVerdict()).toEqual({ verdict: 'PASS', failures: '' });
    expect(await testId('last-result-id').innerText()).toBe('#1 · SN-001');
    expect(await demo().getByText('Beep: OK').count()).toBe(1);
    expect([await stat('tested'), await stat('pass'), await stat('fail'), await stat('yield')]).toEqual(['1', '1', '0', '100%']);
    expect(await testId('dut-counter').innerText()).toBe('keypad #2');
    expect(await page.getByLabel('Serial of this keypad (optional)').inputValue()).toBe('');
    const row = page.locator('[data-testid="results-table"] tbody tr[data-result-index="1"] td');
    expect((await row.allInnerTexts()).map((t) => t.trim())).toEqual([
      '1',
      expect.stringMatching(/^\d\d:\d\d:\d\d$/),
      'SN-001',
      'PASS',
      '',
      expect.stringMatching(/^\d+ ms$/),
    ]);
    await removeKeypad();
    await button('End series').click();
  });

  it.each([
    ['LED missing', 'LED PWR: missing 1-2 LED_A/LED_C'],
    ['Extra short', 'unexpected 24-25 SHORT/SHORT'],
    ['Stuck key', 'unexpected 3-7 SHORT/SHORT'],
  ])('fails a keypad with the fault "%s": %s', async (fault, text) => {
    await sampleOnDemo();
    await demo().getByLabel(fault).check();
    await button('Start series').click();
    await demo().getByRole('button', { name: 'Insert keypad' }).click();
    await expect.poll(phase).toBe('Remove the keypad');
    expect(await lastVerdict()).toEqual({ verdict: 'FAIL', failures: text });
    expect(await demo().getByText('Beep: ERROR').count()).toBe(1);
    expect(await stat('fail')).toBe('1');
    await button('End series').click();
  });

  it('fails a keypad at once on an unknown key, listing the keys not pressed', async () => {
    await sampleOnDemo();
    await button('Start series').click();
    await insertAndWaitForKeys();
    await pressKeys(['K1']);
    await demo().getByRole('button', { name: 'Press an unknown key' }).click();
    await expect.poll(phase).toBe('Remove the keypad');
    expect(await lastVerdict()).toEqual({
      verdict: 'FAIL',
      failures: `unexpected key 10-11; ${KEYS.slice(1).map((k) => `key ${k}: not pressed`).join('; ')}`,
    });
    await button('End series').click();
  });

  it('"Next keypad" during the key scan fails the keys not pressed; it waits while detecting', async () => {
    await sampleOnDemo();
    await button('Start series').click();
    await expect.poll(phase).toBe('Insert the next keypad');
    expect(await button('Next keypad').isDisabled()).toBe(true);
    expect(await button('Skip detection').isDisabled()).toBe(false);
    await insertAndWaitForKeys();
    expect(await button('Skip detection').isDisabled()).toBe(true);
    await pressKeys(['K1', 'K2']);
    await expect.poll(() => testId('keys-seen').innerText()).toBe('2 / 12 keys');
    await button('Next keypad').click();
    await expect.poll(phase).toBe('Remove the keypad');
    expect(await lastVerdict()).toEqual({
      verdict: 'FAIL',
      failures: KEYS.slice(2).map((k) => `key ${k}: not pressed`).join('; '),
    });
    expect(await button('Next keypad').isDisabled()).toBe(true);
    await button('End series').click();
  });

  it('times a keypad out, counting down to the verdict', async () => {
    await sampleOnDemo();
    await tab('Settings');
    await page.getByRole('spinbutton', { name: 'Keypad timeout (s)' }).fill('3');
    await tab('Test');
    await button('Start series').click();
    await insertAndWaitForKeys();
    const seconds = async () => /· (\d+)s$/.exec(await testId('dut-counter').innerText())?.[1];
    const seen = new Set<string>();
    await expect
      .poll(async () => {
        const s = await seconds();
        if (s !== undefined) seen.add(s);
        return phase();
      }, { interval: 100, timeout: 15_000 })
      .toBe('Remove the keypad');
    // The counter went down through the seconds and disappeared at the verdict.
    expect(seen.has('3') || seen.has('2')).toBe(true);
    expect(seen.has('1')).toBe(true);
    expect(await seconds()).toBeUndefined();
    expect(await lastVerdict()).toEqual({
      verdict: 'FAIL',
      failures: `timeout after 3 s; ${KEYS.map((k) => `key ${k}: not pressed`).join('; ')}`,
    });
    await button('End series').click();
  });

  it('keeps counters and table after "End series", and exports the text the live log wrote', async () => {
    await sampleOnDemo();
    await button('Start with live CSV…').click();
    await expect.poll(phase).toBe('Insert the next keypad');
    await insertAndWaitForKeys();
    await pressKeys(KEYS);
    await expect.poll(phase).toBe('Remove the keypad');
    await removeKeypad();
    await demo().getByLabel('Extra short').check();
    await demo().getByRole('button', { name: 'Insert keypad' }).click();
    await expect.poll(() => stat('tested')).toBe('2');
    await button('End series').click();

    expect(await page.getByText('STOPPED').count()).toBe(1);
    expect([await stat('tested'), await stat('pass'), await stat('fail'), await stat('yield')]).toEqual(['2', '1', '1', '50%']);
    expect(await page.locator('[data-testid="results-table"] tbody tr[data-result-index]').count()).toBe(2);
    expect(await lastVerdict()).toEqual({ verdict: 'FAIL', failures: 'unexpected 24-25 SHORT/SHORT' });

    // The header block and both rows went to the live log, in order, before the export.
    await expect.poll(async () => (await written('append_text_file')).length).toBe(3);
    const live = await written('append_text_file');
    expect(new Set(live.map((a) => a.path))).toEqual(new Set([LIVE_PATH]));
    const liveText = live.map((a) => a.contents).join('');
    expect(liveText).toMatch(/^Project;Demo keypad 4x3\r\nClient;QUORVANE\r\nOperator;Demo operator\r\nLot;DEMO-LOT-1\r\nStarted;\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\nMode;DEMO\r\n\r\nIndex;Date;Time;Serial;Status;Failures;Duration ms\r\n1;[^;]+;[^;]+;;PASS;;\d+\r\n2;[^;]+;[^;]+;;FAIL;unexpected 24-25 SHORT\/SHORT;\d+\r\n$/);

    await button('Export CSV').click();
    await expect.poll(() => notification().innerText()).toBe(`Results exported to ${EXPORT_PATH}`);
    const saved = await written('save_text_file');
    expect(saved).toEqual([{ path: EXPORT_PATH, contents: liveText }]);

    // The File menu offers the same export while the series holds results.
    await menu('File', 'Export results as CSV…');
    await expect.poll(async () => (await written('save_text_file')).length).toBe(2);
  });
});

describe('the screens at the operator\'s window sizes', () => {
  const sizes = [
    { width: 1100, height: 700 },
    { width: 1400, height: 900 },
  ];

  // Nothing that shows text is cut, and the panels of a tab do not overlap.
  async function layoutProblems(tabId: string): Promise<string[]> {
    return page.evaluate((id) => {
      const problems: string[] = [];
      const root = document.querySelector(`[data-testid="${id}"]`) as HTMLElement;
      const panels = [...root.children].map((el) => el.getBoundingClientRect());
      for (let i = 0; i < panels.length; i += 1) {
        for (let j = i + 1; j < panels.length; j += 1) {
          const a = panels[i]!;
          const b = panels[j]!;
          if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) {
            problems.push(`panels ${i} and ${j} overlap`);
          }
        }
      }
      const view = root.getBoundingClientRect();
      for (const panel of panels) {
        if (panel.right > view.right + 1 || panel.bottom > view.bottom + 1) problems.push('a panel leaves the tab');
      }
      // The failures column is cut with an ellipsis by design; its tooltip holds the whole text.
      for (const el of root.querySelectorAll<HTMLElement>('button, .MuiChip-label, h6, label, .MuiTypography-subtitle2, td')) {
        if (el.offsetParent === null || el.querySelector('[data-testid="result-failures"]')) continue;
        if (el.scrollWidth > el.clientWidth + 1) problems.push(`"${el.textContent}" is cut`);
      }
      return problems;
    }, tabId);
  }

  it('shows both tabs in both themes without clipping', async () => {
    for (const size of sizes) {
      await sampleOnDemo();
      await page.setViewportSize(size);
      // A series with one result, so the Test tab shows a verdict and a row.
      await button('Start series').click();
      await demo().getByLabel('LED missing').check();
      await demo().getByRole('button', { name: 'Insert keypad' }).click();
      await expect.poll(phase).toBe('Remove the keypad');
      await button('End series').click();
      await demo().getByLabel('LED missing').uncheck();

      for (const theme of ['light', 'dark']) {
        for (const [name, id] of [
          ['Test', 'test-tab'],
          ['Project', 'project-tab'],
        ] as const) {
          await tab(name);
          if (name === 'Project') await page.getByText('PWR', { exact: true }).first().click();
          await testId(id).waitFor();
          if (size.width === 1100) expect(await layoutProblems(id)).toEqual([]);
          await page.screenshot({ path: join(artifactsDir, `${name.toLowerCase()}-tab-${theme}-${size.width}x${size.height}.png`) });
        }
        if (theme === 'light') await page.getByTestId('theme-switch').click();
      }
      await page.close();
    }
  });
});
