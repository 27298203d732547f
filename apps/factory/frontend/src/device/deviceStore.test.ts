import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDemoDevice, type DemoDevice } from '../demo/demoDevice';
import { sampleProject } from '../demo/sampleProject';
import { machineDeviceSource } from '../machine/deviceMachineStore';
import { createSessionStore } from '../series/sessionStore';
import { installFakeShell, type FakeShell } from '../shell/testing';
import { createDeviceStore, type DeviceStore } from './deviceStore';
import { createNativeBackend, nativeApi } from './nativeApi';
import { TESTER_INFO, TESTER_PORT } from './testing';
import type { ConnectionInfo, DeviceEvent, FirmwareInfo } from './types';

const V = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const CURRENT: FirmwareInfo = { bundled: V(1, 2, 0), current: V(1, 2, 0), update_available: false, can_self_update: false };
const PORTS = [TESTER_PORT];
const INSERT: DeviceEvent = { kind: 'insert' };

let shell: FakeShell | null;
let demo: DemoDevice;
let store: DeviceStore;
let stop: () => void;

const flush = () => vi.advanceTimersByTimeAsync(0);
const snackbar = () => store.getSnapshot().state.snackbar;
const message = () => snackbar()?.message;

/** A store inside a stand-in shell that answers the start-up calls. */
async function startInShell(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  shell = installFakeShell({
    commands: {
      get_connection: () => null,
      list_ports: () => PORTS,
      firmware_info: () => CURRENT,
      ...answers,
    },
  });
  store = createDeviceStore({
    inShell: true,
    native: createNativeBackend(),
    installUdevRule: nativeApi.installUdevRule,
    demo,
  });
  stop = store.start();
  await flush();
}

async function startInBrowser() {
  store = createDeviceStore({
    inShell: false,
    native: createNativeBackend(),
    installUdevRule: nativeApi.installUdevRule,
    demo,
  });
  stop = store.start();
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  shell = null;
  demo = createDemoDevice();
});

afterEach(() => {
  stop?.();
  shell?.uninstall();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('inside the shell listens to both sources, shows the held connection and lists the ports', async () => {
    await startInShell({ get_connection: () => TESTER_INFO });
    const { state, connected, isDemo } = store.getSnapshot();
    expect(state.connection).toEqual({ state: 'connected', info: TESTER_INFO });
    expect(state.ports).toEqual(PORTS);
    expect(state.selectedPort).toBe('__auto__');
    expect([connected, isDemo]).toEqual([true, false]);
    for (const event of ['device-event', 'connection-state', 'device-error', 'fw-update']) {
      expect(shell!.listenerCount(event)).toBe(1);
    }
    // A connection found at start fetches no firmware record.
    expect(shell!.callsOf('firmware_info')).toEqual([]);
    expect(state.firmware).toBeNull();
  });

  it('lets a connection event that came first win over a late get_connection answer', async () => {
    let answer!: (info: ConnectionInfo) => void;
    await startInShell({ get_connection: () => new Promise((done) => (answer = done)) });
    shell!.emit('connection-state', { state: 'disconnected', reason: 'read error' });
    answer(TESTER_INFO);
    await flush();
    expect(store.getSnapshot().connected).toBe(false);
  });

  it('reports a failed port listing and keeps the last list', async () => {
    await startInShell();
    shell!.fail('list_ports', 'serial port error: no sysfs');
    await store.actions.refreshPorts();
    expect(snackbar()).toMatchObject({ message: 'Cannot list ports: serial port error: no sysfs', severity: 'error' });
    expect(store.getSnapshot().state.ports).toEqual(PORTS);
  });

  it('outside the shell starts on the demo device, lists nothing and connects the demo whatever is selected', async () => {
    await startInBrowser();
    expect(store.getSnapshot().state.selectedPort).toBe('__demo__');
    await store.actions.refreshPorts();
    expect(store.getSnapshot().state.ports).toEqual([]);
    store.actions.selectPort('__auto__');
    const connecting = store.actions.connect();
    await vi.advanceTimersByTimeAsync(200);
    await connecting;
    expect(store.getSnapshot().state.connection).toMatchObject({ state: 'connected', info: { port: 'DEMO' } });
    expect(store.getSnapshot().isDemo).toBe(true);
    expect(message()).toBe('Connected to the demo device');
  });
});

describe('connect', () => {
  it('connects the selected port and announces it with its firmware', async () => {
    await startInShell({ connect: () => TESTER_INFO });
    store.actions.selectPort('/dev/ttyACM0');
    await store.actions.connect();
    expect(shell!.callsOf('connect')).toEqual([{ name: 'connect', args: { port: '/dev/ttyACM0' } }]);
    expect(snackbar()).toMatchObject({ message: 'Connected to /dev/ttyACM0 (firmware V1.2.0)', severity: 'success' });
  });

  it('auto-detects with no port and follows only the events for the connection state', async () => {
    await startInShell({ connect: () => TESTER_INFO });
    await store.actions.connect();
    expect(shell!.callsOf('connect')[0]!.args).toEqual({ port: null });
    expect(store.getSnapshot().connected).toBe(false);
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    expect(store.getSnapshot().connected).toBe(true);
  });

  it('empties the last measurements', async () => {
    await startInShell({ connect: () => TESTER_INFO });
    shell!.emit('device-event', { kind: 'static_measure', payload: { pairs: [{ pin_a: 0, state_a: 'SHORT', pin_b: 1, state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 }] } });
    expect(store.getSnapshot().pinStates[0]).toBe('SHORT');
    await store.actions.connect();
    expect(store.getSnapshot().state.lastStatic).toEqual([]);
    expect(store.getSnapshot().pinStates[0]).toBe('NOT_CONNECTED');
  });

  it('shows the link loss, then the failure, each replacing the one before', async () => {
    const failure = { can_fix: false, kind: 'not_found', message: 'no VX40B device found (no serial port with USB id 1fc9:82a3)' };
    await startInShell({
      connect: () => {
        shell!.emit('connection-state', { state: 'connecting' });
        shell!.emit('connection-state', { state: 'disconnected', reason: failure.message });
        return Promise.reject(failure);
      },
    });
    const shown: string[] = [];
    store.subscribeState(() => {
      const s = snackbar();
      const line = s && `${s.id} ${s.severity} ${s.message}`;
      if (line && line !== shown.at(-1)) shown.push(line);
    });
    await store.actions.connect();
    expect(shown).toEqual([
      `1 warning Disconnected: ${failure.message}`,
      `2 error Connect: ${failure.message}`,
    ]);
  });

  describe('refused for lack of rights', () => {
    const refusal = {
      can_fix: true,
      kind: 'permission',
      message: 'permission denied opening /dev/ttyACM0 (Linux: install the VX40B udev rule or add your user to the dialout group)',
      path: '/dev/ttyACM0',
    };

    it('opens the serial-access dialog instead of an error notification', async () => {
      await startInShell();
      shell!.fail('connect', refusal);
      await store.actions.connect();
      expect(store.getSnapshot().state.serialAccess).toEqual({ path: '/dev/ttyACM0', canFix: true, busy: false, error: null });
      expect(snackbar()).toBeNull();
    });

    it('keeps the dialog open with the error when the repair fails', async () => {
      await startInShell();
      shell!.fail('connect', refusal);
      let fail!: (e: unknown) => void;
      shell!.answer('install_udev_rule', () => new Promise((_, reject) => (fail = reject)));
      await store.actions.connect();
      const repair = store.actions.fixSerialAccess();
      await flush();
      expect(store.getSnapshot().state.serialAccess).toMatchObject({ busy: true, error: null });
      fail('pkexec: authentication failed');
      await repair;
      expect(store.getSnapshot().state.serialAccess).toEqual({
        path: '/dev/ttyACM0',
        canFix: true,
        busy: false,
        error: 'pkexec: authentication failed',
      });
      expect(shell!.callsOf('connect')).toHaveLength(1);
    });

    it('connects again once the access is repaired', async () => {
      await startInShell({ install_udev_rule: () => null });
      shell!.fail('connect', refusal);
      await store.actions.connect();
      shell!.answer('connect', () => TESTER_INFO);
      const messages: string[] = [];
      store.subscribeState(() => {
        const m = message();
        if (m !== undefined && m !== messages.at(-1)) messages.push(m);
      });
      await store.actions.fixSerialAccess();
      expect(store.getSnapshot().state.serialAccess).toBeNull();
      expect(messages).toEqual(['Serial port access granted', 'Connected to /dev/ttyACM0 (firmware V1.2.0)']);
      expect(shell!.callsOf('connect')).toHaveLength(2);
    });

    it('does not reopen a dialog the operator closed while the repair ran', async () => {
      await startInShell();
      shell!.fail('connect', refusal);
      shell!.fail('install_udev_rule', 'installing a udev rule only makes sense on Linux');
      await store.actions.connect();
      const repair = store.actions.fixSerialAccess();
      store.actions.dismissSerialAccess();
      await repair;
      expect(store.getSnapshot().state.serialAccess).toBeNull();
    });
  });
});

describe('connection states', () => {
  it.each<[string, FirmwareInfo, string | null, string | null]>([
    [
      'an update it can flash',
      { bundled: V(1, 3, 0), current: V(1, 2, 0), update_available: true, can_self_update: true },
      'A firmware update (V1.3.0) is available. Open Help ▸ Update device firmware…',
      'info',
    ],
    [
      'an outdated tester',
      { bundled: V(1, 2, 0), current: V(1, 0, 0), update_available: true, can_self_update: false },
      'This device is outdated and cannot be updated over USB. Contact Quorvane for a free update.',
      'warning',
    ],
    ['current firmware', CURRENT, null, null],
  ])('asks the connected source for its firmware and reports %s', async (_what, firmware, text, severity) => {
    await startInShell({ firmware_info: () => firmware });
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    await flush();
    expect(store.getSnapshot().state.firmware).toEqual(firmware);
    expect(snackbar() === null ? null : [snackbar()!.message, snackbar()!.severity]).toEqual(
      text === null ? null : [text, severity],
    );
  });

  it('ignores a failed firmware lookup', async () => {
    await startInShell();
    shell!.fail('firmware_info', 'device is not connected');
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    await flush();
    expect(store.getSnapshot().state.firmware).toBeNull();
    expect(snackbar()).toBeNull();
  });

  it('drops a firmware answer that comes after the connection went away', async () => {
    let answer!: (f: FirmwareInfo) => void;
    await startInShell({ firmware_info: () => new Promise((done) => (answer = done)) });
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    shell!.emit('connection-state', { state: 'disconnected' });
    answer(CURRENT);
    await flush();
    expect(store.getSnapshot().state.firmware).toBeNull();
  });

  it.each([
    [{ state: 'disconnected' }, null],
    [{ state: 'disconnected', reason: 'read error: device reports readiness to read but returned no data' }, 'Disconnected: read error: device reports readiness to read but returned no data'],
    [{ state: 'connecting', port: '/dev/ttyACM0' }, null],
  ])('clears the firmware record on %o and notifies %s', async (connection, text) => {
    await startInShell();
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    await flush();
    expect(store.getSnapshot().state.firmware).toEqual(CURRENT);
    shell!.emit('connection-state', connection);
    expect(store.getSnapshot().state.firmware).toBeNull();
    expect(store.getSnapshot().state.connection).toEqual(connection);
    expect(message() ?? null).toBe(text);
  });

  it('leaves the end of a running series in view when the link goes, and the loss alone without one', async () => {
    await startInShell({ idle: () => null, set_config: () => null, detect_insert: () => null });
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    await flush();
    const session = createSessionStore({
      device: machineDeviceSource(store),
      project: { getState: () => ({ project: sampleProject(), filePath: null, dirty: false, loadId: 0 }) },
      inShell: () => true,
      saveFileDialog: async () => null,
      appendTextFile: async () => null,
      saveTextFile: async () => null,
    });
    const stopSession = session.start();
    await session.actions.start();
    expect(session.getState().active).toBe(true);
    shell!.emit('connection-state', { state: 'disconnected', reason: 'read error' });
    expect(session.getState().active).toBe(false);
    expect(snackbar()).toMatchObject({ message: 'Session stopped: device disconnected', severity: 'error' });

    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    await flush();
    shell!.emit('connection-state', { state: 'disconnected', reason: 'read error' });
    expect(snackbar()).toMatchObject({ message: 'Disconnected: read error', severity: 'warning' });
    stopSession();
  });

  it('shows a link error as a warning', async () => {
    await startInShell();
    shell!.emit('device-error', { message: 'CRC mismatch: computed 0x1d0f, received 0x0000' });
    expect(snackbar()).toMatchObject({ message: 'CRC mismatch: computed 0x1d0f, received 0x0000', severity: 'warning' });
  });
});

describe('device events', () => {
  it('reach the reducer and then every subscriber in subscription order', async () => {
    await startInShell();
    const seen: string[] = [];
    store.subscribe((e) => seen.push(`a ${e.kind} ${store.getSnapshot().state.lastMech.length}`));
    const removeB = store.subscribe((e) => {
      seen.push(`b ${e.kind}`);
      removeB();
    });
    store.subscribe((e) => seen.push(`c ${e.kind}`));
    const press: DeviceEvent = {
      kind: 'button_mech',
      payload: { pairs: [{ pin_a: 6, state_a: 'BUT1', pin_b: 2, state_b: 'BUT1', vdrop_ab: 0, vdrop_ba: 0 }] },
    };
    shell!.emit('device-event', press);
    shell!.emit('device-event', INSERT);
    expect(seen).toEqual(['a button_mech 1', 'b button_mech', 'c button_mech', 'a insert 1', 'c insert']);
  });

  it('keep reaching the other subscribers when one throws, and the fault still surfaces', async () => {
    await startInShell();
    const seen: string[] = [];
    const later: Array<() => void> = [];
    vi.spyOn(globalThis, 'queueMicrotask').mockImplementation((task) => later.push(task));
    store.subscribe(() => {
      throw new Error('bug in a screen');
    });
    store.subscribe((e) => seen.push(e.kind));
    shell!.emit('device-event', INSERT);
    expect(seen).toEqual(['insert']);
    expect(later).toHaveLength(1);
    expect(() => later[0]!()).toThrow('bug in a screen');
  });
});

describe('key reports', () => {
  const mech = (a: number, b: number, state: string): DeviceEvent => ({
    kind: 'button_mech',
    payload: { pairs: [{ pin_a: a, state_a: state, pin_b: b, state_b: state, vdrop_ab: 0, vdrop_ba: 0 }] },
  });

  it('are in the snapshot at once, and the screens are told once for a task’s worth of them', async () => {
    await startInShell();
    let told = 0;
    store.subscribeState(() => told++);
    const reads: string[][] = [];
    store.subscribe(() => reads.push(store.getSnapshot().state.lastMech.map((p) => `${p.pin_a}-${p.pin_b}:${p.state_a}`)));
    shell!.emit('device-event', mech(6, 2, 'BUT1'));
    const first = store.getSnapshot();
    shell!.emit('device-event', mech(7, 2, 'BUT1'));
    shell!.emit('device-event', mech(2, 6, 'BUT0'));
    shell!.emit('device-event', { kind: 'button_cap', payload: { pins: [{ pin: 9, state: 'TCH1' }] } });
    expect(reads).toEqual([['6-2:BUT1'], ['6-2:BUT1', '7-2:BUT1'], ['2-6:BUT0', '7-2:BUT1'], ['2-6:BUT0', '7-2:BUT1']]);
    expect(store.getSnapshot().state.lastCap).toEqual([{ pin: 9, state: 'TCH1' }]);
    expect(store.getSnapshot().pinStates.slice(0, 10)).toEqual([
      'NOT_CONNECTED', 'NOT_CONNECTED', 'BUT1', 'NOT_CONNECTED', 'NOT_CONNECTED',
      'NOT_CONNECTED', 'BUT0', 'BUT1', 'NOT_CONNECTED', 'TCH1',
    ]);
    // A snapshot read earlier stays as it was.
    expect(first.state.lastMech).toHaveLength(1);
    expect(store.getSnapshot()).toBe(store.getSnapshot());
    expect(told).toBe(0);
    await flush();
    expect(told).toBe(1);
  });

  it('keep the connector’s pins the same list while they show the same, a new one once they change', async () => {
    await startInShell();
    shell!.emit('device-event', mech(6, 2, 'BUT0'));
    const released = store.getSnapshot().pinStates;
    // Pressed and released within one task: the state's list is new, the pins are not.
    shell!.emit('device-event', mech(6, 2, 'BUT1'));
    shell!.emit('device-event', mech(6, 2, 'BUT0'));
    expect(store.getSnapshot().state.lastMech.map((p) => p.state_a)).toEqual(['BUT0']);
    expect(store.getSnapshot().pinStates).toBe(released);
    shell!.emit('device-event', mech(6, 2, 'BUT1'));
    const pressed = store.getSnapshot().pinStates;
    expect(pressed).not.toBe(released);
    expect([pressed[2], pressed[6]]).toEqual(['BUT1', 'BUT1']);
  });

  it('leave the status as it was; everything else gives a new one', async () => {
    await startInShell();
    const before = store.getStatus();
    shell!.emit('device-event', mech(6, 2, 'BUT1'));
    shell!.emit('device-event', { kind: 'static_measure', payload: { pairs: [] } });
    store.actions.clearResults();
    expect(store.getStatus()).toBe(before);
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    const connected = store.getStatus();
    expect(connected).not.toBe(before);
    expect([connected.connected, connected.state.connection]).toEqual([true, { state: 'connected', info: TESTER_INFO }]);
    store.actions.notify('hello');
    expect(store.getStatus().state.snackbar?.message).toBe('hello');
    expect(store.getStatus()).toBe(store.getStatus());
  });

  it('give way to a clear and to a static measurement in their order', async () => {
    await startInShell();
    let told = 0;
    store.subscribeState(() => told++);
    shell!.emit('device-event', mech(6, 2, 'BUT1'));
    store.actions.clearResults();
    // The clear is told at once and covers the report before it.
    expect(told).toBe(1);
    expect(store.getSnapshot().state.lastMech).toEqual([]);
    shell!.emit('device-event', mech(7, 2, 'BUT1'));
    shell!.emit('device-event', { kind: 'static_measure', payload: { pairs: [] } });
    shell!.emit('device-event', mech(8, 2, 'BUT1'));
    expect(store.getSnapshot().state.lastMech.map((p) => p.pin_a)).toEqual([8]);
    await flush();
    expect(told).toBe(3);
  });
});

describe('one source at a time', () => {
  const demoConnected = async () => {
    const connecting = store.actions.connectDemo();
    await vi.advanceTimersByTimeAsync(200);
    await connecting;
    await vi.advanceTimersByTimeAsync(50);
  };

  it('keeps a tester connection the back end still holds away from the demo', async () => {
    await startInShell({ get_connection: () => TESTER_INFO });
    await demoConnected();
    const seen: string[] = [];
    store.subscribe((e) => seen.push(e.kind));
    const before = store.getSnapshot();

    shell!.emit('device-event', INSERT);
    shell!.emit('device-event', { kind: 'static_measure', payload: { pairs: [] } });
    shell!.emit('connection-state', { state: 'disconnected', reason: 'read error' });
    shell!.emit('device-error', { message: 'CRC mismatch' });

    expect(seen).toEqual([]);
    expect(store.getSnapshot().state).toBe(before.state);
    expect(store.getSnapshot()).toMatchObject({ connected: true, isDemo: true });
    expect(store.getSnapshot().backend).toBe(before.backend);
  });

  it('keeps the demo away from a tester chosen after it', async () => {
    await startInShell({ connect: () => TESTER_INFO });
    await demoConnected();
    demo.insert();
    const scan = store.getSnapshot().backend.mesButtonMech();
    await vi.advanceTimersByTimeAsync(5);
    await scan;
    const armed = demo.detectRemove();
    await vi.advanceTimersByTimeAsync(5);
    await armed;
    await store.actions.disconnect();
    expect(store.getSnapshot().isDemo).toBe(true);

    store.actions.selectPort('/dev/ttyACM0');
    await store.actions.connect();
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    await flush();
    const seen: string[] = [];
    store.subscribe((e) => seen.push(e.kind));
    // The demo, driven directly (as the tour does), must not reach the tester's screens.
    const again = demo.connect();
    await vi.advanceTimersByTimeAsync(250);
    await again;
    demo.remove();
    await vi.advanceTimersByTimeAsync(500);

    expect(seen).toEqual([]);
    expect(store.getSnapshot().state.connection).toEqual({ state: 'connected', info: TESTER_INFO });
    expect(store.getSnapshot().isDemo).toBe(false);
  });

  it('takes the tester’s events again once the operator connects it', async () => {
    await startInShell({ connect: () => TESTER_INFO });
    await demoConnected();
    await store.actions.disconnect();
    store.actions.selectPort('__auto__');
    await store.actions.connect();
    const seen: string[] = [];
    store.subscribe((e) => seen.push(e.kind));
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    shell!.emit('device-event', INSERT);
    expect(seen).toEqual(['insert']);
    expect(store.getSnapshot().connected).toBe(true);
  });
});

describe('disconnect', () => {
  it.each([
    ['the demo device when it is connected', true, 0],
    ['the back end otherwise', false, 1],
  ])('goes to %s', async (_what, useDemo, nativeCalls) => {
    await startInShell({ disconnect: () => null, get_connection: () => TESTER_INFO });
    if (useDemo) {
      const connecting = store.actions.connectDemo();
      await vi.advanceTimersByTimeAsync(200);
      await connecting;
    }
    await store.actions.disconnect();
    expect(shell!.callsOf('disconnect')).toHaveLength(nativeCalls);
    expect(demo.connected).toBe(false);
  });

  it('goes to the demo device outside the shell, connected or not', async () => {
    await startInBrowser();
    await store.actions.disconnect();
    expect(snackbar()).toBeNull();
  });

  it('reports a failure', async () => {
    await startInShell({ get_connection: () => TESTER_INFO });
    shell!.fail('disconnect', 'background task failed');
    await store.actions.disconnect();
    expect(snackbar()).toMatchObject({ message: 'Disconnect: background task failed', severity: 'error' });
    expect(store.getSnapshot().connected).toBe(true);
  });
});

describe('firmware update', () => {
  it('opens the dialog with a fresh record and progress', async () => {
    await startInShell({ get_connection: () => TESTER_INFO });
    await store.actions.openFirmwareUpdate();
    expect(store.getSnapshot().state).toMatchObject({ fwDialogOpen: true, fwProgress: null, firmware: CURRENT });
  });

  it('follows the progress and fetches the firmware again after the update', async () => {
    const after: FirmwareInfo = { ...CURRENT, current: V(1, 3, 0) };
    let finish!: (v: unknown) => void;
    await startInShell({ get_connection: () => TESTER_INFO, update_firmware: () => new Promise((done) => (finish = done)) });
    const update = store.actions.updateFirmware();
    expect(store.getSnapshot().state.fwProgress).toEqual({ phase: 'entering' });
    shell!.emit('fw-update', { phase: 'flashing', progress: 0.25, message: 'Flashing' });
    expect(store.getSnapshot().state.fwProgress).toEqual({ phase: 'flashing', progress: 0.25, message: 'Flashing' });
    // A tester request made meanwhile waits for the update.
    shell!.answer('mes_static', () => null);
    void store.getSnapshot().backend.mesStatic();
    await flush();
    expect(shell!.callsOf('mes_static')).toEqual([]);
    shell!.answer('firmware_info', () => after);
    finish(V(1, 3, 0));
    await update;
    await flush();
    expect(store.getSnapshot().state.firmware).toEqual(after);
    expect(shell!.callsOf('mes_static')).toHaveLength(1);
  });

  it.each([
    ['the tester', 'tester is not in its ROM bootloader', 'tester is not in its ROM bootloader'],
    ['the demo device', null, 'Error: The demo device cannot be updated over USB.'],
  ])('shows a failure of %s in the dialog', async (_what, nativeError, shown) => {
    await startInShell({ get_connection: () => TESTER_INFO });
    if (nativeError === null) {
      const connecting = store.actions.connectDemo();
      await vi.advanceTimersByTimeAsync(200);
      await connecting;
    } else {
      shell!.fail('update_firmware', nativeError);
    }
    await store.actions.updateFirmware();
    expect(store.getSnapshot().state.fwProgress).toEqual({ phase: 'error', message: shown });
  });

  it('keeps a failed update through closing and opening the dialog until a tester connects again', async () => {
    await startInShell({ get_connection: () => TESTER_INFO });
    const failure = 'write-memory failed: the bootloader answered status 10004';
    shell!.fail('update_firmware', failure);
    await store.actions.openFirmwareUpdate();
    await store.actions.updateFirmware();
    // The tester sits in its bootloader: no serial port, no connection.
    shell!.emit('connection-state', { state: 'disconnected' });
    store.actions.closeFirmwareUpdate();
    expect(store.getSnapshot().state).toMatchObject({ fwDialogOpen: false, fwProgress: { phase: 'error', message: failure } });
    await store.actions.openFirmwareUpdate();
    expect(store.getSnapshot().state).toMatchObject({ fwDialogOpen: true, fwProgress: { phase: 'error', message: failure } });
    store.actions.closeFirmwareUpdate();
    shell!.emit('connection-state', { state: 'connected', info: TESTER_INFO });
    expect(store.getSnapshot().state.fwProgress).toBeNull();
    await store.actions.openFirmwareUpdate();
    store.actions.closeFirmwareUpdate();
    expect(store.getSnapshot().state).toMatchObject({ fwDialogOpen: false, fwProgress: null });
  });
});

describe('notifications and run', () => {
  it('numbers every notification and defaults to info', async () => {
    await startInBrowser();
    store.actions.notify('one');
    store.actions.notify('one', 'success');
    expect(snackbar()).toEqual({ id: 2, message: 'one', severity: 'success' });
    store.actions.dismissSnackbar();
    expect(snackbar()).toBeNull();
    store.actions.notify('two');
    expect(snackbar()).toEqual({ id: 3, message: 'two', severity: 'info' });
  });

  it.each<[string, () => unknown, string | null]>([
    ['a page failure', () => Promise.reject(new Error('demo device is not connected')), 'Save: Error: demo device is not connected'],
    ['a native error text', () => Promise.reject('cannot write /x: permission denied'), 'Save: cannot write /x: permission denied'],
    ['a thrown failure', () => {
      throw new Error('boom');
    }, 'Save: Error: boom'],
    ['success', () => 7, null],
  ])('run turns %s into its notification', async (_what, work, text) => {
    await startInBrowser();
    await store.actions.run('Save', work);
    expect(message() ?? null).toBe(text);
    if (text !== null) expect(snackbar()!.severity).toBe('error');
  });
});

describe('stopping', () => {
  it('removes every listener, also those whose registration completes later', async () => {
    shell = installFakeShell({ commands: { get_connection: () => null, list_ports: () => [] } });
    const slow = createNativeBackend();
    let release!: () => void;
    const gate = new Promise<void>((done) => (release = done));
    const wrapped = {
      ...slow,
      onDeviceEvent: async (h: (e: DeviceEvent) => void) => {
        await gate;
        return slow.onDeviceEvent(h);
      },
    };
    store = createDeviceStore({ inShell: true, native: wrapped, installUdevRule: nativeApi.installUdevRule, demo });
    const stopFirst = store.start();
    stopFirst();
    stop = store.start();
    await flush();
    expect(shell.listenerCount('connection-state')).toBe(1);
    release();
    await flush();
    expect(shell.listenerCount('device-event')).toBe(1);
    const seen: string[] = [];
    store.subscribe((e) => seen.push(e.kind));
    shell.emit('device-event', INSERT);
    expect(seen).toEqual(['insert']);
    stop();
    await flush();
    for (const event of ['device-event', 'connection-state', 'device-error', 'fw-update']) {
      expect(shell.listenerCount(event)).toBe(0);
    }
  });
});
