// A tester simulated inside the page, so the whole interface works without
// hardware and in a plain browser. It answers requests after a short delay and
// sends the events a tester would; the panel and the tour insert, remove and
// press keys on its one simulated keypad.

import type { DeviceBackend, Handler, Unsubscribe } from '../device/DeviceBackend';
import type {
  ConnectionInfo,
  ConnectionState,
  DeviceErrorRecord,
  DeviceEvent,
  FirmwareInfo,
  FirmwareVersion,
} from '../device/types';
import { createListenerSet } from './listenerSet';
import {
  defaultDemoKeypad,
  keyReport,
  measureStatic,
  unknownKeyContact,
  type DemoFaultId,
  type DemoKey,
  type DemoKeypad,
  type Streaming,
} from './demoKeypad';

export const DEMO_PORT_NAME = 'DEMO';
export const DEMO_SERIAL_NUMBER = 'DEMO0001';
export const DEMO_FIRMWARE: FirmwareVersion = Object.freeze({ major: 1, minor: 1, patch: 0 });
const BUNDLED_FIRMWARE: FirmwareVersion = Object.freeze({ major: 1, minor: 2, patch: 0 });

/** How long the simulated tester takes, in milliseconds. */
export const DEMO_TIMINGS = Object.freeze({
  request: 5,
  connect: 200,
  calibAfterConnect: 50,
  detect: 300,
  detectAfterHandling: 100,
  staticMeasure: 120,
  calibAfterCap: 300,
  keyTap: 150,
});

export const DEMO_NOT_CONNECTED = 'demo device is not connected';
export const DEMO_NO_FIRMWARE_UPDATE = 'The demo device cannot be updated over USB.';

export type Buzz = 'ok' | 'err' | null;

export interface DemoDevice extends DeviceBackend {
  insert(): void;
  remove(): void;
  setKey(index: number, down: boolean): void;
  tapKey(index: number): void;
  tapUnknownKey(): void;
  /** Replaces the simulated keypad; no key stays pressed. */
  setDut(keypad: DemoKeypad): void;
  setFault(id: DemoFaultId, on: boolean): void;
  /** Told after every change the panel shows. */
  onChange(listener: () => void): Unsubscribe;
  readonly isStreaming: Streaming;
  readonly connected: boolean;
  readonly inserted: boolean;
  readonly pressed: readonly number[];
  readonly faults: readonly DemoFaultId[];
  readonly lastBuzz: Buzz;
  readonly dut: DemoKeypad;
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export function createDemoDevice(): DemoDevice {
  let info: ConnectionInfo | null = null;
  let streaming: Streaming = 'none';
  let detecting: 'insert' | 'remove' | null = null;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  let pending: string | null = null;
  let dut: DemoKeypad = defaultDemoKeypad;
  let faults: readonly DemoFaultId[] = [];
  let inserted = false;
  let pressed: number[] = [];
  let lastBuzz: Buzz = null;

  const events = createListenerSet<DeviceEvent>();
  const conn = createListenerSet<ConnectionState>();
  const errors = createListenerSet<DeviceErrorRecord>();
  const changed = createListenerSet<void>();
  const notifyChange = () => changed.emit(undefined);

  // A delayed action runs only if the device is still connected when it expires.
  const after = (ms: number, action: () => void) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (info !== null) action();
    }, ms);
    timers.add(timer);
  };

  const requireConnection = () => {
    if (info === null) throw new Error(DEMO_NOT_CONNECTED);
  };

  async function request<T>(name: string, action: () => T): Promise<T> {
    if (pending !== null) throw new Error(`another request (${pending}) is still pending`);
    pending = name;
    try {
      await sleep(DEMO_TIMINGS.request);
      return action();
    } finally {
      pending = null;
    }
  }

  const fireDetect = (kind: 'insert' | 'remove') => {
    if (detecting !== kind) return;
    detecting = null;
    events.emit({ kind });
  };

  const emitKey = (contact: DemoKey['contact'], down: boolean) => {
    const report = keyReport(contact, down, streaming);
    if (report !== null) events.emit(report);
  };

  const setKey = (index: number, down: boolean) => {
    const key = dut.keys[index];
    if (key === undefined || !inserted) return;
    const held = pressed.includes(index);
    if (down && !held) pressed = [...pressed, index];
    if (!down && held) pressed = pressed.filter((i) => i !== index);
    notifyChange();
    emitKey(key.contact, down);
  };

  const device: DemoDevice = {
    listPorts: async () => [],

    async connect() {
      conn.emit({ state: 'connecting', port: DEMO_PORT_NAME });
      await sleep(DEMO_TIMINGS.connect);
      const connected: ConnectionInfo = {
        port: DEMO_PORT_NAME,
        firmware: { ...DEMO_FIRMWARE },
        serial_number: DEMO_SERIAL_NUMBER,
      };
      info = connected;
      conn.emit({ state: 'connected', info: connected });
      after(DEMO_TIMINGS.calibAfterConnect, () => events.emit({ kind: 'calib_done' }));
      notifyChange();
      return connected;
    },

    async disconnect() {
      info = null;
      streaming = 'none';
      detecting = null;
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      conn.emit({ state: 'disconnected' });
      notifyChange();
    },

    getConnection: async () => info,

    ping: () =>
      request('Id', () => {
        requireConnection();
        return { ...DEMO_FIRMWARE };
      }),

    setConfig: () => request('Cfg', requireConnection),

    detectInsert: () =>
      request('DetectInsert', () => {
        requireConnection();
        detecting = 'insert';
        if (inserted) after(DEMO_TIMINGS.detect, () => fireDetect('insert'));
      }),

    detectRemove: () =>
      request('DetectRemove', () => {
        requireConnection();
        detecting = 'remove';
        if (!inserted) after(DEMO_TIMINGS.detect, () => fireDetect('remove'));
      }),

    mesStatic: () =>
      request('MesStatic', () => {
        requireConnection();
        // Measured when the report goes out, as a tester would.
        after(DEMO_TIMINGS.staticMeasure, () =>
          events.emit({ kind: 'static_measure', payload: { pairs: measureStatic(dut, inserted, new Set(faults)) } }),
        );
      }),

    mesButtonMech: () =>
      request('MesButtonMech', () => {
        requireConnection();
        streaming = 'mech';
        notifyChange();
      }),

    mesButtonCap: () =>
      request('MesButtonCap', () => {
        requireConnection();
        streaming = 'cap';
        after(DEMO_TIMINGS.calibAfterCap, () => events.emit({ kind: 'calib_done' }));
        notifyChange();
      }),

    buzErr: () =>
      request('BuzEr', () => {
        lastBuzz = 'err';
        notifyChange();
      }),

    buzOk: () =>
      request('BuzOk', () => {
        lastBuzz = 'ok';
        notifyChange();
      }),

    idle: () =>
      request('Idle', () => {
        streaming = 'none';
        detecting = null;
        notifyChange();
      }),

    async firmwareInfo() {
      const answer: FirmwareInfo = {
        bundled: { ...BUNDLED_FIRMWARE },
        update_available: info !== null,
        can_self_update: false,
      };
      if (info !== null) answer.current = { ...DEMO_FIRMWARE };
      return answer;
    },

    async updateFirmware() {
      throw new Error(DEMO_NO_FIRMWARE_UPDATE);
    },

    onDeviceEvent: async (handler: Handler<DeviceEvent>) => events.add(handler),
    onConnectionState: async (handler: Handler<ConnectionState>) => conn.add(handler),
    // The demo never reports a link error; the subscription exists for symmetry with a tester.
    onDeviceError: async (handler: Handler<DeviceErrorRecord>) => errors.add(handler),
    onFwUpdate: async () => () => {},

    insert() {
      inserted = true;
      notifyChange();
      after(DEMO_TIMINGS.detectAfterHandling, () => fireDetect('insert'));
    },

    remove() {
      inserted = false;
      pressed = [];
      // The beep belonged to the keypad that went.
      lastBuzz = null;
      notifyChange();
      after(DEMO_TIMINGS.detectAfterHandling, () => fireDetect('remove'));
    },

    setKey,

    tapKey(index) {
      setKey(index, true);
      after(DEMO_TIMINGS.keyTap, () => setKey(index, false));
    },

    tapUnknownKey() {
      if (!inserted) return;
      const contact = unknownKeyContact(dut, streaming);
      if (contact === null) return;
      emitKey(contact, true);
      after(DEMO_TIMINGS.keyTap, () => emitKey(contact, false));
    },

    setDut(keypad) {
      dut = keypad;
      pressed = [];
      notifyChange();
    },

    setFault(id, on) {
      const others = faults.filter((f) => f !== id);
      faults = on ? [...others, id] : others;
      notifyChange();
    },

    onChange: (listener) => changed.add(listener),

    get isStreaming() {
      return streaming;
    },
    get connected() {
      return info !== null;
    },
    get inserted() {
      return inserted;
    },
    get pressed() {
      return pressed;
    },
    get faults() {
      return faults;
    },
    get lastBuzz() {
      return lastBuzz;
    },
    get dut() {
      return dut;
    },
  };
  return device;
}

/** The page's one demo device; tests make their own with createDemoDevice(). */
export const demoDevice: DemoDevice = createDemoDevice();
