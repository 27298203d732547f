// @vitest-environment jsdom
import { StrictMode, useState } from 'react';
import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createDemoDevice } from '../demo/demoDevice';
import { installFakeShell, type FakeShell } from '../shell/testing';
import { DeviceProvider, useDevice, useDeviceEvents } from './DeviceProvider';
import { createNativeBackend } from './nativeApi';
import type { DeviceEvent } from './types';

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell({ commands: { get_connection: () => null, list_ports: () => [] } });
});
afterEach(() => {
  cleanup();
  shell.uninstall();
});

const settle = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));

function Wrapper({ children }: { children: React.ReactNode }) {
  const [demo] = useState(createDemoDevice);
  const [native] = useState(createNativeBackend);
  return (
    <DeviceProvider demo={demo} native={native}>
      {children}
    </DeviceProvider>
  );
}

function Connection() {
  const { state, connected } = useDevice();
  return <p data-testid="connection">{`${state.connection.state} ${connected}`}</p>;
}

describe('DeviceProvider', () => {
  it('keeps one listener per event when React mounts it twice', async () => {
    // StrictMode at the root, as the page has it: only there does React mount effects twice.
    render(
      <StrictMode>
        <DeviceProvider demo={createDemoDevice()} native={createNativeBackend()}>
          <Connection />
        </DeviceProvider>
      </StrictMode>,
    );
    await settle();
    for (const event of ['device-event', 'connection-state', 'device-error', 'fw-update']) {
      expect(shell.listenerCount(event)).toBe(1);
    }
    expect(shell.listenerCount('raw-frame')).toBe(0);
    act(() =>
      shell.emit('connection-state', {
        state: 'connected',
        info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null },
      }),
    );
    expect(screen.getByTestId('connection').textContent).toBe('connected true');
  });

  it('lets go of the shell when it unmounts', async () => {
    const { unmount } = render(<Connection />, { wrapper: Wrapper });
    await settle();
    unmount();
    expect(shell.listenerCount('device-event')).toBe(0);
    expect(shell.listenerCount('connection-state')).toBe(0);
  });

  it('opens the serial-access state instead of an error when the port is refused', async () => {
    shell.fail('connect', { can_fix: true, kind: 'permission', message: 'permission denied opening /dev/ttyACM0', path: '/dev/ttyACM0' });
    const { result } = renderHook(() => useDevice(), { wrapper: Wrapper });
    await settle();
    await act(() => result.current.actions.connect());
    expect(result.current.state.serialAccess).toEqual({ path: '/dev/ttyACM0', canFix: true, busy: false, error: null });
    expect(result.current.state.snackbar).toBeNull();
    expect(shell.callsOf('connect')).toEqual([{ name: 'connect', args: { port: null } }]);
  });

  it('refuses use outside a provider', () => {
    expect(() => renderHook(() => useDevice())).toThrow('useDevice must be used within a DeviceProvider');
  });
});

describe('useDeviceEvents', () => {
  it('calls the handler given last and subscribes only while enabled', async () => {
    const seen: string[] = [];
    const { rerender } = renderHook(
      ({ tag, enabled }: { tag: string; enabled: boolean }) =>
        useDeviceEvents((e: DeviceEvent) => seen.push(`${tag} ${e.kind}`), enabled),
      { wrapper: Wrapper, initialProps: { tag: 'first', enabled: true } },
    );
    await settle();
    act(() => shell.emit('device-event', { kind: 'insert' }));
    rerender({ tag: 'second', enabled: true });
    act(() => shell.emit('device-event', { kind: 'remove' }));
    rerender({ tag: 'third', enabled: false });
    act(() => shell.emit('device-event', { kind: 'insert' }));
    rerender({ tag: 'fourth', enabled: true });
    act(() => shell.emit('device-event', { kind: 'calib_done' }));
    expect(seen).toEqual(['first insert', 'second remove', 'fourth calib_done']);
  });
});
