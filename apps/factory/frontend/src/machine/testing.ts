// Stand-ins for the tests of the machines' engines: a tester backend that
// records every device call (and fails the ones told to), and a device store
// that the test feeds with events and connection changes.

import type { DeviceEvent } from '../device/types';
import type { MachineDeviceSource } from './deviceMachineStore';
import type { DeviceCalls } from './runEffect';

export type RecordedCall = [string, ...unknown[]];

export interface FakeDeviceCalls {
  backend: DeviceCalls;
  /** Every call in order, with its arguments. */
  calls: RecordedCall[];
  /** Calls by name that reject with the value given. */
  failing: Map<string, unknown>;
  /** Calls by name that stay pending until the test settles them through `held`. */
  holding: Set<string>;
  /** The calls kept pending, oldest first. */
  held: HeldCall[];
}

export interface HeldCall {
  name: string;
  fail(error: unknown): void;
  pass(): void;
}

export function fakeDeviceCalls(): FakeDeviceCalls {
  const calls: RecordedCall[] = [];
  const failing = new Map<string, unknown>();
  const holding = new Set<string>();
  const held: HeldCall[] = [];
  const op =
    (name: string) =>
    (...args: unknown[]): Promise<void> => {
      calls.push([name, ...args]);
      if (holding.has(name)) {
        return new Promise((pass, fail) => held.push({ name, fail, pass: () => pass() }));
      }
      return failing.has(name) ? Promise.reject(failing.get(name)) : Promise.resolve();
    };
  const backend: DeviceCalls = {
    idle: op('idle'),
    setConfig: op('setConfig'),
    detectInsert: op('detectInsert'),
    detectRemove: op('detectRemove'),
    mesStatic: op('mesStatic'),
    mesButtonMech: op('mesButtonMech'),
    mesButtonCap: op('mesButtonCap'),
    buzOk: op('buzOk'),
    buzErr: op('buzErr'),
  };
  return { backend, calls, failing, holding, held };
}

export interface FakeDeviceSource<Snapshot extends { backend: DeviceCalls; connected: boolean }> {
  source: MachineDeviceSource<Snapshot>;
  /** The notifications, as [message, severity]. */
  notes: Array<[string, string]>;
  /** Delivers a device event to every subscriber. */
  emit(event: DeviceEvent): void;
  /** Changes the snapshot and tells the state's subscribers. */
  change(next: Partial<Snapshot>): void;
  /** How many subscriptions are open. */
  listeners(): number;
}

export function fakeDeviceSource<Snapshot extends { backend: DeviceCalls; connected: boolean }>(
  initial: Snapshot,
): FakeDeviceSource<Snapshot> {
  let snapshot = initial;
  const stateListeners = new Set<() => void>();
  const handlers = new Set<(event: DeviceEvent) => void>();
  const notes: Array<[string, string]> = [];
  return {
    source: {
      getSnapshot: () => snapshot,
      subscribeState: (listener) => {
        stateListeners.add(listener);
        return () => stateListeners.delete(listener);
      },
      subscribe: (handler) => {
        handlers.add(handler);
        return () => handlers.delete(handler);
      },
      notify: (message, severity) => notes.push([message, severity]),
    },
    notes,
    emit: (event) => {
      for (const handler of [...handlers]) handler(event);
    },
    change: (next) => {
      snapshot = { ...snapshot, ...next };
      for (const listener of [...stateListeners]) listener();
    },
    listeners: () => handlers.size + stateListeners.size,
  };
}
