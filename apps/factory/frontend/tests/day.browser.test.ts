// An operator's first day in a plain browser on the built page, as one
// scenario on the demo device: the welcome dialog and the tour, a new
// project, markers, the static reference scan, key discovery with one
// conflict, a series of keypads with faults, the firmware check and quitting
// with unsaved changes. A plain browser has no files: every step that would
// read or write one shows the operator its refusal instead.

import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { artifactsDir, testBrowser, type BuiltPage } from './support/builtPage';
import { chooseMenuItem, clickAt } from './support/actions';

const browser = testBrowser();
let built: BuiltPage;
let page: Page;

const button = (name: string) => page.getByRole('button', { name, exact: true });
const testId = (id: string) => page.getByTestId(id);
const demo = () => testId('demo-panel');
const card = () => page.locator('[role="dialog"]').filter({ hasText: /^Step \d+ \/ 10/ });
const caption = () => testId('project-caption').innerText();
const phase = () => testId('phase-text').innerText();
const stat = async (name: string) => (await testId(`stat-${name}`).getByTestId('stat-value').innerText()).trim();
const tab = (name: string) => page.getByRole('tab', { name, exact: true }).click();
const prompt = () => testId('discovery-prompt').innerText();

const menu = (name: 'File' | 'Help', item: string) => chooseMenuItem(page, name, item);

/** The notification shows `text`; it is closed again so the next one stands alone. */
async function notified(text: string) {
  await expect.poll(() => testId('notification').innerText()).toBe(text);
  await testId('notification').getByRole('button', { name: 'Close' }).click();
  await expect.poll(() => testId('notification').count()).toBe(0);
}

const shot = (name: string) => page.screenshot({ path: join(artifactsDir, `day-browser-${name}.png`) });

/** Clicks the canvas of the Project tab at fractions of its picture. */
async function clickPicture(fx: number, fy: number) {
  const picture = await testId('canvas-panel').locator('img').boundingBox();
  if (picture === null) throw new Error('the picture is not drawn');
  await clickAt(page, testId('canvas-panel'), picture.x + picture.width * fx, picture.y + picture.height * fy);
}

const demoKey = (label: string) => demo().locator('[data-tour="demo-keys"] button').filter({ hasText: new RegExp(`^${label.replace('*', '\\*')}$`) });

describe('an operator\'s day in a plain browser', () => {
  it('goes from the first start to quitting, each file step refused with its warning', async () => {
    built = await browser.open({ storage: {} });
    page = built.page;
    page.setDefaultTimeout(20_000);

    // First start: the welcome dialog, then the tour on the demo keypad.
    const welcome = page.getByRole('dialog', { name: /Welcome to VX40B Factory/ });
    await welcome.waitFor();
    await welcome.getByRole('button', { name: 'Take the tour with the demo keypad' }).click();
    await card().waitFor();
    expect(await card().innerText()).toContain('You are connected to the demo device');
    await card().getByRole('button', { name: 'Next' }).click();
    await expect.poll(() => card().innerText()).toMatch(/^step 2 \/ 10/i);
    await page.keyboard.press('Escape');
    await expect.poll(() => card().count()).toBe(0);
    expect(await demo().count()).toBe(1);

    // A new project. Its picture would come from a file: refused here.
    await menu('File', 'New project');
    await expect.poll(caption).toBe('Untitled project');
    await tab('Project');
    await testId('canvas-placeholder').getByRole('button', { name: 'Load image…' }).click();
    await notified('Loading images is only available in the desktop app');
    await menu('File', 'Open project…');
    await notified('Opening files is only available in the desktop app');

    // The sample project's picture stands in for one of the operator's own:
    // the tour brings it along.
    await menu('Help', 'Welcome tour…');
    await welcome.getByRole('button', { name: 'Take the tour with the demo keypad' }).click();
    await card().waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => card().count()).toBe(0);
    await expect.poll(caption).toBe('Demo keypad 4x3');
    await tab('Project');

    // A key and an LED marker of this keypad's own.
    await page.getByRole('button', { name: 'Add key' }).click();
    await clickPicture(0.1, 0.92);
    await expect.poll(() => page.getByLabel('Key name').inputValue()).toBe('B1');
    await page.getByRole('button', { name: 'Add LED' }).click();
    await clickPicture(0.9, 0.08);
    await expect.poll(() => testId('led-mapper').locator('h6').innerText()).toBe('Map LED “L1”');
    await expect.poll(caption).toBe('• Demo keypad 4x3');

    // The static reference from a good keypad, then the new LED's pair.
    await demo().getByRole('button', { name: 'Insert keypad' }).click();
    await button('Scan static reference').click();
    await expect.poll(() => button('Scan static reference').isEnabled()).toBe(true);
    await expect.poll(() => testId('static-summary').innerText()).toMatch(/^\d+ pair\(s\) — LEDs and shorts of a good keypad\.$/);
    const pairs = testId('led-pairs').locator('.MuiChip-root');
    expect(await pairs.count()).toBeGreaterThanOrEqual(2);
    await pairs.last().click();
    await expect.poll(() => pairs.last().evaluate((e) => e.classList.contains('MuiChip-filled'))).toBe(true);
    // The connector circles that pair's pins under the numbers its chip reads.
    const circled = testId('led-mapper').locator('g[data-pin]:has([data-selection]) text:first-of-type');
    const chosen = (await pairs.last().innerText()).split('-');
    await expect.poll(() => circled.allTextContents()).toEqual(chosen);
    await shot('project');

    // Key discovery: every key in turn; one press on a contact that another
    // key holds asks first, and the operator keeps the old mapping.
    await tab('Discovery');
    await button('Start discovery').click();
    await expect.poll(prompt).toBe('Press key “K1” on the keypad');
    expect(await testId('discovery-progress').innerText()).toBe('1 / 13');
    const sample = ['K1', 'K2', 'K3', 'K4', 'K5', 'K6', 'K7', 'K8', 'K9', 'K*', 'K0', 'K#'];
    for (const [index, key] of sample.entries()) {
      await expect.poll(prompt).toBe(`Press key “${key}” on the keypad`);
      await expect.poll(() => demo().getByText(/· scanning \(mech\)/).count()).toBe(1);
      if (index === 1) {
        await demoKey('K1').click();
        const conflict = page.getByRole('dialog', { name: 'Key already mapped' });
        await conflict.waitFor();
        expect(await conflict.innerText()).toContain('is already assigned to “K1”. Move it to “K2”?');
        await shot('discovery-conflict');
        await conflict.getByRole('button', { name: 'Keep, press another key' }).click();
        await expect.poll(() => conflict.count()).toBe(0);
        expect(await prompt()).toBe('Press key “K2” on the keypad');
      }
      await demoKey(key).click();
    }
    // B1 is wired to a contact the sample keypad does not use.
    await expect.poll(prompt).toBe('Press key “B1” on the keypad');
    await demo().getByRole('button', { name: 'Press an unknown key' }).click();
    await expect.poll(() => button('Run again').count()).toBe(1);
    expect(await page.locator('[data-key-row] .MuiChip-label').allInnerTexts()).not.toContain('unmapped');
    await demo().getByRole('button', { name: 'Remove', exact: true }).click();

    // Saving needs a file: refused, the changes stay marked.
    await menu('File', 'Save project');
    await notified('Saving files is only available in the desktop app');
    expect(await caption()).toBe('• Demo keypad 4x3');

    // The demo keypad is rewired like the project, then a series: a good
    // keypad, one with its LED missing, one with a stuck key.
    await demo().getByRole('button', { name: 'Sync' }).click();
    await expect.poll(() => demo().locator('[data-tour="demo-keys"] button').count()).toBe(13);
    await tab('Test');
    await button('Start with live CSV…').click();
    await expect.poll(phase).toBe('Insert the next keypad');
    await demo().getByRole('button', { name: 'Insert keypad' }).click();
    await expect.poll(phase).toBe('Press every key');
    for (const key of [...sample, 'B1']) await demoKey(key).click();
    await expect.poll(phase).toBe('Remove the keypad');
    expect(await testId('verdict').innerText()).toBe('PASS');
    await demo().getByRole('button', { name: 'Remove', exact: true }).click();
    for (const fault of ['LED missing', 'Stuck key']) {
      await expect.poll(phase).toBe('Insert the next keypad');
      await demo().getByLabel(fault).check();
      await demo().getByRole('button', { name: 'Insert keypad' }).click();
      await expect.poll(phase).toBe('Remove the keypad');
      expect(await testId('verdict').innerText()).toBe('FAIL');
      await demo().getByLabel(fault).uncheck();
      await demo().getByRole('button', { name: 'Remove', exact: true }).click();
    }
    expect([await stat('tested'), await stat('pass'), await stat('fail')]).toEqual(['3', '1', '2']);
    await shot('series');
    await button('End series').click();

    // The export would write a file: refused.
    await button('Export CSV').click();
    await notified('Exporting files is only available in the desktop app');

    // The firmware check of the connected (demo) device.
    await menu('Help', 'Update device firmware…');
    const firmware = page.getByRole('dialog', { name: 'Firmware update' });
    await firmware.waitFor();
    await shot('firmware');
    await firmware.getByRole('button', { name: /^(Cancel|Close)$/ }).click();
    await expect.poll(() => firmware.count()).toBe(0);

    expect(await built.violations()).toEqual([]);
    expect(built.errors).toEqual([]);

    // Quitting with unsaved changes asks first; a browser closes only the
    // tabs that a script opened, and the operator is told so.
    await menu('File', 'Quit');
    const unsaved = page.getByRole('dialog', { name: 'Unsaved changes' });
    await unsaved.waitFor();
    expect(await unsaved.innerText()).toContain('The current project has unsaved changes. Save them first?');
    await shot('unsaved-changes');
    await unsaved.getByRole('button', { name: 'Discard' }).click();
    await notified('Could not close the window: the browser keeps this tab open; close it in the browser');
    expect(built.errors).toEqual([]);
  }, 180_000);
});
