// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ConnectionInfo, FirmwareInfo } from '../device/types';
import { MAKER_CONTACT_PAGE } from '../frame/appInfo';
import { MenuBar } from '../frame/MenuBar';
import { renderFrame, type Rig } from '../frame/testRig';
import { FirmwareDialog } from './FirmwareDialog';

afterEach(() => {
  cleanup();
  Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
});

const V = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const TESTER: ConnectionInfo = { port: '/dev/ttyACM0', firmware: V(1, 2, 0), serial_number: '0001A2' };
const firmware = (current: ReturnType<typeof V>, update_available: boolean, can_self_update: boolean): FirmwareInfo => ({
  bundled: V(1, 2, 3),
  current,
  update_available,
  can_self_update,
});

function renderDialog(info: FirmwareInfo): Rig {
  const rig = renderFrame(
    <>
      <MenuBar onDemoMode={() => {}} />
      <FirmwareDialog />
    </>,
  );
  rig.shell.answer('firmware_info', () => info);
  return rig;
}

const helpItem = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Help' }));
  return screen.findByRole('menuitem', { name: 'Update device firmware…' });
};

async function closeMenu() {
  fireEvent.keyDown(screen.getByRole('menu'), { key: 'Escape' });
  await waitFor(() => expect(screen.queryByRole('menu')).toBeNull());
}

async function openFromMenu(rig: Rig) {
  act(() => rig.shell.emit('connection-state', { state: 'connected', info: TESTER }));
  const item = await helpItem();
  expect(item.getAttribute('aria-disabled')).toBeNull();
  fireEvent.click(item);
  return screen.findByRole('dialog', { name: 'Firmware update' });
}

/** A click beside the dialog, on its backdrop. */
function clickBackdrop(dialog: HTMLElement) {
  const container = dialog.closest('.MuiDialog-container');
  if (container === null) throw new Error('the dialog has no container');
  fireEvent.mouseDown(container);
  fireEvent.click(container);
}

const buttons = (dialog: HTMLElement) =>
  within(dialog)
    .getAllByRole('button')
    .map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`);

describe('the firmware dialog', () => {
  it('is reached from the Help menu only while a device is connected', async () => {
    const rig = renderDialog(firmware(V(1, 2, 3), false, true));
    expect((await helpItem()).getAttribute('aria-disabled')).toBe('true');
    await closeMenu();
    const dialog = await openFromMenu(rig);
    expect(within(dialog).getByTestId('firmware-content').textContent).toBe('Firmware is up to date (V1.2.3).');
    expect(buttons(dialog)).toEqual(['Cancel']);
    // Idle, Escape and the backdrop close it.
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    fireEvent.click(await helpItem());
    clickBackdrop(await screen.findByRole('dialog', { name: 'Firmware update' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('runs the update, shows its progress, and can retry after a failed flash', async () => {
    const rig = renderDialog(firmware(V(1, 2, 0), true, true));
    let fail!: (error: string) => void;
    rig.shell.answer('update_firmware', () => new Promise((_done, reject) => (fail = reject)));
    const dialog = await openFromMenu(rig);
    await waitFor(() =>
      expect(within(dialog).getByTestId('firmware-content').textContent).toBe(
        'A new firmware is available: V1.2.0 → V1.2.3. The update takes a few seconds over USB; the device restarts automatically.',
      ),
    );
    expect(buttons(dialog)).toEqual(['Cancel', 'Update firmware']);

    fireEvent.click(within(dialog).getByRole('button', { name: 'Update firmware' }));
    await waitFor(() => expect(rig.shell.callsOf('update_firmware')).toHaveLength(1));
    expect(within(dialog).getByTestId('firmware-content').textContent).toBe('Updating… Do not unplug the device.');
    act(() => rig.shell.emit('fw-update', { phase: 'flashing', progress: 0.4567 }));
    expect(within(dialog).getByTestId('firmware-percent').textContent).toBe('46%');
    expect(within(dialog).getByRole('progressbar', { name: 'Firmware update progress' }).getAttribute('aria-valuenow')).toBe('46');
    expect(buttons(dialog)).toEqual(['Cancel (disabled)']);
    // While flashing, neither Escape nor the backdrop closes it.
    fireEvent.keyDown(dialog, { key: 'Escape' });
    clickBackdrop(dialog);
    expect(within(dialog).getByTestId('firmware-percent').textContent).toBe('46%');

    // The flash fails: the tester stays in its bootloader and leaves the serial port.
    act(() => {
      rig.shell.emit('fw-update', { phase: 'error', message: 'write-memory failed: status 10004' });
      rig.shell.emit('connection-state', { state: 'disconnected' });
    });
    await act(async () => fail('write-memory failed: status 10004'));
    expect(within(dialog).getByTestId('firmware-content').textContent).toBe(
      'write-memory failed: status 10004 The device stays in update mode and can be retried.',
    );
    expect(buttons(dialog)).toEqual(['Close', 'Retry']);

    let finish!: (version: unknown) => void;
    rig.shell.answer('update_firmware', () => new Promise((done) => (finish = done)));
    rig.shell.answer('firmware_info', () => firmware(V(1, 2, 3), false, true));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(rig.shell.callsOf('update_firmware')).toHaveLength(2));
    act(() => rig.shell.emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' }));
    expect(within(dialog).getByTestId('firmware-content').textContent).toBe(
      'Waiting for the device to restart… Do not unplug the device.',
    );
    expect(within(dialog).getByRole('progressbar', { name: 'Firmware update progress' }).getAttribute('aria-valuenow')).toBeNull();
    act(() => {
      rig.shell.emit('connection-state', { state: 'connected', info: { ...TESTER, firmware: V(1, 2, 3), serial_number: null } });
      rig.shell.emit('fw-update', { phase: 'done', message: 'Updated to firmware V1.2.3.' });
    });
    await act(async () => finish(V(1, 2, 3)));
    expect(within(dialog).getByTestId('firmware-content').textContent).toBe('Updated to firmware V1.2.3.');
    expect(buttons(dialog)).toEqual(['Close']);

    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    // Opened again, it starts from the tester's record, not from the last outcome.
    fireEvent.click(await helpItem());
    const again = await screen.findByRole('dialog', { name: 'Firmware update' });
    expect(within(again).getByTestId('firmware-content').textContent).toBe('Firmware is up to date (V1.2.3).');
  });

  it('sends the operator of a tester too old for USB updates to the maker', async () => {
    const rig = renderDialog(firmware(V(1, 1, 0), true, false));
    rig.shell.answer('plugin:opener|open_url', () => null);
    const dialog = await openFromMenu(rig);
    await waitFor(() =>
      expect(within(dialog).getByTestId('firmware-content').textContent).toBe(
        'This device (firmware V1.1.0) predates USB firmware updates and cannot be updated in the field. Please contact Quorvane for a free update.',
      ),
    );
    expect(buttons(dialog)).toEqual(['Contact Quorvane', 'Cancel']);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Contact Quorvane' }));
    await waitFor(() =>
      expect(rig.shell.callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: MAKER_CONTACT_PAGE }]),
    );
  });

  it('reports a contact page that cannot be opened', async () => {
    const rig = renderDialog(firmware(V(1, 1, 0), true, false));
    rig.shell.fail('plugin:opener|open_url', 'no browser is installed');
    const dialog = await openFromMenu(rig);
    fireEvent.click(await within(dialog).findByRole('button', { name: 'Contact Quorvane' }));
    await waitFor(() => expect(screen.getByTestId('notification').textContent).toBe('Could not open the web site: no browser is installed'));
  });
});
