// The device side of the built page in Debian's chromium: the port list, a
// tester connection through a stand-in for the shell, its loss, a refusal for
// lack of rights, one source at a time, and the demo device in a plain browser.

import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { portInfo, TESTER_INFO, TESTER_PORT } from '../src/device/testing';
import { chooseMenuItem } from './support/actions';
import { artifactsDir, testBrowser, type BuiltPage, type OpenOptions, type StandInAnswer } from './support/builtPage';

const OTHER_PORT = portInfo('/dev/ttyS0');
const CURRENT_FIRMWARE = {
  bundled: { major: 1, minor: 2, patch: 0 },
  current: { major: 1, minor: 2, patch: 0 },
  update_available: false,
  can_self_update: false,
};
const TESTER_CHIPS = ['VX40B V1.2.0', '/dev/ttyACM0', '0001A2'];
const DEMO_CHIPS = ['DEMO', 'VX40B V1.1.0', 'DEMO', 'DEMO0001'];

/** A back end with one tester on /dev/ttyACM0 and nothing connected. */
const backEnd = (more: Record<string, StandInAnswer> = {}) => ({
  answers: {
    get_connection: { resolve: null },
    list_ports: { resolve: [TESTER_PORT, OTHER_PORT] },
    firmware_info: { resolve: CURRENT_FIRMWARE },
    disconnect: { resolve: null },
    'plugin:log|log': { resolve: null },
    ...more,
  },
});

// Every notification text in the order shown, so a test can tell that one never came.
const RECORD_NOTIFICATIONS = () => {
  const w = window as unknown as { __notifications: string[] };
  w.__notifications = [];
  new MutationObserver(() => {
    const text = document.querySelector('[data-testid="notification"]')?.textContent ?? null;
    if (text !== null && text !== w.__notifications.at(-1)) w.__notifications.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

// No case may end with a policy violation or an uncaught error.
const browser = testBrowser();
let built: BuiltPage;
let page: Page;

async function open(options: OpenOptions = {}): Promise<void> {
  built = await browser.open(options);
  page = built.page;
  await page.locator('[data-tour="status-bar"]').waitFor();
  await page.evaluate(RECORD_NOTIFICATIONS);
}

const notification = () => page.getByTestId('notification');
const notifications = () => page.evaluate(() => (window as unknown as { __notifications: string[] }).__notifications);
const chips = () => page.getByTestId('connection-chips').locator('.MuiChip-label').allInnerTexts();
const emit = (event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: unknown, p: unknown) => void }).__emit(e, p), [event, payload] as const);
const answer = (name: string, value: StandInAnswer) =>
  page.evaluate(([n, a]) => (window as unknown as { __answer: (n: unknown, a: unknown) => void }).__answer(n, a), [name, value] as const);
const connectButton = () => page.getByRole('button', { name: 'Connect', exact: true });

/** A notification that comes after everything the page was handling before the click. */
async function markerNotification(): Promise<void> {
  await answer('list_ports', { reject: 'serial port error: marker' });
  await page.getByRole('button', { name: 'Refresh port list' }).click();
  await expect.poll(() => notification().innerText()).toBe('Cannot list ports: serial port error: marker');
}

// The demo device on an empty project offers the sample project once.
async function startEmpty() {
  await page.getByRole('dialog', { name: 'Load the sample project?' }).getByRole('button', { name: 'Start empty' }).click();
  await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
}

describe('in a plain browser', () => {
  it('connects the demo device and shows its panel', async () => {
    await open();
    expect(await page.getByRole('combobox', { name: 'Port' }).innerText()).toBe('Demo device (no hardware)');
    expect(await page.getByText('Browser', { exact: true }).isVisible()).toBe(true);
    expect(await chips()).toEqual(['Disconnected']);

    await connectButton().click();
    await expect.poll(chips).toEqual(DEMO_CHIPS);
    await expect.poll(() => notification().innerText()).toBe('Connected to the demo device');
    await expect.poll(() => page.getByTestId('demo-panel').isVisible()).toBe(true);
    await startEmpty();
    await page.screenshot({ path: join(artifactsDir, 'device-demo-connected.png') });

    await page.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(chips).toEqual(['Disconnected']);
    expect(await page.getByTestId('demo-panel').count()).toBe(0);
  });
});

describe('inside a stand-in for the shell', () => {
  it('lists the ports, tester ports in bold, after auto-detection and before the demo', async () => {
    await open({ shell: backEnd() });
    const options = page.getByRole('option');
    await page.getByRole('combobox', { name: 'Port' }).click();
    await expect.poll(() => options.allInnerTexts()).toEqual([
      'Auto-detect VX40B',
      '/dev/ttyACM0 · VX40B · 0001A2',
      '/dev/ttyS0',
      'Demo device (no hardware)',
    ]);
    expect(await options.evaluateAll((els) => els.map((e) => getComputedStyle(e).fontWeight))).toEqual(['400', '600', '400', '400']);
    await page.keyboard.press('Escape');
    expect(await page.getByText('Browser', { exact: true }).count()).toBe(0);

    // A port unplugged meanwhile leaves the list with a refresh.
    await answer('list_ports', { resolve: [OTHER_PORT] });
    await page.getByRole('button', { name: 'Refresh port list' }).click();
    await page.getByRole('combobox', { name: 'Port' }).click();
    await expect.poll(() => options.allInnerTexts()).toEqual(['Auto-detect VX40B', '/dev/ttyS0', 'Demo device (no hardware)']);
  });

  it('connects to a tester, shows its read-out and reports the lost link', async () => {
    await open({ shell: backEnd({ connect: { resolve: TESTER_INFO } }) });
    await page.getByRole('combobox', { name: 'Port' }).click();
    await page.getByRole('option', { name: '/dev/ttyACM0 · VX40B · 0001A2' }).click();
    await connectButton().click();
    await expect.poll(() => notification().innerText()).toBe('Connected to /dev/ttyACM0 (firmware V1.2.0)');
    expect(await built.calls('connect')).toEqual([{ name: 'connect', args: { port: '/dev/ttyACM0' } }]);

    // The read-out follows the back end's events, not the command's answer.
    expect(await chips()).toEqual(['Disconnected']);
    await emit('connection-state', { state: 'connecting', port: '/dev/ttyACM0' });
    await expect.poll(chips).toEqual(['Connecting…']);
    await emit('connection-state', { state: 'connected', info: TESTER_INFO });
    await expect.poll(chips).toEqual(TESTER_CHIPS);
    await expect.poll(async () => (await built.calls('firmware_info')).length).toBe(1);
    expect(await page.getByRole('combobox', { name: 'Port' }).getAttribute('aria-disabled')).toBe('true');
    expect(await page.getByTestId('demo-panel').count()).toBe(0);
    await page.screenshot({ path: join(artifactsDir, 'device-tester-connected.png') });

    await emit('connection-state', { state: 'disconnected', reason: 'read error: Input/output error' });
    await expect.poll(chips).toEqual(['Disconnected']);
    await expect.poll(() => notification().innerText()).toBe('Disconnected: read error: Input/output error');
    expect(await connectButton().isEnabled()).toBe(true);
  });

  it('shows no "Connect:" error when the port is refused for lack of rights', async () => {
    const refusal = {
      can_fix: false,
      kind: 'permission',
      message:
        'permission denied opening /dev/ttyACM0 (Linux: install the VX40B udev rule or add your user to the dialout group)',
      path: '/dev/ttyACM0',
    };
    await open({ shell: backEnd({ connect: { reject: refusal } }) });
    await connectButton().click();
    await expect.poll(() => built.calls('connect')).toEqual([{ name: 'connect', args: { port: null } }]);
    await emit('connection-state', { state: 'disconnected', reason: refusal.message });
    await expect.poll(() => notification().innerText()).toBe(`Disconnected: ${refusal.message}`);
    // The refusal opens the access dialog instead.
    const access = page.getByRole('dialog', { name: 'Serial port access needed' });
    await access.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => access.count()).toBe(0);
    await markerNotification();
    expect(await notifications()).toEqual([`Disconnected: ${refusal.message}`, 'Cannot list ports: serial port error: marker']);
  });

  it('keeps a tester that the back end still holds away from the demo device', async () => {
    await open({ shell: backEnd({ get_connection: { resolve: TESTER_INFO } }) });
    await expect.poll(chips).toEqual(TESTER_CHIPS);
    await chooseMenuItem(page, 'Help', 'Demo mode (no hardware)');
    await expect.poll(chips).toEqual(DEMO_CHIPS);
    await expect.poll(() => notification().innerText()).toBe('Connected to the demo device');
    await startEmpty();

    // The held tester loses its link and reports a frame error: the demo's screens must not hear it.
    await emit('connection-state', { state: 'disconnected', reason: 'read error' });
    await emit('device-error', { message: 'CRC mismatch' });
    await emit('device-event', { kind: 'insert' });
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(chips).toEqual(['Disconnected']);
    await markerNotification();
    expect((await notifications()).filter((n) => n.includes('read error') || n.includes('CRC'))).toEqual([]);
    // The demo was disconnected, not the back end's tester.
    expect(await built.calls('disconnect')).toEqual([]);
  });
});
