// Key discovery's engine: one machine store running discoveryMachine for the
// life of the page, fed with the device events, the loss of the connection and
// the operator's actions, and the one place where its effects are executed.
// DiscoveryProvider is the thin React side of it.
//
// It lives above the series store (not inside the Discovery tab) so that the
// series can refuse to start while a run drives the tester.

import { createDeviceMachine, type MachineDeviceSource } from '../machine/deviceMachineStore';
import type { DeviceCalls } from '../machine/runEffect';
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

export type DiscoveryDeviceSource = MachineDeviceSource<{ backend: DeviceCalls; connected: boolean }>;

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
  const currentProject = () => project.getState().project;
  const running = () => discoveryRunning(store.getState().phase);

  // A run that loses the tester ends like a failed call.
  const watchConnection = () => {
    if (running() && !device.getSnapshot().connected) {
      send({ type: 'ipcError', call: 'connection', message: 'device disconnected' });
    }
  };

  const { store, send, start } = createDeviceMachine<DiscoveryState, DiscoveryEvent, ReturnType<DiscoveryDeviceSource['getSnapshot']>>({
    device,
    machine: (state, event) => discoveryMachine(state, event, { project: currentProject() }),
    initialState: INITIAL_DISCOVERY_STATE,
    running: (state) => discoveryRunning(state.phase),
    // Without a run the machine ignores the tester's events.
    hearsDevice: (state) => state.phase !== 'idle',
    config: () => currentProject().config,
    events: {
      device: (event) => ({ type: 'device', event }),
      // The run has one timer.
      timer: () => ({ type: 'timer', id: CALIB_TIMER }),
      ipcError: (call, message) => ({ type: 'ipcError', call, message }),
    },
    ownEffect: (effect) => {
      switch (effect.type) {
        case 'setStatic':
          project.actions.setStatic(effect.pairs);
          return true;
        case 'assign':
          project.actions.assignContact(effect.markerId, effect.contact);
          return true;
        case 'unassign':
          project.actions.assignContact(effect.markerId, null);
          return true;
        default:
          return false;
      }
    },
    watchDevice: watchConnection,
  });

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

  return {
    actions,
    getState: () => store.getState(),
    subscribe: (listener) => store.subscribe(() => listener()),
    send,
    running,
    start,
  };
}
