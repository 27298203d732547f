// The update and access dialogs of the built page in Debian's chromium: the
// serial-access repair, the tester firmware update with its retry, the
// application update offered at start, and the demo device's firmware.
// Served the way the window serves it (same content-security policy), with a
// stand-in for the shell whose answers the test holds and releases.

import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { chooseMenuItem, clickAt, closeMenu, openMenu } from './support/actions';
import { ONBOARDED, artifactsDir, standInShellScript, testBrowser, type BuiltPage, type StandInAnswer } from './support/builtPage';

type Answer = StandInAnswer;

// The shared stand-in: held calls, events before an answer, lists of answers.
const standInShell = (answers: Record<string, Answer | Answer[]>): string => standInShellScript({ answers });

// Web links of a plain browser open a new window: recorded instead.
const RECORD_WINDOW_OPEN = `window.__opened = [];
window.open = (url) => { window.__opened.push(String(url)); return null; };`;

const V = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const TESTER_INFO = { port: '/dev/ttyACM0', firmware: V(1, 2, 0), serial_number: '0001A2' };
const UPDATABLE = { bundled: V(1, 2, 3), current: V(1, 2, 0), update_available: true, can_self_update: true };
const CURRENT = { bundled: V(1, 2, 3), current: V(1, 2, 3), update_available: false, can_self_update: true };
const NO_TESTER = { bundled: V(1, 2, 3), update_available: false, can_self_update: false };
const REFUSAL = {
  can_fix: true,
  kind: 'permission',
  message: 'permission denied opening /dev/ttyACM0 (Linux: install the VX40B udev rule or add your user to the dialout group)',
  path: '/dev/ttyACM0',
};
const OFFER = {
  version: '0.2.0',
  current_version: '0.1.7',
  date: '2026-11-02T10:00:00Z',
  body: '## Tester\n- fix: the firmware dialog keeps Retry after a failed flash\n  when the tester stays in update mode\n* feature: release notes in the update dialog\n## Page\n- improvement: faster port list',
};

const baseAnswers = (more: Record<string, Answer | Answer[]> = {}): Record<string, Answer | Answer[]> => ({
  get_connection: { resolve: null },
  list_ports: { resolve: [] },
  update_check_policy: { resolve: 'none' },
  'plugin:log|log': { resolve: null },
  ...more,
});

// Each case's page is checked and closed below.
const browser = testBrowser({ checkPages: false });
let built: BuiltPage;
let page: Page;

afterEach(async () => {
  // Every case ends without a policy violation or an uncaught error.
  if (built && !page.isClosed()) {
    expect(await built.violations()).toEqual([]);
    expect(built.errors).toEqual([]);
    await page.context().close();
  }
});

type Theme = 'light' | 'dark';

async function openPage(initScripts: string[], options: { theme?: Theme; size?: { width: number; height: number } } = {}) {
  built = await browser.open({
    storage: { ...ONBOARDED, 'theme-mode': options.theme ?? 'light' },
    initScripts: [RECORD_WINDOW_OPEN, ...initScripts],
    ...(options.size ? { viewport: options.size } : {}),
  });
  page = built.page;
  await page.locator('[data-tour="status-bar"]').waitFor();
  return page;
}

const calls = (name: string) => built.calls(name);
const callCount = async (name: string) => (await calls(name)).length;
const emit = (event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: unknown, p: unknown) => void }).__emit(e, p), [event, payload] as const);
const isHeld = (name: string) =>
  page.evaluate((n) => n in (window as unknown as { __held: Record<string, unknown> }).__held, name);
async function release(name: string, answer: Answer) {
  await expect.poll(() => isHeld(name)).toBe(true);
  await page.evaluate(
    ([n, a]) => (window as unknown as { __release: (n: unknown, a: unknown) => void }).__release(n, a),
    [name, answer] as const,
  );
}
const notification = () => page.getByTestId('notification');
const dialog = (name: string) => page.getByRole('dialog', { name });
const buttonTexts = (scope: Locator) =>
  scope.getByRole('button').evaluateAll((els) => els.map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`));

const helpMenu = (item: string) => chooseMenuItem(page, 'Help', item);

async function shoot(name: string) {
  // Let the dialog's opening transition finish first.
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

describe('the serial-access dialog', () => {
  it('repairs a refused port and connects again', async () => {
    await openPage([
      standInShell(
        baseAnswers({
          connect: [
            {
              reject: REFUSAL,
              emit: [
                { event: 'connection-state', payload: { state: 'connecting' } },
                { event: 'connection-state', payload: { state: 'disconnected', reason: REFUSAL.message } },
              ],
            },
            {
              resolve: TESTER_INFO,
              emit: [
                { event: 'connection-state', payload: { state: 'connecting' } },
                { event: 'connection-state', payload: { state: 'connected', info: TESTER_INFO } },
              ],
            },
          ],
          install_udev_rule: { hold: true },
          firmware_info: { resolve: CURRENT },
        }),
      ),
    ]);
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    const access = dialog('Serial port access needed');
    await access.waitFor();
    await expect
      .poll(() => access.locator('p').first().innerText())
      .toBe('The VX40B was found on /dev/ttyACM0, but the system refused to open the port for your user account.');
    expect(await buttonTexts(access)).toEqual(['Close', 'Install udev rule']);

    await access.getByRole('button', { name: 'Install udev rule' }).click();
    await expect.poll(() => buttonTexts(access)).toEqual(['Close (disabled)', 'Installing… (disabled)']);
    // Escape does not close it while the rule is being installed.
    await page.keyboard.press('Escape');
    expect(await access.isVisible()).toBe(true);

    await release('install_udev_rule', { resolve: null });
    await expect.poll(() => access.count()).toBe(0);
    await expect.poll(() => notification().innerText()).toBe('Connected to /dev/ttyACM0 (firmware V1.2.0)');
    expect(await calls('connect')).toEqual([
      { name: 'connect', args: { port: null } },
      { name: 'connect', args: { port: null } },
    ]);
    await expect.poll(() => page.getByTestId('connection-chips').innerText()).toContain('VX40B V1.2.0');
  });

  it('shows a failed repair and stays open until closed', async () => {
    await openPage([
      standInShell(
        baseAnswers({
          connect: { reject: { ...REFUSAL, path: undefined } },
          install_udev_rule: { reject: 'pkexec: the request was dismissed' },
        }),
      ),
    ]);
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    const access = dialog('Serial port access needed');
    await access.getByRole('button', { name: 'Install udev rule' }).click();
    await expect.poll(() => access.getByRole('alert').innerText()).toBe('pkexec: the request was dismissed');
    expect(await access.locator('p').first().innerText()).toBe(
      'The VX40B was found, but the system refused to open the port for your user account.',
    );
    expect(await buttonTexts(access)).toEqual(['Close', 'Install udev rule']);
    expect(await callCount('connect')).toBe(1);
    await access.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => access.count()).toBe(0);
  });
});

describe('the firmware dialog', () => {
  // The progress bar sits between the line and the percentage.
  const content = async () => (await dialog('Firmware update').getByTestId('firmware-content').innerText()).replace(/\n+/g, '\n');

  it('updates a tester and retries after a failed flash', async () => {
    await openPage([
      standInShell(
        baseAnswers({
          get_connection: { resolve: TESTER_INFO },
          // The tester in its bootloader has no serial port and so no version.
          firmware_info: [{ resolve: UPDATABLE }, { resolve: NO_TESTER }, { resolve: CURRENT }],
          update_firmware: { hold: true },
        }),
      ),
    ]);
    await expect.poll(() => page.getByTestId('connection-chips').innerText()).toContain('VX40B V1.2.0');
    await helpMenu('Update device firmware…');
    const fw = dialog('Firmware update');
    await expect
      .poll(content)
      .toBe('A new firmware is available: V1.2.0 → V1.2.3. The update takes a few seconds over USB; the device restarts automatically.');
    expect(await buttonTexts(fw)).toEqual(['Cancel', 'Update firmware']);

    await fw.getByRole('button', { name: 'Update firmware' }).click();
    await expect.poll(() => isHeld('update_firmware')).toBe(true);
    await emit('fw-update', { phase: 'entering', message: 'Rebooting into update mode…' });
    await expect.poll(content).toBe('Rebooting into update mode… Do not unplug the device.');
    await emit('fw-update', { phase: 'flashing', progress: 0.4567 });
    await expect.poll(content).toBe('Updating… Do not unplug the device.\n46%');
    expect(await buttonTexts(fw)).toEqual(['Cancel (disabled)']);
    await page.keyboard.press('Escape');
    await clickAt(page, page.locator('.MuiDialog-root').last(), 5, 5);
    expect(await content()).toBe('Updating… Do not unplug the device.\n46%');

    const failure = 'write-memory failed: the bootloader answered status 10004';
    await release('update_firmware', {
      reject: failure,
      emit: [
        { event: 'fw-update', payload: { phase: 'error', message: failure } },
        { event: 'connection-state', payload: { state: 'disconnected' } },
      ],
    });
    await expect.poll(content).toBe(`${failure} The device stays in update mode and can be retried.`);
    expect(await buttonTexts(fw)).toEqual(['Close', 'Retry']);
    await shoot('firmware-dialog-failed');

    // Closed, the failure is not forgotten: Help reopens the dialog on it, with Retry.
    await fw.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => fw.count()).toBe(0);
    await helpMenu('Update device firmware…');
    await expect.poll(content).toBe(`${failure} The device stays in update mode and can be retried.`);
    expect(await buttonTexts(fw)).toEqual(['Close', 'Retry']);

    await fw.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => callCount('update_firmware')).toBe(2);
    await emit('fw-update', { phase: 'flashing', progress: 0, message: 'Writing firmware…' });
    await expect.poll(content).toBe('Writing firmware… Do not unplug the device.\n0%');
    await emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' });
    await expect.poll(content).toBe('Waiting for the device to restart… Do not unplug the device.');
    const back = { ...TESTER_INFO, firmware: V(1, 2, 3), serial_number: null };
    await release('update_firmware', {
      resolve: V(1, 2, 3),
      emit: [
        { event: 'connection-state', payload: { state: 'connected', info: back } },
        { event: 'fw-update', payload: { phase: 'done', message: 'Updated to firmware V1.2.3.' } },
      ],
    });
    await expect.poll(content).toBe('Updated to firmware V1.2.3.');
    expect(await buttonTexts(fw)).toEqual(['Close']);
    await fw.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => fw.count()).toBe(0);
    await expect.poll(() => page.getByTestId('connection-chips').innerText()).toContain('VX40B V1.2.3');
  });

  it('sends the demo device, too old for USB updates, to the maker', async () => {
    await openPage([]);
    const help = await openMenu(page, 'Help');
    expect(await help.getByRole('menuitem', { name: 'Update device firmware…' }).getAttribute('aria-disabled')).toBe('true');
    await closeMenu(page);

    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await expect.poll(() => notification().innerText()).toBe('Connected to the demo device');
    // The demo device on an empty project offers the sample project first.
    await dialog('Load the sample project?').getByRole('button', { name: 'Start empty' }).click();
    await helpMenu('Update device firmware…');
    const fw = dialog('Firmware update');
    await expect
      .poll(content)
      .toBe(
        'This device (firmware V1.1.0) predates USB firmware updates and cannot be updated in the field. Please contact Quorvane for a free update.',
      );
    expect(await buttonTexts(fw)).toEqual(['Contact Quorvane', 'Cancel']);
    await fw.getByRole('button', { name: 'Contact Quorvane' }).click();
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __opened: string[] }).__opened))
      .toEqual(['https://www.quorvane.com/contact']);
    await page.keyboard.press('Escape');
    await expect.poll(() => fw.count()).toBe(0);
  });
});

const offered = () => dialog('VX40B Factory 0.2.0 is available');

describe('the application update', () => {

  it('is offered at start, shows its notes and progress, reports a failure and restarts after installing', async () => {
    await openPage([
      standInShell(
        baseAnswers({
          update_check_policy: { resolve: 'boot' },
          'plugin:updater|check': { resolve: OFFER },
          'plugin:updater|download_and_install': { hold: true },
          'plugin:process|restart': { resolve: null },
        }),
      ),
    ]);
    const update = offered();
    await update.waitFor();
    expect(await update.getByTestId('release-notes').innerText()).toBe(
      [
        'Tester',
        'Fixed: the firmware dialog keeps Retry after a failed flash when the tester stays in update mode',
        'New: release notes in the update dialog',
        'Page',
        'Improved: faster port list',
      ].join('\n'),
    );
    expect(await update.getByTestId('update-versions').innerText()).toMatch(/^You have 0\.1\.7 · released \S+/);
    expect(await buttonTexts(update)).toEqual(['Later', 'Install now']);

    await update.getByRole('button', { name: 'Install now' }).click();
    await expect.poll(() => update.getByTestId('update-caption').innerText()).toBe('Downloading…');
    await emit('updater-progress', { event: 'Started', data: { contentLength: 2_000_000 } });
    await emit('updater-progress', { event: 'Progress', data: { chunkLength: 1_000_000 } });
    await expect.poll(() => update.getByTestId('update-caption').innerText()).toBe('Downloading… 50%');
    expect(await update.getByRole('progressbar', { name: 'Update progress' }).getAttribute('aria-valuenow')).toBe('50');
    expect(await buttonTexts(update)).toEqual(['Later (disabled)', 'Installing… (disabled)']);
    await shoot('update-dialog-downloading');

    await release('plugin:updater|download_and_install', { reject: 'the package signature does not verify: wrong key id' });
    await expect
      .poll(() => update.getByRole('alert').innerText())
      .toBe('Update failed: the package signature does not verify: wrong key id');
    expect(await buttonTexts(update)).toEqual(['Later', 'Install now']);
    expect(await callCount('plugin:process|restart')).toBe(0);

    await update.getByRole('button', { name: 'Install now' }).click();
    await emit('updater-progress', { event: 'Started', data: {} });
    await emit('updater-progress', { event: 'Progress', data: { chunkLength: 4096 } });
    await emit('updater-progress', { event: 'Finished' });
    await expect.poll(() => update.getByTestId('update-caption').innerText()).toBe('Installing…');
    await release('plugin:updater|download_and_install', { resolve: null });
    await expect.poll(() => callCount('plugin:process|restart')).toBe(1);
  });

  it('answers the Help menu: the latest version, or why the check failed; Later forgets the offer', async () => {
    await openPage([
      standInShell(
        baseAnswers({
          'plugin:updater|check': [
            { resolve: null },
            { reject: 'the update server could not be reached: Could not resolve host' },
            { resolve: { version: '0.2.0', current_version: '0.1.7', date: 'soon' } },
          ],
          'plugin:updater|close': { resolve: null },
        }),
      ),
    ]);
    // Without the policy's "boot", nothing is checked at start.
    await expect.poll(() => callCount('update_check_policy')).toBe(1);
    expect(await callCount('plugin:updater|check')).toBe(0);

    await helpMenu('Check for updates…');
    await expect.poll(() => notification().innerText()).toBe('You are running the latest version.');
    await helpMenu('Check for updates…');
    await expect
      .poll(() => notification().innerText())
      .toBe('Could not check for updates: the update server could not be reached: Could not resolve host');
    await helpMenu('Check for updates…');
    const update = offered();
    await update.waitFor();
    expect(await update.getByTestId('update-versions').innerText()).toBe('You have 0.1.7');
    expect(await update.getByTestId('release-notes').innerText()).toBe('No release notes provided.');
    await update.getByRole('button', { name: 'Later' }).click();
    await expect.poll(() => update.count()).toBe(0);
    expect(await callCount('plugin:updater|close')).toBe(1);
  });
});

describe('screenshots of the dialogs', () => {
  const sizes = [
    { width: 1100, height: 700 },
    { width: 1400, height: 900 },
  ];
  for (const theme of ['light', 'dark'] as const) {
    for (const size of sizes) {
      it(`in the ${theme} theme at ${size.width}×${size.height}`, async () => {
        const suffix = `${theme}-${size.width}x${size.height}`;
        await openPage(
          [
            standInShell(
              baseAnswers({
                update_check_policy: { resolve: 'boot' },
                'plugin:updater|check': { resolve: OFFER },
                'plugin:updater|close': { resolve: null },
                connect: { reject: REFUSAL },
                firmware_info: { resolve: UPDATABLE },
              }),
            ),
          ],
          { theme, size },
        );
        const update = offered();
        await update.waitFor();
        await shoot(`update-dialog-${suffix}`);
        await update.getByRole('button', { name: 'Later' }).click();
        await expect.poll(() => update.count()).toBe(0);

        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        const access = dialog('Serial port access needed');
        await access.waitFor();
        await shoot(`serial-access-dialog-${suffix}`);
        await access.getByRole('button', { name: 'Close' }).click();
        await expect.poll(() => access.count()).toBe(0);

        await emit('connection-state', { state: 'connected', info: TESTER_INFO });
        await helpMenu('Update device firmware…');
        await expect.poll(() => dialog('Firmware update').getByRole('button', { name: 'Update firmware' }).count()).toBe(1);
        await shoot(`firmware-dialog-${suffix}`);
      });
    }
  }
});
