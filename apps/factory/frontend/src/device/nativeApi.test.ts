import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../shell/testing';
import { ConnectError } from './ConnectError';
import { createNativeBackend, inShell, nativeApi } from './nativeApi';

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => shell.uninstall());

describe('nativeApi', () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['listPorts', () => nativeApi.listPorts(), 'list_ports', {}],
    ['connect to a port', () => nativeApi.connect('/dev/ttyACM0'), 'connect', { port: '/dev/ttyACM0' }],
    ['connect by auto-detection', () => nativeApi.connect(), 'connect', { port: null }],
    ['installUdevRule', () => nativeApi.installUdevRule(), 'install_udev_rule', {}],
    ['disconnect', () => nativeApi.disconnect(), 'disconnect', {}],
    ['getConnection', () => nativeApi.getConnection(), 'get_connection', {}],
    ['ping', () => nativeApi.ping(), 'ping', {}],
    ['setConfig', () => nativeApi.setConfig(64, 100), 'set_config', { sensitivity: 64, buzzer: 100 }],
    ['detectInsert', () => nativeApi.detectInsert(), 'detect_insert', {}],
    ['detectRemove', () => nativeApi.detectRemove(), 'detect_remove', {}],
    ['mesStatic', () => nativeApi.mesStatic(), 'mes_static', {}],
    ['mesButtonMech', () => nativeApi.mesButtonMech(), 'mes_button_mech', {}],
    ['mesButtonCap', () => nativeApi.mesButtonCap([3, 9]), 'mes_button_cap', { pins: [3, 9] }],
    ['buzErr', () => nativeApi.buzErr(), 'buz_err', {}],
    ['buzOk', () => nativeApi.buzOk(), 'buz_ok', {}],
    ['idle', () => nativeApi.idle(), 'idle', {}],
    ['saveTextFile', () => nativeApi.saveTextFile('/p/a.json', '{}\n'), 'save_text_file', { path: '/p/a.json', contents: '{}\n' }],
    ['readTextFile', () => nativeApi.readTextFile('/p/a.json'), 'read_text_file', { path: '/p/a.json' }],
    ['appendTextFile', () => nativeApi.appendTextFile('/p/r.csv', 'x;y\n'), 'append_text_file', { path: '/p/r.csv', contents: 'x;y\n' }],
    ['readFileBase64', () => nativeApi.readFileBase64('/p/m.png'), 'read_file_base64', { path: '/p/m.png' }],
    ['firmwareInfo', () => nativeApi.firmwareInfo(), 'firmware_info', {}],
    ['updateFirmware', () => nativeApi.updateFirmware(), 'update_firmware', {}],
  ])('%s calls its command with the keys the native side reads', async (_what, call, command, args) => {
    shell.answer(command, () => 'answer');
    await call();
    expect(shell.calls).toEqual([{ name: command, args }]);
  });

  it('hands back the command result and a native error text as they come', async () => {
    const ports = [{ path: '/dev/ttyACM0', is_vx40b: true }];
    shell.answer('list_ports', () => ports);
    shell.fail('ping', 'device is not connected');
    await expect(nativeApi.listPorts()).resolves.toEqual(ports);
    await expect(nativeApi.ping()).rejects.toBe('device is not connected');
  });

  it.each([
    ['the native record', { can_fix: false, kind: 'not_found', message: 'no VX40B device found (x)' }, 'not_found'],
    ['a plain text', 'connect failed', 'other'],
  ])('rejects connect with a ConnectError made from %s', async (_what, rejection, kind) => {
    shell.fail('connect', rejection);
    const failure = await nativeApi.connect().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ConnectError);
    expect((failure as ConnectError).kind).toBe(kind);
  });

  it.each([
    ['onDeviceEvent', nativeApi.onDeviceEvent, 'device-event', { kind: 'insert' }],
    ['onConnectionState', nativeApi.onConnectionState, 'connection-state', { state: 'connecting' }],
    ['onDeviceError', nativeApi.onDeviceError, 'device-error', { message: 'CRC mismatch' }],
    ['onFwUpdate', nativeApi.onFwUpdate, 'fw-update', { phase: 'flashing', progress: 0.5 }],
  ] as const)('%s hands the handler the payload alone, until removed', async (_what, subscribe, event, payload) => {
    const seen: unknown[] = [];
    const remove = await (subscribe as (h: (v: unknown) => void) => Promise<() => void>)((v) => seen.push(v));
    shell.emit(event, payload);
    remove();
    shell.emit(event, payload);
    expect(seen).toEqual([payload]);
    expect(shell.listenerCount(event)).toBe(0);
  });

  it('never listens to the raw frames', async () => {
    const backend = createNativeBackend();
    await Promise.all([
      backend.onDeviceEvent(() => {}),
      backend.onConnectionState(() => {}),
      backend.onDeviceError(() => {}),
      backend.onFwUpdate(() => {}),
    ]);
    expect(shell.listenerCount('raw-frame')).toBe(0);
    expect(shell.listenerCount('device-event')).toBe(1);
  });

  it('knows whether it runs in the shell', () => {
    expect(inShell()).toBe(true);
    shell.uninstall();
    expect(inShell()).toBe(false);
  });
});
