// The first day in a plain browser on the built page: the welcome dialog, the
// guided tour on the demo device (its overlay never in the way of a click, its
// card kept inside the window), and a key discovery with one conflict.

import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { chooseMenuItem, clickAt, closeMenu, openMenu } from './support/actions';
import { artifactsDir, testBrowser, type BuiltPage, type OpenOptions } from './support/builtPage';

// Every case ends without a policy violation or an uncaught error.
const browser = testBrowser();
let built: BuiltPage;
let page: Page;

async function open(options: OpenOptions, waitFor = '[data-tour="status-bar"]') {
  built = await browser.open(options);
  page = built.page;
  await page.locator(waitFor).first().waitFor();
}

const card = () => page.locator('[role="dialog"]').filter({ hasText: /^Step \d+ \/ 10/ });
const stepOf = async () => (await card().locator('.MuiTypography-overline').innerText()).toLowerCase();
const shownTab = () => page.locator('[role="tabpanel"]:not([hidden])').getAttribute('id');

/** The card's box lies inside the window with the 12 px margin. */
async function cardInside(): Promise<boolean> {
  const box = await card().boundingBox();
  const view = page.viewportSize();
  if (box === null || view === null) return false;
  return box.x >= 12 && box.y >= 12 && box.x + box.width <= view.width - 12 && box.y + box.height <= view.height - 12;
}

/** The veil's cut-out as drawn (mid-transition too), in window coordinates. */
const cutout = () =>
  page.getByTestId('tour-cutout').evaluate((e) => {
    const box = (e as SVGRectElement).getBBox();
    return { x: box.x, y: box.y, width: box.width, height: box.height };
  });

/** Waits until nothing moves and no notification is shown. */
async function still() {
  await expect.poll(() => page.getByTestId('notification').count()).toBe(0);
  await expect
    .poll(() => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity).length))
    .toBe(0);
}

/** The colours of a screenshot at the given points, decoded by the browser. */
function coloursAt(png: Buffer, points: [number, number][]): Promise<number[][]> {
  return page.evaluate(
    async ([data, at]) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      if (context === null) throw new Error('no 2d context');
      context.drawImage(image, 0, 0);
      return at.map(([x, y]) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)]);
    },
    [png.toString('base64'), points] as const,
  );
}

async function tapAllKeys() {
  // The keys report only once the key scan has begun.
  await expect.poll(() => page.getByText('· scanning (mech)').count()).toBe(1);
  const keys = page.locator('[data-tour="demo-keys"] button');
  const count = await keys.count();
  for (let i = 0; i < count; i += 1) await keys.nth(i).click();
}

describe('the first start', () => {
  it('welcomes, runs the tour on the demo keypad to a PASS and is not offered again', async () => {
    await open({ storage: {} }, '[role="dialog"]');
    const welcome = page.getByRole('dialog', { name: /Welcome to VX40B Factory/ });
    await welcome.waitFor();
    await page.screenshot({ path: join(artifactsDir, 'welcome-light-1100x700.png') });
    await welcome.getByRole('button', { name: 'Take the tour with the demo keypad' }).click();

    await card().waitFor();
    expect(await stepOf()).toBe('step 1 / 10');
    expect(await card().innerText()).toContain('You are connected to the demo device');
    expect(await page.getByTestId('project-caption').innerText()).toBe('Demo keypad 4x3');
    expect(await page.getByRole('dialog', { name: 'Load the sample project?' }).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('factory-onboarding'))).toBe('done');

    // Next through the project and discovery steps; each names its tab.
    const next = () => card().getByRole('button', { name: 'Next' }).click();
    await next();
    await expect.poll(shownTab).toBe('tabpanel-project');
    await next();
    await next();
    await expect.poll(shownTab).toBe('tabpanel-discovery');
    await next();
    await expect.poll(shownTab).toBe('tabpanel-test');
    expect(await stepOf()).toBe('step 5 / 10');
    expect(await card().innerText()).toContain('Click “Start series”');
    expect(await cardInside()).toBe(true);
    await page.screenshot({ path: join(artifactsDir, 'tour-start-series-light-1100x700.png') });

    // The highlighted button beneath the darkened window takes the real click.
    await page.getByRole('button', { name: 'Start series' }).click();
    await expect.poll(stepOf).toBe('step 6 / 10');
    await page.getByRole('button', { name: 'Insert keypad' }).click();
    await expect.poll(stepOf).toBe('step 7 / 10');
    await expect.poll(() => card().innerText()).toContain('(0 / 12 so far)');
    await tapAllKeys();
    await expect.poll(stepOf).toBe('step 8 / 10');
    await expect.poll(() => card().innerText()).toContain('PASS — the tester beeped OK.');
    expect(await cardInside()).toBe(true);

    // The export follows the first result.
    await page.keyboard.press('Escape');
    await expect.poll(() => card().count()).toBe(0);
    const file = await openMenu(page, 'File');
    expect(await file.getByRole('menuitem', { name: 'Export results as CSV…' }).getAttribute('aria-disabled')).toBeNull();
    await closeMenu(page);

    await page.reload();
    await page.locator('[data-tour="status-bar"]').waitFor();
    await page.waitForTimeout(300);
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  it('steps over the demo steps without the demo device, the card centred when its element is hidden', async () => {
    await open({});
    await chooseMenuItem(page, 'Help', 'Welcome tour…');
    // Taking the tour connects the demo; disconnect it afterwards to step without it.
    await page.getByRole('button', { name: 'Take the tour with the demo keypad' }).click();
    await card().waitFor();
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(() => page.getByTestId('demo-panel').count()).toBe(0);
    // On step 2 the operator moves to another tab: the canvas is hidden, the card centred over a veil.
    await card().getByRole('button', { name: 'Next' }).click();
    await expect.poll(shownTab).toBe('tabpanel-project');
    await page.getByRole('tab', { name: 'Settings' }).click();
    await expect.poll(() => page.getByTestId('tour-cutout').count()).toBe(0);
    expect(await page.getByTestId('tour-highlight').count()).toBe(0);
    expect(await page.getByTestId('tour-veil').boundingBox()).toEqual({ x: 0, y: 0, width: 1100, height: 700 });
    const box = await card().boundingBox();
    expect(box !== null && Math.abs(box.x + box.width / 2 - 550) <= 1 && Math.abs(box.y + box.height / 2 - 350) <= 1).toBe(true);
    // Step 3 names the same tab: the operator's choice stands.
    await card().getByRole('button', { name: 'Next' }).click();
    expect(await stepOf()).toBe('step 3 / 10');
    expect(await shownTab()).toBe('tabpanel-settings');
    await card().getByRole('button', { name: 'Back' }).click();
    await card().getByRole('button', { name: 'Back' }).click();

    const ids: string[] = [];
    for (let i = 0; i < 5; i += 1) {
      ids.push(await stepOf());
      await card().getByRole('button', { name: /^(Next|Finish)$/ }).click();
    }
    expect(ids).toEqual(['step 1 / 10', 'step 2 / 10', 'step 3 / 10', 'step 4 / 10', 'step 8 / 10']);
    expect(await stepOf()).toBe('step 10 / 10');
    expect(await card().getByRole('button', { name: 'Finish' }).count()).toBe(1);
    await card().getByRole('button', { name: 'Back' }).click();
    expect(await stepOf()).toBe('step 8 / 10');

    // The highlight follows the results as the window changes size, and
    // leaves no style behind for the places it took: the page keeps every
    // class it ever made, so the style sheets must keep the rules they had.
    const results = page.locator('[data-tour="results"]');
    const highlightAroundResults = async () => {
      const [target, box] = await Promise.all([results.boundingBox(), page.getByTestId('tour-highlight').boundingBox()]);
      if (target === null || box === null) return false;
      const around = { x: target.x - 6, y: target.y - 6, width: target.width + 12, height: target.height + 12 };
      return JSON.stringify(box) === JSON.stringify(around);
    };
    const styleRules = () => page.evaluate(() => [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0));
    // The pointer rests on the Test tab, which keeps its place and opens no tooltip as the layout moves.
    await page.getByRole('tab', { name: 'Test', exact: true }).hover();
    await expect.poll(highlightAroundResults).toBe(true);
    const rules = await styleRules();
    for (const width of [1000, 1040, 1070, 1100]) {
      await page.setViewportSize({ width, height: 700 });
      await expect.poll(highlightAroundResults).toBe(true);
    }
    expect(await styleRules()).toBe(rules);

    // The File menu step: the veil covers the window, cut open where the box
    // stands round the File button, and neither takes the pointer.
    await card().getByRole('button', { name: 'Next' }).click();
    const file = await page.locator('[data-tour="file-menu"]').boundingBox();
    if (file === null) throw new Error('the File button is not laid out');
    const around = { x: file.x - 6, y: file.y - 6, width: file.width + 12, height: file.height + 12 };
    await expect.poll(() => page.getByTestId('tour-highlight').boundingBox()).toEqual(around);
    await expect.poll(cutout).toEqual(around);
    expect(await page.getByTestId('tour-veil').boundingBox()).toEqual({ x: 0, y: 0, width: 1100, height: 700 });
    expect(await page.getByTestId('tour-highlight').evaluate((e) => getComputedStyle(e).pointerEvents)).toBe('none');
    expect(await page.getByTestId('tour-veil').evaluate((e) => getComputedStyle(e).pointerEvents)).toBe('none');
    const hits = await page.evaluate(
      (points) =>
        points.map(([x, y]) => {
          const hit = document.elementFromPoint(x, y);
          if (hit === null) return 'nothing';
          if (hit.closest('[data-testid^="tour-"]') !== null) return 'tour';
          return hit.closest('[data-tour="file-menu"]') !== null ? 'file' : 'page';
        }),
      [[file.x + file.width / 2, file.y + file.height / 2], [1, 698], [1098, 1], [1098, 698]] as [number, number][],
    );
    expect(hits).toEqual(['file', 'page', 'page', 'page']);
    expect(await cardInside()).toBe(true);

    // Away from the highlight, the window is dimmed alike everywhere: half
    // its brightness in the four corners as in the middle.
    await still();
    const touring = await page.screenshot({ path: join(artifactsDir, 'tour-file-menu-light-1100x700.png') });
    await card().getByRole('button', { name: 'Finish' }).click();
    await expect.poll(() => card().count()).toBe(0);
    await expect.poll(() => page.getByTestId('tour-veil').count()).toBe(0);
    await still();
    const plain = await page.screenshot();
    const points: [number, number][] = [[2, 697], [1097, 2], [1097, 697], [550, 350], [2, 350]];
    const dimmed = await coloursAt(touring, points);
    const undimmed = await coloursAt(plain, points);
    const notHalved = dimmed.flatMap((colour, i) =>
      colour.filter((value, c) => Math.abs(value - (undimmed[i]?.[c] ?? 0) / 2) > 2).map(() => `${points[i]}: ${colour} over ${undimmed[i]}`),
    );
    expect(notHalved).toEqual([]);
  });
});

describe('key discovery on the demo device', () => {
  it('asks before it moves a contact, and the dialog leaves only through its buttons', async () => {
    await open({});
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByRole('button', { name: 'Load sample' }).click();
    await page.getByRole('tab', { name: 'Discovery' }).click();
    await page.getByRole('button', { name: 'Insert keypad' }).click();
    await page.getByRole('button', { name: 'Start discovery' }).click();
    await expect.poll(() => page.getByTestId('discovery-prompt').innerText()).toBe('Press key “K1” on the keypad');
    expect(await page.getByTestId('discovery-progress').innerText()).toBe('1 / 12');
    // A scan request reaches the demo a moment after the prompt.
    await expect.poll(() => page.getByText('· scanning (mech)').count()).toBe(1);

    await page.locator('[data-tour="demo-keys"] button').nth(1).click();
    const conflict = page.getByRole('dialog', { name: 'Key already mapped' });
    await conflict.waitFor();
    expect(await conflict.innerText()).toContain('Contact 3-8 is already assigned to “K2”. Move it to “K1”?');
    await page.screenshot({ path: join(artifactsDir, 'discovery-conflict-light-1100x700.png') });
    await page.keyboard.press('Escape');
    // A press beside the dialog, once the dialog's own backdrop takes it.
    await clickAt(page, page.locator('.MuiDialog-root').last(), 20, 680);
    await page.waitForTimeout(300);
    expect(await conflict.isVisible()).toBe(true);
    await conflict.getByRole('button', { name: 'Move it here' }).click();
    await expect.poll(() => page.getByTestId('discovery-prompt').innerText()).toBe('Press key “K2” on the keypad');
    expect(await page.locator('[data-key-row="key-2"] .MuiChip-label').innerText()).toBe('unmapped');
    expect(await page.getByTestId('project-caption').innerText()).toBe('• Demo keypad 4x3');

    // A series cannot start meanwhile.
    await page.getByRole('tab', { name: 'Test' }).click();
    expect(await page.getByRole('button', { name: 'Start series' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Start series' }).locator('..').hover();
    await expect.poll(() => page.getByRole('tooltip').innerText()).toBe('Finish the running key discovery first');

    await page.getByRole('tab', { name: 'Discovery' }).click();
    await page.getByRole('button', { name: 'Finish' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Run again' }).count()).toBe(1);
    await page.screenshot({ path: join(artifactsDir, 'discovery-done-light-1100x700.png') });
  });
});
