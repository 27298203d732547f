// What the series and key discovery engines share: a machine store fed with
// the device store's events, whose device calls, timers and notifications
// runEffect executes against the device store's backend of the moment, and a
// start that subscribes to the device store and whose stop cancels every
// timer the machine left pending.

import type { DeviceEvent } from '../device/types';
import { createMachineStore, type MachineStore, type Transition } from './createMachineStore';
import type { IpcCall, MachineEffect, NotifySeverity } from './machineEffect';
import { cancelAllTimers, runEffect, type DeviceCalls, type TimerMap } from './runEffect';

/** What a machine needs of the device store. */
export interface MachineDeviceSource<Snapshot extends { backend: DeviceCalls; connected: boolean }> {
  getSnapshot(): Snapshot;
  subscribeState(listener: () => void): () => void;
  subscribe(handler: (event: DeviceEvent) => void): () => void;
  notify(message: string, severity: NotifySeverity): void;
}

/** The device store as a machine sees it. */
export function machineDeviceSource<Snapshot extends { backend: DeviceCalls; connected: boolean }>(device: {
  getSnapshot(): Snapshot;
  subscribeState(listener: () => void): () => void;
  subscribe(handler: (event: DeviceEvent) => void): () => void;
  actions: { notify(message: string, severity: NotifySeverity): void };
}): MachineDeviceSource<Snapshot> {
  return {
    getSnapshot: () => device.getSnapshot(),
    subscribeState: (listener) => device.subscribeState(listener),
    subscribe: (handler) => device.subscribe(handler),
    notify: (message, severity) => device.actions.notify(message, severity),
  };
}

export interface DeviceMachineOptions<S, E, Snapshot extends { backend: DeviceCalls; connected: boolean }> {
  device: MachineDeviceSource<Snapshot>;
  machine: (state: S, event: E) => Transition<S, MachineEffect>;
  initialState: S;
  /** The project's test settings at this moment. */
  config: () => { sensitivity: number; buzzer: number };
  /** The machine's own events for a device event, a fired timer and a failed device call. */
  events: {
    device: (event: DeviceEvent) => E;
    timer: (id: string) => E;
    ipcError: (call: IpcCall, message: string) => E;
  };
  /**
   * Whether the machine is in a run (a series, a discovery run). A device call
   * belongs to the run in which it was made; its failure after that run ended
   * is not the business of the next one.
   */
  running: (state: S) => boolean;
  /**
   * Whether the machine looks at device events in this state. Those it would
   * ignore are not handed to it: a tester streams key reports by the
   * thousand while nothing runs. All of them when not given.
   */
  hearsDevice?: (state: S) => boolean;
  /** Executes the effects that are the machine's own; false hands the effect on to runEffect. */
  ownEffect?: (effect: MachineEffect, store: MachineStore<S, E>) => boolean;
  /** Called at the start and on every change of the device store. */
  watchDevice?: () => void;
}

export interface DeviceMachine<S, E> {
  store: MachineStore<S, E>;
  send: (event: E) => void;
  /** Subscribes to the device store; returns the stop, which also cancels every pending timer. */
  start: () => () => void;
}

export function createDeviceMachine<S, E, Snapshot extends { backend: DeviceCalls; connected: boolean }>(
  options: DeviceMachineOptions<S, E, Snapshot>,
): DeviceMachine<S, E> {
  const { device, events } = options;
  const timers: TimerMap = new Map();
  // Assigned right below; the executor only runs once events flow.
  let store: MachineStore<S, E>;
  const send = (event: E) => store.send(event);
  const host = {
    backend: () => device.getSnapshot().backend,
    config: options.config,
    timers,
    onTimer: (id: string) => send(events.timer(id)),
    onIpcError: (call: IpcCall, message: string) => send(events.ipcError(call, message)),
    notify: (message: string, severity: NotifySeverity) => device.notify(message, severity),
  };
  // Runs are counted as the machine enters them; listeners see a new state
  // before its effects run, so a run's first call already carries its number.
  let run = 0;
  let inRun = false;
  store = createMachineStore<S, E, MachineEffect>(options.machine, options.initialState, (effect) => {
    if (options.ownEffect?.(effect, store)) return;
    if (effect.type !== 'ipc') {
      runEffect(effect, host);
      return;
    }
    const callRun = run;
    runEffect(effect, {
      ...host,
      onIpcError: (call, message) => {
        if (callRun === run) send(events.ipcError(call, message));
      },
    });
  });
  store.subscribe((state) => {
    const now = options.running(state);
    if (now && !inRun) run += 1;
    inRun = now;
  });

  const start = (): (() => void) => {
    const hears = options.hearsDevice;
    const stopEvents = device.subscribe((event) => {
      if (hears === undefined || hears(store.getState())) send(events.device(event));
    });
    const watch = options.watchDevice;
    const stopWatch = watch ? device.subscribeState(watch) : () => {};
    watch?.();
    return () => {
      stopEvents();
      stopWatch();
      cancelAllTimers(timers);
    };
  };
  return { store, send, start };
}
