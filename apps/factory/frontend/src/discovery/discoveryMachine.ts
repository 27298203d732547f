// Key discovery as a pure machine: (state, event, context) -> (state,
// effects). A run takes a fresh static measurement, lets a capacitive tester
// calibrate, then asks for one key marker after another and records the first
// key contact the tester reports for it.

import { PIN_COUNT, type DeviceEvent, type PinPair } from '../device/types';
import type { Transition } from '../machine/createMachineStore';
import { CALIB_TIMEOUT_MS, type MachineEffect } from '../machine/machineEffect';
import { pairKey } from '../project/model';
import type { Contact, Project } from '../project/types';

export type DiscoveryPhase = 'idle' | 'static' | 'calibrating' | 'buttons' | 'done';

export interface DiscoveryConflict {
  contact: Contact;
  /** The marker that owns the contact now. */
  ownerId: string;
}

export interface DiscoveryState {
  phase: DiscoveryPhase;
  /** The run maps touch pins instead of mechanical pin pairs. */
  capacitive: boolean;
  /** Marker id of the key asked for now. */
  current: string | null;
  /** Marker ids still to ask for, in order. */
  queue: readonly string[];
  /** Marker ids already asked for (assigned or skipped), oldest first. */
  history: readonly string[];
  /** Contacts assigned during this run, in order of assignment. */
  assigned: ReadonlyMap<string, Contact>;
  /** A contact found for the current key that another marker owns. */
  conflict: DiscoveryConflict | null;
  /** This run's static measurement. */
  staticPairs: readonly PinPair[] | null;
}

export type DiscoveryEvent =
  | { type: 'start'; markerIds: readonly string[]; capacitive: boolean }
  | { type: 'finish' }
  | { type: 'ipcError'; call: string; message: string }
  | { type: 'device'; event: DeviceEvent }
  | { type: 'timer'; id: string }
  | { type: 'skip' }
  | { type: 'back' }
  | { type: 'select'; markerId: string }
  | { type: 'acceptConflict' }
  | { type: 'rejectConflict' };

export interface DiscoveryContext {
  /** The project as it is when the event is processed. */
  project: Project;
}

export type DiscoveryTransition = Transition<DiscoveryState, MachineEffect>;

export const CALIB_TIMER = 'calib';

export const NO_CALIBRATION_WARNING = 'No calibration acknowledge from the device, continuing';

export const INITIAL_DISCOVERY_STATE: DiscoveryState = Object.freeze({
  phase: 'idle',
  capacitive: false,
  current: null,
  queue: Object.freeze([]) as readonly string[],
  history: Object.freeze([]) as readonly string[],
  assigned: new Map<string, Contact>(),
  conflict: null,
  staticPairs: null,
}) as DiscoveryState;

/** A run is under way in these phases; "idle" and "done" are at rest. */
export function discoveryRunning(phase: DiscoveryPhase): boolean {
  return phase === 'static' || phase === 'calibrating' || phase === 'buttons';
}

/** The identity of a contact: "touch:12", "mech:2-7", "led:0-1". */
export function contactKey(contact: Contact): string {
  if (contact.kind === 'touch') return `touch:${contact.pin}`;
  return `${contact.kind}:${pairKey(contact.pin_a, contact.pin_b)}`;
}

/** The tester pins, ascending, that no pair of the list uses. */
export function freePins(pairs: readonly PinPair[]): number[] {
  const used = new Set<number>();
  for (const pair of pairs) {
    used.add(pair.pin_a);
    used.add(pair.pin_b);
  }
  const free: number[] = [];
  for (let pin = 0; pin < PIN_COUNT; pin += 1) if (!used.has(pin)) free.push(pin);
  return free;
}

// The tester does not range-check pins. A contact outside the connector would
// make the saved project unreadable, so such a report offers nothing.
const isPin = (pin: number): boolean => Number.isInteger(pin) && pin >= 0 && pin < PIN_COUNT;

/** The contacts a device event offers to the current key, in report order. */
export function keyCandidates(state: DiscoveryState, event: DeviceEvent): Contact[] {
  if (!state.capacitive && event.kind === 'button_mech') {
    const staticKeys = new Set((state.staticPairs ?? []).map((p) => pairKey(p.pin_a, p.pin_b)));
    const contacts: Contact[] = [];
    for (const pair of event.payload.pairs) {
      if (pair.state_a !== 'BUT1' && pair.state_b !== 'BUT1') continue;
      if (staticKeys.has(pairKey(pair.pin_a, pair.pin_b))) continue;
      if (!isPin(pair.pin_a) || !isPin(pair.pin_b) || pair.pin_a === pair.pin_b) continue;
      contacts.push({ kind: 'mech', pin_a: Math.min(pair.pin_a, pair.pin_b), pin_b: Math.max(pair.pin_a, pair.pin_b) });
    }
    return contacts;
  }
  if (state.capacitive && event.kind === 'button_cap') {
    return event.payload.pins
      .filter((reading) => reading.state === 'TCH1' && isPin(reading.pin))
      .map((reading) => ({ kind: 'touch', pin: reading.pin }));
  }
  return [];
}

/**
 * The marker that already owns a contact with the same key, other than the
 * current one: first one assigned during this run, then one of the project
 * (LED markers included) by its stored contact.
 */
export function findContactOwner(
  ctx: DiscoveryContext,
  state: DiscoveryState,
  contact: Contact,
  currentId: string | null,
): string | null {
  const key = contactKey(contact);
  for (const [id, assigned] of state.assigned) {
    if (id !== currentId && contactKey(assigned) === key) return id;
  }
  for (const marker of ctx.project.markers) {
    if (marker.id === currentId || state.assigned.has(marker.id)) continue;
    if (marker.contact !== null && contactKey(marker.contact) === key) return marker.id;
  }
  return null;
}

const ignored = (state: DiscoveryState): DiscoveryTransition => ({ state, effects: [] });

/** The next key, or the end of the run with "idle" once the queue is used up. */
export function advanceKey(state: DiscoveryState): DiscoveryTransition {
  const history = state.current === null ? state.history : [...state.history, state.current];
  const [next, ...rest] = state.queue;
  if (next === undefined) {
    return {
      state: { ...state, phase: 'done', current: null, queue: [], history, conflict: null },
      effects: [{ type: 'ipc', call: 'idle' }],
    };
  }
  return { state: { ...state, current: next, queue: rest, history, conflict: null }, effects: [] };
}

/** Gives the contact to the current key (taking it from its previous owner) and moves on. */
export function assignCurrent(state: DiscoveryState, contact: Contact, previousOwner: string | null): DiscoveryTransition {
  const current = state.current;
  if (current === null) return ignored(state);
  const effects: MachineEffect[] = [];
  const assigned = new Map(state.assigned);
  if (previousOwner !== null) {
    effects.push({ type: 'unassign', markerId: previousOwner });
    assigned.delete(previousOwner);
  }
  effects.push({ type: 'assign', markerId: current, contact });
  // Re-assigning a key moves it to the end: the map keeps the order of assignment.
  assigned.delete(current);
  assigned.set(current, contact);
  const next = advanceKey({ ...state, assigned });
  return { state: next.state, effects: [...effects, ...next.effects] };
}

/** Ends a run in the given phase; queue, history, assignments and static pairs stay. */
export function stopDiscovery(state: DiscoveryState, phase: DiscoveryPhase, extra: readonly MachineEffect[] = []): DiscoveryTransition {
  return {
    state: { ...state, phase, current: null, conflict: null },
    effects: [{ type: 'cancelTimer', id: CALIB_TIMER }, { type: 'ipc', call: 'idle' }, ...extra],
  };
}

function startRun(event: Extract<DiscoveryEvent, { type: 'start' }>): DiscoveryTransition {
  return {
    state: { ...INITIAL_DISCOVERY_STATE, phase: 'static', capacitive: event.capacitive, queue: [...event.markerIds] },
    effects: [
      { type: 'ipc', call: 'idle' },
      { type: 'ipc', call: 'set_config' },
      { type: 'ipc', call: 'mes_static' },
    ],
  };
}

function onStatic(state: DiscoveryState, event: DiscoveryEvent): DiscoveryTransition {
  if (event.type !== 'device' || event.event.kind !== 'static_measure') return ignored(state);
  const pairs = event.event.payload.pairs;
  const measured = { ...state, staticPairs: pairs };
  const setStatic: MachineEffect = { type: 'setStatic', pairs: [...pairs] };
  if (state.capacitive) {
    return {
      state: { ...measured, phase: 'calibrating' },
      effects: [
        setStatic,
        { type: 'ipc', call: 'mes_button_cap', pins: freePins(pairs) },
        { type: 'timer', id: CALIB_TIMER, ms: CALIB_TIMEOUT_MS },
      ],
    };
  }
  const next = advanceKey({ ...measured, phase: 'buttons' });
  return { state: next.state, effects: [setStatic, { type: 'ipc', call: 'mes_button_mech' }, ...next.effects] };
}

function onCalibrating(state: DiscoveryState, event: DiscoveryEvent): DiscoveryTransition {
  const calibrated = event.type === 'device' && event.event.kind === 'calib_done';
  if (!calibrated && event.type !== 'timer') return ignored(state);
  const effects: MachineEffect[] = [{ type: 'cancelTimer', id: CALIB_TIMER }];
  if (event.type === 'timer') effects.push({ type: 'notify', message: NO_CALIBRATION_WARNING, severity: 'warning' });
  const next = advanceKey({ ...state, phase: 'buttons' });
  return { state: next.state, effects: [...effects, ...next.effects] };
}

/** The queue with `id` at its front, when there is an id to put back. */
const requeue = (queue: readonly string[], id: string | null): readonly string[] => (id === null ? queue : [id, ...queue]);

function onButtons(state: DiscoveryState, event: DiscoveryEvent, ctx: DiscoveryContext): DiscoveryTransition {
  switch (event.type) {
    case 'skip':
      return advanceKey(state);
    case 'back': {
      const previous = state.history.at(-1);
      if (previous === undefined) return ignored(state);
      return {
        state: {
          ...state,
          current: previous,
          history: state.history.slice(0, -1),
          queue: requeue(state.queue, state.current),
          conflict: null,
        },
        effects: [],
      };
    }
    case 'select': {
      const id = event.markerId;
      if (id === state.current) return ignored(state);
      return {
        state: {
          ...state,
          current: id,
          queue: requeue(
            state.queue.filter((q) => q !== id),
            state.current,
          ),
          history: state.history.filter((h) => h !== id),
          conflict: null,
        },
        effects: [],
      };
    }
    case 'acceptConflict':
      if (state.conflict === null) return ignored(state);
      return assignCurrent(state, state.conflict.contact, state.conflict.ownerId);
    case 'rejectConflict':
      if (state.conflict === null) return ignored(state);
      return { state: { ...state, conflict: null }, effects: [] };
    case 'device': {
      if (state.current === null || state.conflict !== null) return ignored(state);
      // Only the first contact of a report counts.
      const [candidate] = keyCandidates(state, event.event);
      if (candidate === undefined) return ignored(state);
      const owner = findContactOwner(ctx, state, candidate, state.current);
      if (owner !== null) return { state: { ...state, conflict: { contact: candidate, ownerId: owner } }, effects: [] };
      return assignCurrent(state, candidate, null);
    }
    default:
      return ignored(state);
  }
}

export function discoveryMachine(state: DiscoveryState, event: DiscoveryEvent, ctx: DiscoveryContext): DiscoveryTransition {
  if (event.type === 'start') return startRun(event);
  if (state.phase === 'idle') return ignored(state);
  if (event.type === 'finish') return stopDiscovery(state, 'done');
  if (event.type === 'ipcError') {
    return stopDiscovery(state, 'idle', [
      { type: 'notify', message: `Discovery stopped: ${event.call} failed (${event.message})`, severity: 'error' },
    ]);
  }
  switch (state.phase) {
    case 'static':
      return onStatic(state, event);
    case 'calibrating':
      return onCalibrating(state, event);
    case 'buttons':
      return onButtons(state, event, ctx);
    case 'done':
      return ignored(state);
  }
}
