// The device store's engine: it holds the DeviceState (through deviceReducer),
// listens to both sources and executes every effect of the store (device
// calls, notifications). DeviceProvider is a thin React shell around it.
//
// Only the active source's device and connection events reach the state and
// the subscribers: the back end may still hold a tester connection while the
// operator works with the demo device (or the demo may still be winding down
// after the operator chose a tester), and one keypad must never be judged by
// another source's events.

import type { DemoDevice } from '../demo/demoDevice';
import { serializeDeviceCalls } from './callQueue';
import { failureText, toConnectError } from './ConnectError';
import type { DeviceBackend, Handler, Unsubscribe } from './DeviceBackend';
import {
  AUTO_PORT,
  DEMO_PORT,
  deviceReducer,
  initialDeviceState,
  MergedList,
  type DeviceAction,
  type DeviceState,
  type Severity,
} from './deviceReducer';
import { livePinStates } from './livePinStates';
import { versionText } from './pinModel';
import type { ConnectionState, DeviceEvent, FirmwareInfo } from './types';

export type DeviceSource = 'native' | 'demo';

export interface DeviceActions {
  refreshPorts(): Promise<void>;
  selectPort(port: string): void;
  connect(): Promise<void>;
  connectDemo(): Promise<void>;
  disconnect(): Promise<void>;
  clearResults(): void;
  notify(message: string, severity?: Severity): void;
  dismissSnackbar(): void;
  fixSerialAccess(): Promise<void>;
  dismissSerialAccess(): void;
  openFirmwareUpdate(): Promise<void>;
  closeFirmwareUpdate(): void;
  updateFirmware(): Promise<void>;
  /** Runs `work`; a failure becomes the error notification "{label}: {error}". */
  run<T>(label: string, work: () => Promise<T> | T): Promise<T | undefined>;
}

/** What the screens see of the store at one moment; a new object with every change. */
export interface DeviceSnapshot {
  state: DeviceState;
  /** The backend that device requests go to now. */
  backend: DeviceBackend;
  pinStates: string[];
  connected: boolean;
  isDemo: boolean;
}

/** The measurement lists: they change with every key report. */
type Measurements = 'lastStatic' | 'lastMech' | 'lastCap';

/**
 * The snapshot without the measurements, for the screens that do not show
 * them: the same object for as long as nothing else changed, so key reports
 * do not draw them again.
 */
export interface DeviceStatus extends Omit<DeviceSnapshot, 'state' | 'pinStates'> {
  state: Omit<DeviceState, Measurements>;
}

export interface DeviceStoreOptions {
  inShell: boolean;
  /** The native commands as a backend, requests queued. */
  native: DeviceBackend;
  /** The repair of the serial-port access. */
  installUdevRule: () => Promise<void>;
  demo: DemoDevice;
}

export interface DeviceStore {
  readonly actions: DeviceActions;
  getSnapshot(): DeviceSnapshot;
  getStatus(): DeviceStatus;
  /** For React: told after every state change. */
  subscribeState(listener: () => void): Unsubscribe;
  /** Adds a device-event subscriber; returns its removal. */
  subscribe(handler: Handler<DeviceEvent>): Unsubscribe;
  /** Which source's events are taken. */
  readonly activeSource: DeviceSource;
  /** Subscribes to the sources and reads the back end's connection; returns the stop. */
  start(): () => void;
}

// Points at the menu item that really opens the firmware dialog.
const firmwareUpdateNotice = (bundled: FirmwareInfo['bundled']) =>
  `A firmware update (${versionText(bundled)}) is available. Open Help ▸ Update device firmware…`;
export const OUTDATED_DEVICE =
  'This device is outdated and cannot be updated over USB. Contact Quorvane for a free update.';

const connectedPort = (connection: ConnectionState): string | null =>
  connection.state === 'connected' ? connection.info.port : null;

/** Whether the demo device is the source the screens work with. */
export function isDemoSelected(state: DeviceState): boolean {
  const port = connectedPort(state.connection);
  return port === 'DEMO' || (port === null && state.selectedPort === DEMO_PORT);
}

// Reports a subscriber's fault without keeping the other subscribers from the event.
const reportLater = (error: unknown) =>
  queueMicrotask(() => {
    throw error;
  });

/** A firmware update failed and its tester has not come back since. */
export const firmwareFailed = (s: Pick<DeviceState, 'fwProgress'>): boolean => s.fwProgress?.phase === 'error';

export function createDeviceStore(options: DeviceStoreOptions): DeviceStore {
  const { inShell, native, demo } = options;
  const demoBackend = serializeDeviceCalls(demo);
  const stateListeners = new Set<() => void>();
  // Replaced, never changed, on each subscription: an event goes to the
  // subscribers there were when it came, without a copy per event.
  let subscribers: readonly Handler<DeviceEvent>[] = [];
  let state = initialDeviceState(inShell);
  // Key reports are merged here in place; `state` takes them at the next read
  // (settle), and the screens hear of them once per task, not once per report.
  const mech = MergedList.ofPairs();
  const cap = MergedList.ofReadings();
  let reportsPending = false;
  let reportsUntold = false;
  let activeSource: DeviceSource = inShell ? 'native' : 'demo';
  let snackbarId = 0;
  // Counts native connection-state events, so a late get_connection answer cannot undo a newer one.
  let nativeConnectionEvents = 0;

  const backendFor = (s: DeviceState): DeviceBackend => (!inShell || isDemoSelected(s) ? demoBackend : native);

  // The connector view's pins are worked out when read, not with every key report.
  let pinInputs: [unknown, unknown, unknown] = [null, null, null];
  let pinCache: string[] = [];
  const pinsOf = (s: DeviceState): string[] => {
    if (pinInputs[0] !== s.lastStatic || pinInputs[1] !== s.lastMech || pinInputs[2] !== s.lastCap) {
      pinInputs = [s.lastStatic, s.lastMech, s.lastCap];
      const pins = livePinStates(s.lastStatic, s.lastMech, s.lastCap);
      // Most key reports leave the pins as they were (a key pressed and
      // released within one task): the same list then, so the connector
      // views are not drawn again.
      if (pins.length !== pinCache.length || pins.some((pin, i) => pin !== pinCache[i])) pinCache = pins;
    }
    return pinCache;
  };
  const makeSnapshot = (): DeviceSnapshot => {
    const s = state;
    let pins: string[] | null = null;
    return {
      state: s,
      backend: backendFor(s),
      get pinStates() {
        pins ??= pinsOf(s);
        return pins;
      },
      connected: s.connection.state === 'connected',
      isDemo: isDemoSelected(s),
    };
  };
  let snapshot = makeSnapshot();
  let status: DeviceStatus | null = null;
  // Whether `s` differs from the status's state in more than the measurements.
  const statusChanged = (kept: DeviceStatus['state'], s: DeviceState): boolean =>
    kept.connection !== s.connection ||
    kept.ports !== s.ports ||
    kept.selectedPort !== s.selectedPort ||
    kept.snackbar !== s.snackbar ||
    kept.serialAccess !== s.serialAccess ||
    kept.firmware !== s.firmware ||
    kept.fwDialogOpen !== s.fwDialogOpen ||
    kept.fwProgress !== s.fwProgress;

  const tell = () => {
    reportsUntold = false;
    for (const listener of [...stateListeners]) listener();
  };

  // Brings the state up to the key reports merged since it was last read.
  const settle = () => {
    if (!reportsPending) return;
    reportsPending = false;
    const lastMech = mech.take();
    const lastCap = cap.take();
    state = { ...state, lastMech: lastMech ?? state.lastMech, lastCap: lastCap ?? state.lastCap };
    snapshot = makeSnapshot();
  };

  const dispatch = (action: DeviceAction) => {
    settle();
    const next = deviceReducer(state, action);
    if (next === state) return;
    state = next;
    snapshot = makeSnapshot();
    tell();
  };

  // What deviceReducer does with a key report, without a new state per report.
  const mergeReport = (event: DeviceEvent): boolean => {
    if (event.kind === 'button_mech') mech.merge(state.lastMech, event.payload.pairs);
    else if (event.kind === 'button_cap') cap.merge(state.lastCap, event.payload.pins);
    else return false;
    reportsPending = true;
    if (!reportsUntold) {
      reportsUntold = true;
      queueMicrotask(() => {
        if (reportsUntold) tell();
      });
    }
    return true;
  };

  const notify = (message: string, severity: Severity = 'info') => {
    snackbarId += 1;
    dispatch({ type: 'snackbar', snackbar: { id: snackbarId, message, severity } });
  };

  async function run<T>(label: string, work: () => Promise<T> | T): Promise<T | undefined> {
    try {
      return await work();
    } catch (error) {
      notify(`${label}: ${failureText(error)}`, 'error');
      return undefined;
    }
  }

  const sourceBackend = (source: DeviceSource): DeviceBackend => (source === 'demo' ? demoBackend : native);

  const handleEvent = (source: DeviceSource, event: DeviceEvent) => {
    if (source !== activeSource) return;
    if (!mergeReport(event)) dispatch({ type: 'event', event });
    for (const handler of subscribers) {
      try {
        handler(event);
      } catch (error) {
        reportLater(error);
      }
    }
  };

  const handleConnection = (source: DeviceSource, connection: ConnectionState) => {
    if (source === 'native') nativeConnectionEvents += 1;
    if (source !== activeSource) return;
    // Told before the state changes: whatever the loss ends (a series, a
    // discovery run) says so after it, and that word must stay in view.
    if (connection.state === 'disconnected' && connection.reason !== undefined) {
      notify(`Disconnected: ${connection.reason}`, 'warning');
    }
    dispatch({ type: 'connection', connection });
    if (connection.state !== 'connected') {
      dispatch({ type: 'firmware', firmware: null });
      return;
    }
    if (firmwareFailed(state)) dispatch({ type: 'fwProgress', progress: null });
    sourceBackend(source)
      .firmwareInfo()
      .then(
        (firmware) => {
          // The answer belongs to this connection only.
          if (state.connection !== connection) return;
          dispatch({ type: 'firmware', firmware });
          if (firmware.update_available && firmware.can_self_update) {
            notify(firmwareUpdateNotice(firmware.bundled), 'info');
          } else if (firmware.update_available) {
            notify(OUTDATED_DEVICE, 'warning');
          }
        },
        () => {},
      );
  };

  const handleDeviceError = (source: DeviceSource, record: { message: string }) => {
    if (source !== activeSource) return;
    notify(record.message, 'warning');
  };

  const refreshFirmware = async () => {
    try {
      dispatch({ type: 'firmware', firmware: await backendFor(state).firmwareInfo() });
    } catch {
      // The dialog keeps what it knew.
    }
  };

  const actions: DeviceActions = {
    async refreshPorts() {
      if (!inShell) return;
      try {
        dispatch({ type: 'ports', ports: await native.listPorts() });
      } catch (error) {
        notify(`Cannot list ports: ${failureText(error)}`, 'error');
      }
    },

    selectPort(port) {
      dispatch({ type: 'selectPort', port });
    },

    async connect() {
      const selection = state.selectedPort;
      dispatch({ type: 'clearResults' });
      const toDemo = selection === DEMO_PORT || !inShell;
      activeSource = toDemo ? 'demo' : 'native';
      await run('Connect', async () => {
        if (toDemo) {
          await demo.connect();
          notify('Connected to the demo device', 'success');
          return;
        }
        try {
          const info = await native.connect(selection === AUTO_PORT ? undefined : selection);
          notify(`Connected to ${info.port} (firmware ${versionText(info.firmware)})`, 'success');
        } catch (error) {
          const failure = toConnectError(error);
          if (failure.kind !== 'permission') throw failure;
          dispatch({
            type: 'serialAccess',
            serialAccess: { path: failure.path ?? null, canFix: failure.can_fix, busy: false, error: null },
          });
        }
      });
    },

    async connectDemo() {
      dispatch({ type: 'selectPort', port: DEMO_PORT });
      dispatch({ type: 'clearResults' });
      activeSource = 'demo';
      await run('Connect', async () => {
        await demo.connect();
        notify('Connected to the demo device', 'success');
      });
    },

    async disconnect() {
      // Outside the shell there is no back end to ask.
      const target = !inShell || connectedPort(state.connection) === 'DEMO' ? demo : native;
      await run('Disconnect', () => target.disconnect());
    },

    clearResults() {
      dispatch({ type: 'clearResults' });
    },

    notify,

    dismissSnackbar() {
      dispatch({ type: 'snackbar', snackbar: null });
    },

    async fixSerialAccess() {
      const current = state.serialAccess;
      if (current === null) return;
      const busy = { ...current, busy: true, error: null };
      dispatch({ type: 'serialAccess', serialAccess: busy });
      try {
        await options.installUdevRule();
      } catch (error) {
        // Closed meanwhile: the operator has moved on.
        if (state.serialAccess === busy) {
          dispatch({ type: 'serialAccess', serialAccess: { ...busy, busy: false, error: failureText(error) } });
        }
        return;
      }
      dispatch({ type: 'serialAccess', serialAccess: null });
      notify('Serial port access granted', 'success');
      await actions.connect();
    },

    dismissSerialAccess() {
      dispatch({ type: 'serialAccess', serialAccess: null });
    },

    async openFirmwareUpdate() {
      if (!firmwareFailed(state)) dispatch({ type: 'fwProgress', progress: null });
      dispatch({ type: 'fwDialog', open: true });
      await refreshFirmware();
    },

    closeFirmwareUpdate() {
      dispatch({ type: 'fwDialog', open: false });
      // A failed flash leaves the tester in its bootloader, where only a retry
      // reaches it: the failure stands until a tester connects again.
      if (!firmwareFailed(state)) dispatch({ type: 'fwProgress', progress: null });
    },

    async updateFirmware() {
      dispatch({ type: 'fwProgress', progress: { phase: 'entering' } });
      try {
        await backendFor(state).updateFirmware();
      } catch (error) {
        dispatch({ type: 'fwProgress', progress: { phase: 'error', message: failureText(error) } });
        return;
      }
      await refreshFirmware();
    },

    run,
  };

  function start(): () => void {
    let live = true;
    const removals: Unsubscribe[] = [];
    const remove = (removal: Unsubscribe) => {
      try {
        removal();
      } catch {
        // Nothing left to undo.
      }
    };
    // A registration may complete after the store stopped (React mounts twice
    // in development): such a listener is removed as soon as it exists.
    const keep = (registration: Promise<Unsubscribe>) => {
      registration.then(
        (removal) => (live ? removals.push(removal) : remove(removal)),
        () => {},
      );
    };
    const listenTo = (source: DeviceSource, backend: DeviceBackend) => {
      keep(backend.onDeviceEvent((event) => live && handleEvent(source, event)));
      keep(backend.onConnectionState((connection) => live && handleConnection(source, connection)));
      keep(backend.onDeviceError((record) => live && handleDeviceError(source, record)));
      keep(backend.onFwUpdate((progress) => live && dispatch({ type: 'fwProgress', progress })));
    };

    if (inShell) listenTo('native', native);
    listenTo('demo', demo);

    if (inShell) {
      const eventsBefore = nativeConnectionEvents;
      native.getConnection().then(
        (info) => {
          if (!live || info === null || activeSource !== 'native' || nativeConnectionEvents !== eventsBefore) return;
          dispatch({ type: 'connection', connection: { state: 'connected', info } });
        },
        () => {},
      );
      void actions.refreshPorts();
    }

    return () => {
      live = false;
      for (const removal of removals.splice(0)) remove(removal);
    };
  }

  return {
    actions,
    getSnapshot: () => {
      settle();
      return snapshot;
    },
    getStatus: () => {
      // Key reports only ever change the measurements: no need to settle them.
      if (status === null || statusChanged(status.state, state)) {
        const s = state;
        status = {
          state: {
            connection: s.connection,
            ports: s.ports,
            selectedPort: s.selectedPort,
            snackbar: s.snackbar,
            serialAccess: s.serialAccess,
            firmware: s.firmware,
            fwDialogOpen: s.fwDialogOpen,
            fwProgress: s.fwProgress,
          },
          backend: backendFor(s),
          connected: s.connection.state === 'connected',
          isDemo: isDemoSelected(s),
        };
      }
      return status;
    },
    subscribeState(listener) {
      stateListeners.add(listener);
      return () => {
        stateListeners.delete(listener);
      };
    },
    subscribe(handler) {
      const entry: Handler<DeviceEvent> = (event) => handler(event);
      subscribers = [...subscribers, entry];
      return () => {
        subscribers = subscribers.filter((kept) => kept !== entry);
      };
    },
    get activeSource() {
      return activeSource;
    },
    start,
  };
}
