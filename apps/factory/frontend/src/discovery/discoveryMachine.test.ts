import { describe, expect, it } from 'vitest';
import { EVERY_DEVICE_EVENT } from '../device/testing';
import type { DeviceEvent, PinPair } from '../device/types';
import { createMachineStore } from '../machine/createMachineStore';
import type { MachineEffect } from '../machine/machineEffect';
import { createProject } from '../project/model';
import type { Contact, Marker, Project } from '../project/types';
import {
  INITIAL_DISCOVERY_STATE,
  contactKey,
  discoveryMachine,
  findContactOwner,
  freePins,
  keyCandidates,
  type DiscoveryContext,
  type DiscoveryEvent,
  type DiscoveryState,
} from './discoveryMachine';

// ---- fixtures ----------------------------------------------------------------

const pair = (a: number, sa: string, b: number, sb: string): PinPair => ({ pin_a: a, state_a: sa, pin_b: b, state_b: sb, vdrop_ab: 0, vdrop_ba: 0 });
const mech = (a: number, b: number): Contact => ({ kind: 'mech', pin_a: a, pin_b: b });
const touch = (pin: number): Contact => ({ kind: 'touch', pin });
const marker = (id: string, kind: Marker['kind'], name: string, contact: Contact | null = null): Marker => ({ id, kind, name, x: 0.5, y: 0.5, contact });

// B3 has a contact from before; the LED sits on pins that this run's static scan does not see.
const project: Project = {
  ...createProject(new Date(0)),
  markers: [
    marker('b1', 'button', 'B1'),
    marker('b2', 'button', 'B2'),
    marker('b3', 'button', 'B3', mech(4, 9)),
    marker('l1', 'led', 'PWR', { kind: 'led', pin_a: 22, pin_b: 23 }),
  ],
};
const ctx: DiscoveryContext = { project };

const staticPairs = [pair(0, 'LED_A', 1, 'LED_C'), pair(20, 'SHORT', 21, 'SHORT')];
const allPins = Array.from({ length: 13 }, (_, i) => pair(2 * i, 'SHORT', Math.min(2 * i + 1, 24), 'SHORT'));

const device = (event: DeviceEvent): DiscoveryEvent => ({ type: 'device', event });
const measured = (pairs: PinPair[]) => device({ kind: 'static_measure', payload: { pairs } });
const mechReport = (...pairs: PinPair[]) => device({ kind: 'button_mech', payload: { pairs } });
const press = (a: number, b: number) => mechReport(pair(a, 'BUT1', b, 'BUT1'));
const capReport = (...readings: Array<[number, string]>) =>
  device({ kind: 'button_cap', payload: { pins: readings.map(([pin, state]) => ({ pin, state })) } });
const CALIB_DONE = device({ kind: 'calib_done' });

const idleCall: MachineEffect = { type: 'ipc', call: 'idle' };
const cancelCalib: MachineEffect = { type: 'cancelTimer', id: 'calib' };
const assign = (markerId: string, contact: Contact): MachineEffect => ({ type: 'assign', markerId, contact });
const unassign = (markerId: string): MachineEffect => ({ type: 'unassign', markerId });

const run = (over: Partial<DiscoveryState>): DiscoveryState => ({ ...INITIAL_DISCOVERY_STATE, ...over });
const idle = INITIAL_DISCOVERY_STATE;
const scanMech = run({ phase: 'static', queue: ['b1', 'b2', 'b3'] });
const scanCap = run({ phase: 'static', capacitive: true, queue: ['b1', 'b2', 'b3'] });
const calibrating = run({ phase: 'calibrating', capacitive: true, queue: ['b1', 'b2', 'b3'], staticPairs });
const first = run({ phase: 'buttons', current: 'b1', queue: ['b2', 'b3'], staticPairs });
const second = run({ phase: 'buttons', current: 'b2', queue: ['b3'], history: ['b1'], assigned: new Map([['b1', mech(2, 6)]]), staticPairs });
const last = run({ phase: 'buttons', current: 'b3', queue: [], history: ['b1', 'b2'], assigned: new Map([['b1', mech(2, 6)]]), staticPairs });
const conflicted = { ...first, conflict: { contact: mech(4, 9), ownerId: 'b3' } };
const touchFirst = { ...first, capacitive: true };
const done = run({ phase: 'done', history: ['b1', 'b2', 'b3'], assigned: new Map([['b1', mech(2, 6)]]), staticPairs });

// ---- the transition table ----------------------------------------------------

interface Row {
  name: string;
  from: DiscoveryState;
  event: DiscoveryEvent;
  effects: MachineEffect[];
  next: DiscoveryState | 'ignored';
}

const START_EFFECTS: MachineEffect[] = [idleCall, { type: 'ipc', call: 'set_config' }, { type: 'ipc', call: 'mes_static' }];
const start = (capacitive = false, markerIds = ['b1', 'b2', 'b3']): DiscoveryEvent => ({ type: 'start', markerIds, capacitive });

const rows: Row[] = [
  // start, in any phase
  { name: 'start from idle', from: idle, event: start(), effects: START_EFFECTS, next: scanMech },
  { name: 'start in the middle of a run drops its queue, history and assignments', from: second, event: start(), effects: START_EFFECTS, next: scanMech },
  { name: 'a capacitive start after a finished run', from: done, event: start(true), effects: START_EFFECTS, next: scanCap },

  // idle ignores everything else
  { name: 'idle ignores finish', from: idle, event: { type: 'finish' }, effects: [], next: 'ignored' },
  { name: 'idle ignores a failed call', from: idle, event: { type: 'ipcError', call: 'idle', message: 'x' }, effects: [], next: 'ignored' },
  { name: 'idle ignores a static measurement', from: idle, event: measured(staticPairs), effects: [], next: 'ignored' },

  // finish and ipcError wherever a run is or was
  { name: 'finish while scanning', from: scanMech, event: { type: 'finish' }, effects: [cancelCalib, idleCall], next: { ...scanMech, phase: 'done' } },
  { name: 'finish while calibrating', from: calibrating, event: { type: 'finish' }, effects: [cancelCalib, idleCall], next: { ...calibrating, phase: 'done' } },
  {
    name: 'finish keeps queue, history and assignments',
    from: { ...second, conflict: { contact: mech(4, 9), ownerId: 'b3' } },
    event: { type: 'finish' },
    effects: [cancelCalib, idleCall],
    next: { ...second, phase: 'done', current: null },
  },
  { name: 'finish again when done', from: done, event: { type: 'finish' }, effects: [cancelCalib, idleCall], next: done },
  {
    name: 'a failed call ends the run in idle with its text, clearing a conflict',
    from: conflicted,
    event: { type: 'ipcError', call: 'mes_button_mech', message: 'device is not connected' },
    effects: [cancelCalib, idleCall, { type: 'notify', message: 'Discovery stopped: mes_button_mech failed (device is not connected)', severity: 'error' }],
    next: { ...first, phase: 'idle', current: null },
  },
  {
    name: 'the final idle failing moves a finished run to idle',
    from: done,
    event: { type: 'ipcError', call: 'idle', message: 'Error: demo device is not connected' },
    effects: [cancelCalib, idleCall, { type: 'notify', message: 'Discovery stopped: idle failed (Error: demo device is not connected)', severity: 'error' }],
    next: { ...done, phase: 'idle' },
  },

  // static
  {
    name: 'a mechanical static measurement starts the key scan with the first key',
    from: scanMech,
    event: measured(staticPairs),
    effects: [{ type: 'setStatic', pairs: staticPairs }, { type: 'ipc', call: 'mes_button_mech' }],
    next: first,
  },
  {
    name: 'a mechanical run without key markers ends at once with idle',
    from: run({ phase: 'static' }),
    event: measured(staticPairs),
    effects: [{ type: 'setStatic', pairs: staticPairs }, { type: 'ipc', call: 'mes_button_mech' }, idleCall],
    next: run({ phase: 'done', staticPairs }),
  },
  {
    name: 'a capacitive static measurement scans the free pins and waits for calibration',
    from: scanCap,
    event: measured(staticPairs),
    effects: [
      { type: 'setStatic', pairs: staticPairs },
      { type: 'ipc', call: 'mes_button_cap', pins: [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23, 24] },
      { type: 'timer', id: 'calib', ms: 5000 },
    ],
    next: calibrating,
  },
  {
    name: 'a static measurement on every pin asks for a scan of no pin',
    from: scanCap,
    event: measured(allPins),
    effects: [{ type: 'setStatic', pairs: allPins }, { type: 'ipc', call: 'mes_button_cap', pins: [] }, { type: 'timer', id: 'calib', ms: 5000 }],
    next: { ...calibrating, staticPairs: allPins },
  },
  { name: 'static ignores a key report', from: scanMech, event: press(2, 6), effects: [], next: 'ignored' },
  { name: 'static ignores a timer', from: scanCap, event: { type: 'timer', id: 'calib' }, effects: [], next: 'ignored' },
  { name: 'static ignores skip', from: scanMech, event: { type: 'skip' }, effects: [], next: 'ignored' },

  // calibrating
  { name: 'calibration done begins the key queue', from: calibrating, event: CALIB_DONE, effects: [cancelCalib], next: touchFirst },
  {
    name: 'the calibration timer begins the key queue with a warning',
    from: calibrating,
    event: { type: 'timer', id: 'calib' },
    effects: [cancelCalib, { type: 'notify', message: 'No calibration acknowledge from the device, continuing', severity: 'warning' }],
    next: touchFirst,
  },
  {
    name: 'calibration done with an empty queue ends the run',
    from: { ...calibrating, queue: [] },
    event: CALIB_DONE,
    effects: [cancelCalib, idleCall],
    next: { ...calibrating, phase: 'done', queue: [] },
  },
  { name: 'calibrating ignores a touch report', from: calibrating, event: capReport([12, 'TCH1']), effects: [], next: 'ignored' },
  { name: 'calibrating ignores skip', from: calibrating, event: { type: 'skip' }, effects: [], next: 'ignored' },

  // buttons: skip, back, select
  { name: 'skip moves on without assigning', from: first, event: { type: 'skip' }, effects: [], next: { ...first, current: 'b2', queue: ['b3'], history: ['b1'] } },
  { name: 'skip on the last key ends the run', from: last, event: { type: 'skip' }, effects: [idleCall], next: { ...last, phase: 'done', current: null, history: ['b1', 'b2', 'b3'] } },
  { name: 'skip clears an open conflict', from: conflicted, event: { type: 'skip' }, effects: [], next: { ...first, current: 'b2', queue: ['b3'], history: ['b1'] } },
  { name: 'back with an empty history does nothing', from: first, event: { type: 'back' }, effects: [], next: 'ignored' },
  { name: 'back returns to the last key and queues the current one first', from: second, event: { type: 'back' }, effects: [], next: { ...second, current: 'b1', history: [], queue: ['b2', 'b3'] } },
  {
    name: 'back clears an open conflict',
    from: { ...second, conflict: { contact: mech(4, 9), ownerId: 'b3' } },
    event: { type: 'back' },
    effects: [],
    next: { ...second, current: 'b1', history: [], queue: ['b2', 'b3'] },
  },
  { name: 'selecting the current key does nothing', from: first, event: { type: 'select', markerId: 'b1' }, effects: [], next: 'ignored' },
  { name: 'selecting a queued key takes it out of the queue', from: first, event: { type: 'select', markerId: 'b3' }, effects: [], next: { ...first, current: 'b3', queue: ['b1', 'b2'] } },
  { name: 'selecting an asked key takes it out of the history', from: second, event: { type: 'select', markerId: 'b1' }, effects: [], next: { ...second, current: 'b1', queue: ['b2', 'b3'], history: [] } },
  { name: 'select clears an open conflict', from: conflicted, event: { type: 'select', markerId: 'b2' }, effects: [], next: { ...first, current: 'b2', queue: ['b1', 'b3'] } },

  // buttons: conflicts
  { name: 'acceptConflict without a conflict does nothing', from: first, event: { type: 'acceptConflict' }, effects: [], next: 'ignored' },
  {
    name: 'acceptConflict moves the contact from its owner to the current key',
    from: conflicted,
    event: { type: 'acceptConflict' },
    effects: [unassign('b3'), assign('b1', mech(4, 9))],
    next: { ...first, current: 'b2', queue: ['b3'], history: ['b1'], assigned: new Map([['b1', mech(4, 9)]]) },
  },
  {
    name: 'acceptConflict takes the contact from a key assigned in this run',
    from: { ...second, conflict: { contact: mech(2, 6), ownerId: 'b1' } },
    event: { type: 'acceptConflict' },
    effects: [unassign('b1'), assign('b2', mech(2, 6))],
    next: { ...second, current: 'b3', queue: [], history: ['b1', 'b2'], assigned: new Map([['b2', mech(2, 6)]]) },
  },
  { name: 'rejectConflict leaves the current key waiting', from: conflicted, event: { type: 'rejectConflict' }, effects: [], next: first },

  // buttons: key reports
  { name: 'a report without a current key is ignored', from: { ...first, current: null }, event: press(2, 6), effects: [], next: 'ignored' },
  { name: 'a report while a conflict is open is ignored', from: conflicted, event: press(2, 6), effects: [], next: 'ignored' },
  { name: 'a released key offers nothing', from: first, event: mechReport(pair(2, 'BUT0', 6, 'BUT0')), effects: [], next: 'ignored' },
  { name: 'a pressed pair on static pins offers nothing', from: first, event: press(21, 20), effects: [], next: 'ignored' },
  { name: 'a mechanical run ignores touch reports', from: first, event: capReport([12, 'TCH1']), effects: [], next: 'ignored' },
  { name: 'a contact another marker stores opens a conflict', from: first, event: press(9, 4), effects: [], next: conflicted },
  {
    name: 'a contact assigned in this run opens a conflict with that key',
    from: second,
    event: press(6, 2),
    effects: [],
    next: { ...second, conflict: { contact: mech(2, 6), ownerId: 'b1' } },
  },
  {
    name: 'a free contact is assigned, smaller pin first, and the next key comes',
    from: first,
    event: mechReport(pair(6, 'BUT1', 2, 'BUT0')),
    effects: [assign('b1', mech(2, 6))],
    next: { ...first, current: 'b2', queue: ['b3'], history: ['b1'], assigned: new Map([['b1', mech(2, 6)]]) },
  },
  {
    name: 'the current key pressed on its own stored contact is assigned again',
    from: last,
    event: press(4, 9),
    effects: [assign('b3', mech(4, 9)), idleCall],
    next: { ...last, phase: 'done', current: null, history: ['b1', 'b2', 'b3'], assigned: new Map([['b1', mech(2, 6)], ['b3', mech(4, 9)]]) },
  },
  {
    name: 'an LED contact on the same pins is not the same contact',
    from: first,
    event: press(22, 23),
    effects: [assign('b1', mech(22, 23))],
    next: { ...first, current: 'b2', queue: ['b3'], history: ['b1'], assigned: new Map([['b1', mech(22, 23)]]) },
  },
  {
    name: 'only the first contact of a report counts',
    from: first,
    event: mechReport(pair(3, 'BUT1', 7, 'BUT1'), pair(4, 'BUT1', 9, 'BUT1')),
    effects: [assign('b1', mech(3, 7))],
    next: { ...first, current: 'b2', queue: ['b3'], history: ['b1'], assigned: new Map([['b1', mech(3, 7)]]) },
  },
  {
    name: 'an owned first contact opens a conflict even when the second is free',
    from: first,
    event: mechReport(pair(4, 'BUT1', 9, 'BUT1'), pair(3, 'BUT1', 7, 'BUT1')),
    effects: [],
    next: conflicted,
  },
  { name: 'a pair outside the connector offers nothing', from: first, event: mechReport(pair(-1, 'BUT1', 30, 'BUT1'), pair(5, 'BUT1', 5, 'BUT1')), effects: [], next: 'ignored' },
  {
    name: 'a touched pin is assigned in a capacitive run',
    from: touchFirst,
    event: capReport([11, 'TCH0'], [12, 'TCH1']),
    effects: [assign('b1', touch(12))],
    next: { ...touchFirst, current: 'b2', queue: ['b3'], history: ['b1'], assigned: new Map([['b1', touch(12)]]) },
  },
  { name: 'a capacitive run ignores mechanical reports', from: touchFirst, event: press(2, 6), effects: [], next: 'ignored' },
  { name: 'a late calibration acknowledge is ignored', from: touchFirst, event: CALIB_DONE, effects: [], next: 'ignored' },
  { name: 'a late timer is ignored', from: touchFirst, event: { type: 'timer', id: 'calib' }, effects: [], next: 'ignored' },

  // done
  { name: 'done ignores key reports', from: done, event: press(2, 6), effects: [], next: 'ignored' },
  { name: 'done ignores back', from: done, event: { type: 'back' }, effects: [], next: 'ignored' },
  { name: 'done ignores select', from: done, event: { type: 'select', markerId: 'b1' }, effects: [], next: 'ignored' },
];

const plain = (s: DiscoveryState) => ({ ...s, assigned: [...s.assigned] });

describe('discoveryMachine', () => {
  it.each(rows)('$name', ({ from, event, effects, next }) => {
    const result = discoveryMachine(from, event, ctx);
    expect(result.effects).toEqual(effects);
    if (next === 'ignored') expect(result.state).toBe(from);
    else expect(plain(result.state)).toEqual(plain(next));
  });

  it('runs the road of a mechanical run over two keys', () => {
    const effects: MachineEffect[] = [];
    const two = { project: { ...project, markers: project.markers.slice(0, 2) } };
    const store = createMachineStore<DiscoveryState, DiscoveryEvent, MachineEffect>(
      (state, event) => discoveryMachine(state, event, two),
      INITIAL_DISCOVERY_STATE,
      (effect) => effects.push(effect),
    );
    store.send(start(false, ['b1', 'b2']));
    store.send(measured(staticPairs));
    expect(store.getState().current).toBe('b1');
    store.send(press(2, 6));
    expect(store.getState().current).toBe('b2');
    store.send(press(3, 6));
    expect(store.getState().phase).toBe('done');
    expect(effects).toEqual([
      ...START_EFFECTS,
      { type: 'setStatic', pairs: staticPairs },
      { type: 'ipc', call: 'mes_button_mech' },
      assign('b1', mech(2, 6)),
      assign('b2', mech(3, 6)),
      idleCall,
    ]);
  });
});

describe('discovery helpers', () => {
  it.each([
    [touch(12), 'touch:12'],
    [mech(7, 2), 'mech:2-7'],
    [{ kind: 'led', pin_a: 0, pin_b: 1 } as Contact, 'led:0-1'],
  ])('contactKey of %o is %s', (contact, key) => {
    expect(contactKey(contact)).toBe(key);
  });

  it.each([
    ['no pairs', [], Array.from({ length: 25 }, (_, i) => i)],
    ['the ends and a middle pin', [pair(24, 'SHORT', 0, 'SHORT'), pair(12, 'LED_A', 12, 'LED_C')], Array.from({ length: 23 }, (_, i) => i + 1).filter((p) => p !== 12)],
    ['every pin', allPins, []],
  ])('freePins with %s', (_name, pairs, free) => {
    expect(freePins(pairs)).toEqual(free);
  });

  it('offers the reported order of the candidates', () => {
    const state = { ...first, staticPairs: null };
    const report: DeviceEvent = { kind: 'button_mech', payload: { pairs: [pair(9, 'BUT1', 3, 'BUT0'), pair(0, 'BUT1', 1, 'BUT1')] } };
    expect(keyCandidates(state, report)).toEqual([mech(3, 9), mech(0, 1)]);
    expect(keyCandidates(state, { kind: 'insert' })).toEqual([]);
  });

  it('finds a key assigned in this run before a project marker storing the same contact', () => {
    const state = { ...second, assigned: new Map([['b2', mech(4, 9)]]) };
    expect(findContactOwner(ctx, state, mech(9, 4), 'b1')).toBe('b2');
    // b3 still stores 4-9 in the project but is the current key: nobody else owns it.
    expect(findContactOwner(ctx, first, mech(4, 9), 'b3')).toBeNull();
    // A marker assigned in this run is judged by that assignment, not by its stored contact.
    expect(findContactOwner(ctx, { ...first, assigned: new Map([['b3', mech(5, 6)]]) }, mech(4, 9), 'b1')).toBeNull();
  });
});

// The discovery store hands the machine no device event without a run
// (hearsDevice): that is only right while the machine ignores them there.
describe('without a run', () => {
  it.each(EVERY_DEVICE_EVENT)('ignores a %o event', (event) => {
    const { state, effects } = discoveryMachine(INITIAL_DISCOVERY_STATE, { type: 'device', event }, ctx);
    expect(state).toBe(INITIAL_DISCOVERY_STATE);
    expect(effects).toEqual([]);
  });
});
