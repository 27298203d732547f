// Key discovery's engine: one machine store running discoveryMachine for the
// life of the page, fed with the device events, the loss of the connection and
// the operator's actions, and the one place where its effects are executed.
// DiscoveryProvider is the thin React side of it.
//
// It lives above the series store (not inside the Discovery tab) so that the
// series can refuse to start while a run drives the tester.

import type { DeviceEvent } from '../device/types';
import { createMachineStore, type MachineStore } from '../machine/createMachineStore';
import type { MachineEffect, NotifySeverity } from '../machine/machineEffect';
import { cancelAllTimers, runEffect, type DeviceCalls, type EffectHost, type TimerMap } from '../machine/runEffect';
import type { ProjectActions } from '../project/projectStore';
import type { ProjectState } from '../project/types';
import {
  CALIB_TIMER,
  INITIAL_DISCOVERY_STATE,
  discoveryMachine,
  discoveryRunning,
  type DiscoveryEvent,
  type DiscoveryState,
} from './discoveryMachine';
import { keyMarkers } from './discoveryView';

/** Why a test series may not start while a run is under way. */
export const DISCOVERY_RUNNING_REFUSAL = 'Finish the running key discovery first';

export interface DiscoveryActions {
  /** Starts a run over the project's key markers, in marker order. */
  start(): void;
  finish(): void;
  skip(): void;
  back(): void;
  select(markerId: string): void;
  acceptConflict(): void;
  rejectConflict(): void;
}

export interface DiscoveryDeviceSource {
  getSnapshot(): { backend: DeviceCalls; connected: boolean };
  subscribeState(listener: () => void): () => void;
  subscribe(handler: (event: DeviceEvent) => void): () => void;
  notify(message: string, severity: NotifySeverity): void;
}

export interface DiscoveryProjectSource {
  getState(): ProjectState;
  readonly actions: Pick<ProjectActions, 'setStatic' | 'assignContact'>;
}

export interface DiscoveryStoreOptions {
  device: DiscoveryDeviceSource;
  project: DiscoveryProjectSource;
}

export interface DiscoveryStore {
  readonly actions: DiscoveryActions;
  getState(): DiscoveryState;
  subscribe(listener: () => void): () => void;
  send(event: DiscoveryEvent): void;
  /** Whether a run is under way now. */
  running(): boolean;
  /** Subscribes to the device store; returns the stop, which also cancels every pending timer. */
  start(): () => void;
}

export function createDiscoveryStore({ device, project }: DiscoveryStoreOptions): DiscoveryStore {
  const timers: TimerMap = new Map();
  const currentProject = () => project.getState().project;

  // Assigned right below; the executor only runs once events flow.
  let store: MachineStore<DiscoveryState, DiscoveryEvent>;
  const send = (event: DiscoveryEvent) => store.send(event);

  const host: EffectHost = {
    backend: () => device.getSnapshot().backend,
    config: () => currentProject().config,
    timers,
    // The run has one timer.
    onTimer: () => send({ type: 'timer', id: CALIB_TIMER }),
    onIpcError: (call, message) => send({ type: 'ipcError', call, message }),
    notify: (message, severity) => device.notify(message, severity),
  };

  store = createMachineStore<DiscoveryState, DiscoveryEvent, MachineEffect>(
    (state, event) => discoveryMachine(state, event, { project: currentProject() }),
    INITIAL_DISCOVERY_STATE,
    (effect) => {
      switch (effect.type) {
        case 'setStatic':
          project.actions.setStatic(effect.pairs);
          return;
        case 'assign':
          project.actions.assignContact(effect.markerId, effect.contact);
          return;
        case 'unassign':
          project.actions.assignContact(effect.markerId, null);
          return;
        default:
          runEffect(effect, host);
      }
    },
  );

  const running = () => discoveryRunning(store.getState().phase);

  // A run that loses the tester ends like a failed call.
  const watchConnection = () => {
    if (running() && !device.getSnapshot().connected) {
      send({ type: 'ipcError', call: 'connection', message: 'device disconnected' });
    }
  };

  const actions: DiscoveryActions = {
    start: () => {
      const p = currentProject();
      send({ type: 'start', markerIds: keyMarkers(p).map((m) => m.id), capacitive: p.config.capacitive });
      watchConnection();
    },
    finish: () => send({ type: 'finish' }),
    skip: () => send({ type: 'skip' }),
    back: () => send({ type: 'back' }),
    select: (markerId) => send({ type: 'select', markerId }),
    acceptConflict: () => send({ type: 'acceptConflict' }),
    rejectConflict: () => send({ type: 'rejectConflict' }),
  };

  const start = (): (() => void) => {
    const stopEvents = device.subscribe((event) => send({ type: 'device', event }));
    const stopWatch = device.subscribeState(watchConnection);
    watchConnection();
    return () => {
      stopEvents();
      stopWatch();
      cancelAllTimers(timers);
    };
  };

  return {
    actions,
    getState: () => store.getState(),
    subscribe: (listener) => store.subscribe(() => listener()),
    send,
    running,
    start,
  };
}
