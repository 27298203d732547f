// The series' engine: one machine store running sessionMachine for the life
// of the page, fed with the device events, the loss of the connection and the
// operator's actions, and the one place where its effects are executed.
// SessionProvider is the thin React side of it.

import { buildReference } from '../project/buildReference';
import type { Project, ProjectState, Reference } from '../project/types';
import { createDeviceMachine, type MachineDeviceSource } from '../machine/deviceMachineStore';
import type { DeviceCalls } from '../machine/runEffect';
import { exportCsv } from '../results/exportCsv';
import { chooseLiveLogPath, createLiveLog } from '../results/liveLog';
import { errorText, type SaveDialogOptions } from '../shell/shell';
import { startRefusal } from './startRefusal';
import {
  INITIAL_SESSION_STATE,
  sessionMachine,
  type SessionContext,
  type SessionEvent,
  type SessionState,
} from './sessionMachine';

export interface SessionActions {
  /** Starts a series, first asking for the live results file when one is wanted (inside the desktop app). */
  start(withLiveLog?: boolean): Promise<void>;
  stop(): void;
  skipDetect(): void;
  nextDut(): void;
  setSerial(serial: string): void;
  /** Writes the results of the current or last series to a file the operator chooses; true once written. */
  exportCsv(): Promise<boolean>;
  /**
   * Whether the ended series holds results that went to no file, neither a
   * live log nor an export: a new start would drop them.
   */
  resultsUnsaved(): boolean;
  /** Settles once every row handed to the live log so far is in its file (or has failed). */
  logWritten(): Promise<void>;
}

/** What the series needs of the device store. */
export type SessionDeviceSource = MachineDeviceSource<{ backend: DeviceCalls; connected: boolean; isDemo: boolean }>;

/** What the series needs of the project store. */
export interface SessionProjectSource {
  getState(): ProjectState;
}

export interface SessionStoreOptions {
  device: SessionDeviceSource;
  project: SessionProjectSource;
  inShell: () => boolean;
  saveFileDialog: (options: SaveDialogOptions) => Promise<string | null>;
  appendTextFile: (path: string, contents: string) => Promise<unknown>;
  saveTextFile: (path: string, contents: string) => Promise<unknown>;
  now?: () => number;
  /**
   * Why a series may not start now beyond the connection and the project
   * (another run drives the tester), or null. A refused start is told as a
   * warning and starts nothing.
   */
  startRefusal?: () => string | null;
  /** Where the series begins; the benchmarks start from a long series. */
  initialState?: SessionState;
}

export interface SessionStore {
  readonly actions: SessionActions;
  getState(): SessionState;
  subscribe(listener: () => void): () => void;
  send(event: SessionEvent): void;
  /** Subscribes to the device store; returns the stop, which also cancels every pending timer. */
  start(): () => void;
}

export function createSessionStore(options: SessionStoreOptions): SessionStore {
  const { device, project } = options;
  const now = options.now ?? Date.now;
  const liveLog = createLiveLog(options.appendTextFile, device.notify);

  // The reference follows the project; rebuilt only when the project changes.
  let referenceOf: { project: Project; reference: Reference } | null = null;
  const currentProject = () => {
    const current = project.getState().project;
    if (referenceOf?.project !== current) referenceOf = { project: current, reference: buildReference(current) };
    return referenceOf;
  };

  const context = (): SessionContext => {
    const { project: p, reference } = currentProject();
    return { now: now(), ref: reference, config: p.config, meta: p.meta };
  };

  // Whenever the connection is gone: at the start and at each change to gone.
  let wasConnected: boolean | null = null;
  const watchConnection = () => {
    const { connected } = device.getSnapshot();
    if (connected === wasConnected) return;
    wasConnected = connected;
    if (!connected) send({ type: 'disconnected' });
  };

  const { store, send, start } = createDeviceMachine<SessionState, SessionEvent, ReturnType<SessionDeviceSource['getSnapshot']>>({
    device,
    machine: (state, event) => sessionMachine(state, event, context()),
    initialState: options.initialState ?? INITIAL_SESSION_STATE,
    running: (state) => state.active,
    // Outside a series the machine ignores the tester's events.
    hearsDevice: (state) => state.active,
    config: () => currentProject().project.config,
    events: {
      device: (event) => ({ type: 'device', event }),
      timer: (id) => ({ type: 'timer', id }),
      ipcError: (call, message) => ({ type: 'ipcError', call, message }),
    },
    ownEffect: (effect, machineStore) => {
      if (effect.type !== 'appendCsv') return false;
      const path = machineStore.getState().csvPath;
      if (path !== null) liveLog.append(path, effect.text);
      return true;
    },
    watchDevice: watchConnection,
  });

  // The results the last export wrote; a live log writes every one as it comes.
  let exported: unknown = null;

  const actions: SessionActions = {
    start: async (withLiveLog = false) => {
      // A running series ignores a start; no file dialog for it either.
      // Asked again once the dialog returns: the world may have changed meanwhile.
      const refused = () => {
        if (store.getState().active) return true;
        const { project: p, reference } = currentProject();
        const refusal =
          startRefusal(device.getSnapshot().connected, reference, p.config.capacitive) ?? options.startRefusal?.() ?? null;
        if (refusal !== null) device.notify(refusal, 'warning');
        return refusal !== null;
      };
      if (refused()) return;
      let csvPath: string | null = null;
      if (withLiveLog && options.inShell()) {
        try {
          csvPath = await chooseLiveLogPath(
            options.saveFileDialog,
            currentProject().project.meta.name,
            now(),
            project.getState().filePath,
          );
        } catch (error) {
          device.notify(`CSV log: ${errorText(error)}`, 'error');
          return;
        }
        if (csvPath === null || refused()) return;
      }
      send({ type: 'start', csvPath, demo: device.getSnapshot().isDemo });
    },
    stop: () => send({ type: 'stop' }),
    skipDetect: () => send({ type: 'skipDetect' }),
    nextDut: () => send({ type: 'nextDut' }),
    setSerial: (serial) => send({ type: 'setSerial', serial }),
    logWritten: () => liveLog.settled(),
    resultsUnsaved: () => {
      const { active, results, csvPath } = store.getState();
      return !active && results.length > 0 && csvPath === null && exported !== results;
    },
    exportCsv: async () => {
      const written = await exportCsv(
        {
          inShell: options.inShell,
          saveFileDialog: options.saveFileDialog,
          saveTextFile: options.saveTextFile,
          notify: device.notify,
        },
        () => {
          const state = store.getState();
          return {
            meta: currentProject().project.meta,
            startedAt: state.startedAt,
            demo: state.demo,
            results: state.results,
            projectPath: project.getState().filePath,
          };
        },
        now,
      );
      if (written !== null) exported = written.results;
      return written !== null;
    },
  };

  return {
    actions,
    getState: () => store.getState(),
    subscribe: (listener) => store.subscribe(() => listener()),
    send,
    start,
  };
}
