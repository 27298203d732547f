// @vitest-environment jsdom
import { act, cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createDemoDevice } from '../demo/demoDevice';
import { DeviceProvider } from '../device/DeviceProvider';
import { createNativeBackend } from '../device/nativeApi';
import type { ConnectionState } from '../device/types';
import { installFakeShell, type FakeShell } from '../shell/testing';
import { StatusBar } from './StatusBar';

let shell: FakeShell | null = null;

afterEach(() => {
  cleanup();
  shell?.uninstall();
  shell = null;
});

const settle = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));
const chips = () =>
  within(screen.getByTestId('connection-chips'))
    .queryAllByText(/.+/)
    .map((e) => e.textContent);

async function inShell() {
  shell = installFakeShell({ commands: { get_connection: () => null, list_ports: () => [], firmware_info: () => Promise.reject('no') } });
  render(
    <DeviceProvider demo={createDemoDevice()} native={createNativeBackend()}>
      <StatusBar />
    </DeviceProvider>,
  );
  await settle();
}

const tester = (serial_number: string | null): ConnectionState => ({
  state: 'connected',
  info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number },
});

describe('StatusBar', () => {
  it.each<[string, ConnectionState, string[]]>([
    ['disconnected', { state: 'disconnected', reason: 'read error' }, ['Disconnected']],
    ['connecting', { state: 'connecting' }, ['Connecting…']],
    ['a tester with its serial number', tester('0001A2'), ['VX40B V1.2.0', '/dev/ttyACM0', '0001A2']],
    ['a tester without serial number', tester(null), ['VX40B V1.2.0', '/dev/ttyACM0']],
    ['a tester with an empty serial number', tester(''), ['VX40B V1.2.0', '/dev/ttyACM0']],
  ])('shows %s', async (_what, connection, expected) => {
    await inShell();
    act(() => shell!.emit('connection-state', connection));
    expect(chips()).toEqual(expected);
    expect(screen.queryByText('Browser')).toBeNull();
  });

  it('in a plain browser marks the demo, offers it in the list and says it runs in a browser', async () => {
    render(
      <DeviceProvider demo={createDemoDevice()} inShell={false}>
        <StatusBar />
      </DeviceProvider>,
    );
    expect(screen.getByText('Browser')).toBeTruthy();
    expect(screen.getByRole('combobox').textContent).toBe('Demo device (no hardware)');
    act(() => screen.getByRole('button', { name: 'Connect' }).click());
    await screen.findByText('DEMO0001', {}, { timeout: 5000 });
    expect(chips()).toEqual(['DEMO', 'VX40B V1.1.0', 'DEMO', 'DEMO0001']);
  });
});
