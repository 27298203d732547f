// The device store's state and its pure reducer.

import { pairKey } from '../project/model';
import type {
  ConnectionState,
  DeviceEvent,
  FirmwareInfo,
  FwUpdateProgress,
  PinPair,
  PinReading,
  PortInfo,
} from './types';

/** The port selector's value for auto-detecting a tester. */
export const AUTO_PORT = '__auto__';
/** The port selector's value for the demo device. */
export const DEMO_PORT = '__demo__';

export type Severity = 'success' | 'info' | 'warning' | 'error';

export interface Snackbar {
  /** Grows by one with every notification, so a repeated text still counts as new. */
  id: number;
  message: string;
  severity: Severity;
}

export interface SerialAccessState {
  /** The port that was refused. */
  path: string | null;
  canFix: boolean;
  /** The repair is running. */
  busy: boolean;
  /** The text form of the last failed repair. */
  error: string | null;
}

export interface DeviceState {
  connection: ConnectionState;
  ports: PortInfo[];
  selectedPort: string;
  lastStatic: PinPair[];
  lastMech: PinPair[];
  lastCap: PinReading[];
  snackbar: Snackbar | null;
  serialAccess: SerialAccessState | null;
  firmware: FirmwareInfo | null;
  fwDialogOpen: boolean;
  fwProgress: FwUpdateProgress | null;
}

export type DeviceAction =
  | { type: 'connection'; connection: ConnectionState }
  | { type: 'ports'; ports: PortInfo[] }
  | { type: 'selectPort'; port: string }
  | { type: 'event'; event: DeviceEvent }
  | { type: 'clearResults' }
  | { type: 'snackbar'; snackbar: Snackbar | null }
  | { type: 'serialAccess'; serialAccess: SerialAccessState | null }
  | { type: 'firmware'; firmware: FirmwareInfo | null }
  | { type: 'fwDialog'; open: boolean }
  | { type: 'fwProgress'; progress: FwUpdateProgress | null };

export function initialDeviceState(inShell: boolean): DeviceState {
  return {
    connection: { state: 'disconnected' },
    ports: [],
    selectedPort: inShell ? AUTO_PORT : DEMO_PORT,
    lastStatic: [],
    lastMech: [],
    lastCap: [],
    snackbar: null,
    serialAccess: null,
    firmware: null,
    fwDialogOpen: false,
    fwProgress: null,
  };
}

/** The key of a pin pair, the same whichever pin comes first. */
export function pinPairKey(pair: PinPair): number | string {
  const a = pair.pin_a;
  const b = pair.pin_b;
  // Pins are small integers: a number keys them without building a text per report.
  if (Number.isInteger(a) && Number.isInteger(b) && a >= 0 && b >= 0 && a < 4096 && b < 4096) {
    return a <= b ? a * 4096 + b : b * 4096 + a;
  }
  return pairKey(a, b);
}

const pinOf = (reading: PinReading): number => reading.pin;

function mergeBy<T>(old: readonly T[], reported: readonly T[], key: (item: T) => string | number): T[] {
  const merged = [...old];
  for (const item of reported) {
    const k = key(item);
    const at = merged.findIndex((kept) => key(kept) === k);
    if (at < 0) merged.push(item);
    else merged[at] = item;
  }
  return merged;
}

/** The latest report of each pin pair, in the order the pairs were first seen. */
export const mergeMechPairs = (old: readonly PinPair[], reported: readonly PinPair[]): PinPair[] =>
  mergeBy(old, reported, pinPairKey);

/** The latest reading of each pin, in the order the pins were first seen. */
export const mergeCapPins = (old: readonly PinReading[], readings: readonly PinReading[]): PinReading[] =>
  mergeBy(old, readings, pinOf);

/**
 * The same merge, kept up to date in place: key reports arrive by the
 * thousand, and copying the list for each of them is what made them dear.
 * `take()` hands out an immutable copy, only when something changed since
 * the last one.
 */
export class MergedList<T> {
  private items: T[] = [];
  private readonly at = new Map<string | number, number>();
  // The list the items were last equal to: the state's list they belong to.
  private base: readonly T[] | null = null;
  private changed = false;

  private constructor(private readonly key: (item: T) => string | number) {}

  static ofPairs(): MergedList<PinPair> {
    return new MergedList(pinPairKey);
  }

  static ofReadings(): MergedList<PinReading> {
    return new MergedList(pinOf);
  }

  /** Merges `reported` into `list`, the state's current list, as `mergeBy` would. */
  merge(list: readonly T[], reported: readonly T[]): void {
    if (list !== this.base) {
      // The state's list was replaced (cleared, a new static measurement): start from it.
      this.items = [...list];
      this.at.clear();
      this.items.forEach((item, i) => {
        const k = this.key(item);
        // A key twice in a list: findIndex would find the first.
        if (!this.at.has(k)) this.at.set(k, i);
      });
      this.base = list;
    }
    for (const item of reported) {
      const k = this.key(item);
      const i = this.at.get(k);
      if (i === undefined) {
        this.at.set(k, this.items.length);
        this.items.push(item);
      } else {
        this.items[i] = item;
      }
      this.changed = true;
    }
  }

  /** The merged list when it changed since the last call (the state's new list); null otherwise. */
  take(): T[] | null {
    if (!this.changed) return null;
    this.changed = false;
    const copy = this.items.slice();
    this.base = copy;
    return copy;
  }
}

function applyEvent(state: DeviceState, event: DeviceEvent): DeviceState {
  switch (event.kind) {
    case 'static_measure':
      return { ...state, lastStatic: event.payload.pairs, lastMech: [], lastCap: [] };
    case 'button_mech':
      return { ...state, lastMech: mergeMechPairs(state.lastMech, event.payload.pairs) };
    case 'button_cap':
      return { ...state, lastCap: mergeCapPins(state.lastCap, event.payload.pins) };
    default:
      return state;
  }
}

export function deviceReducer(state: DeviceState, action: DeviceAction): DeviceState {
  switch (action.type) {
    case 'connection':
      // A tester that is gone shows no pins: its last readings are stale.
      if (action.connection.state === 'disconnected') {
        return { ...state, connection: action.connection, lastStatic: [], lastMech: [], lastCap: [] };
      }
      return { ...state, connection: action.connection };
    case 'ports':
      return { ...state, ports: action.ports };
    case 'selectPort':
      return { ...state, selectedPort: action.port };
    case 'event':
      return applyEvent(state, action.event);
    case 'clearResults':
      return { ...state, lastStatic: [], lastMech: [], lastCap: [] };
    case 'snackbar':
      return { ...state, snackbar: action.snackbar };
    case 'serialAccess':
      return { ...state, serialAccess: action.serialAccess };
    case 'firmware':
      return { ...state, firmware: action.firmware };
    case 'fwDialog':
      return { ...state, fwDialogOpen: action.open };
    case 'fwProgress':
      return { ...state, fwProgress: action.progress };
  }
}
