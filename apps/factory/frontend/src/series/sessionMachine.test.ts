import { describe, expect, it } from 'vitest';
import { failuresText, type DutFailure, type DutResult, type KeyOutcome } from '../checks/keypadChecks';
import { led, mech, pinPair as p, reference, touch } from '../checks/testReference';
import { EVERY_DEVICE_EVENT } from '../device/testing';
import type { DeviceEvent, PinPair } from '../device/types';
import { createMachineStore } from '../machine/createMachineStore';
import type { MachineEffect } from '../machine/machineEffect';
import type { ProjectConfig, Reference } from '../project/types';
import { csvHeaderBlock, csvResultRow } from '../results/resultsCsv';
import { ResultList } from './resultList';
import {
  INITIAL_SESSION_STATE,
  lastResult,
  sessionMachine,
  type SessionContext,
  type SessionEvent,
  type SessionState,
} from './sessionMachine';

// ---- fixtures ----------------------------------------------------------------

const T = Date.UTC(2026, 11, 14, 8, 5, 0);
const iso = (ms: number) => new Date(ms).toISOString();

const ledPair = p(0, 'LED_A', 1, 'LED_C', 1.9, 0);
const ref = reference({
  static: [ledPair],
  leds: [led('L1', 0, 1, 'PWR')],
  mech: [mech('k1', 2, 6, 'B1'), mech('k2', 3, 7, 'B2')],
  touch: [touch('t1', 10, 'T1'), touch('t2', 11, 'T2')],
});
const noStatic = reference({ mech: ref.mech, touch: ref.touch });
const noKeys = reference({ static: ref.static, leds: ref.leds });
const config: ProjectConfig = { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 };
const meta = { name: 'Panel 7', client: 'ACME', operator: 'op1', lot: 'L42' };

interface Ctx {
  ref?: Reference;
  config?: Partial<ProjectConfig>;
}
const context = (over: Ctx = {}): SessionContext => ({
  now: T,
  ref: over.ref ?? ref,
  config: { ...config, ...over.config },
  meta,
});

const pass1: DutResult = {
  index: 1,
  serial: 'SN-1',
  startedAt: iso(T - 60_000),
  endedAt: iso(T - 52_000),
  durationMs: 8000,
  verdict: 'PASS',
  failures: [],
  buttons: { k1: 'ok', k2: 'ok' },
  failedLeds: [],
  staticOk: true,
};

const idle = INITIAL_SESSION_STATE;
const waiting: SessionState = { ...idle, active: true, phase: { name: 'waiting_insert' }, startedAt: iso(T - 120_000) };
const scanning: SessionState = { ...waiting, phase: { name: 'static_scan' }, serial: 'SN-2', dutIndex: 2, dutStartedAt: T - 2000, dutDeadline: T + 28_000, results: ResultList.of([pass1]), passCount: 1 };
const inKeys = (seen: string[], calibrated = true): SessionState => ({
  ...scanning,
  phase: { name: 'buttons', calibrated, progress: { seen, unexpected: [] } },
});
const removing: SessionState = { ...waiting, phase: { name: 'waiting_remove' }, dutIndex: 2, results: ResultList.of([pass1]), passCount: 1 };
const ended: SessionState = { ...removing, active: false, phase: { name: 'idle' }, serial: 'typed', csvPath: '/old.csv', demo: true };

const ipc = (call: Exclude<Extract<MachineEffect, { type: 'ipc' }>['call'], 'mes_button_cap'>): MachineEffect => ({ type: 'ipc', call });
const cancel = (id: string): MachineEffect => ({ type: 'cancelTimer', id });
const timer = (id: string, ms: number): MachineEffect => ({ type: 'timer', id, ms });
const device = (event: DeviceEvent): SessionEvent => ({ type: 'device', event });
const mechReport = (...pairs: PinPair[]): SessionEvent => device({ kind: 'button_mech', payload: { pairs } });
const capReport = (...pins: number[]): SessionEvent => device({ kind: 'button_cap', payload: { pins: pins.map((pin) => ({ pin, state: 'TCH1' })) } });
const measured = (...pairs: PinPair[]): SessionEvent => device({ kind: 'static_measure', payload: { pairs } });
const INSERT = device({ kind: 'insert' });
const REMOVE = device({ kind: 'remove' });

/** The verdict that the row expects, on top of the state it starts from. */
interface Verdict {
  failures: DutFailure[];
  buttons: Record<string, KeyOutcome>;
  staticOk: boolean;
  failedLeds?: string[];
}

function afterVerdict(before: SessionState, v: Verdict): { state: SessionState; result: DutResult } {
  const began = before.dutStartedAt ?? T;
  const pass = v.failures.length === 0;
  const result: DutResult = {
    index: before.dutIndex,
    serial: before.serial,
    startedAt: iso(began),
    endedAt: iso(T),
    durationMs: T - began,
    verdict: pass ? 'PASS' : 'FAIL',
    failures: v.failures,
    buttons: v.buttons,
    failedLeds: v.failedLeds ?? [],
    staticOk: v.staticOk,
  };
  const state: SessionState = {
    ...before,
    phase: { name: 'waiting_remove' },
    serial: '',
    dutIndex: before.dutIndex + 1,
    dutStartedAt: null,
    dutDeadline: null,
    results: before.results.append(result),
    passCount: before.passCount + (pass ? 1 : 0),
    failCount: before.failCount + (pass ? 0 : 1),
  };
  return { state, result };
}

const plain = (s: SessionState) => ({ ...s, results: s.results.toArray() });

// ---- the transition table ----------------------------------------------------

type Next = SessionState | 'ignored' | Verdict;

interface Row {
  name: string;
  from: SessionState;
  event: SessionEvent;
  ctx?: Ctx;
  effects: MachineEffect[];
  next: Next;
}

const stopEffects = [cancel('detect'), cancel('dut'), cancel('calib')];
const untested = { k1: 'untested', k2: 'untested' } as const;

const rows: Row[] = [
  // any state
  { name: 'setSerial while no series runs', from: idle, event: { type: 'setSerial', serial: 'SN-9' }, effects: [], next: { ...idle, serial: 'SN-9' } },
  { name: 'setSerial while waiting for removal, for the next keypad', from: removing, event: { type: 'setSerial', serial: 'SN-3' }, effects: [], next: { ...removing, serial: 'SN-3' } },

  // start
  {
    name: 'start with a static reference',
    from: idle,
    event: { type: 'start', csvPath: null, demo: false },
    effects: [ipc('idle'), ipc('set_config'), ipc('detect_insert')],
    next: { ...idle, active: true, phase: { name: 'waiting_insert' }, startedAt: iso(T) },
  },
  {
    name: 'start with a live log on the demo device',
    from: idle,
    event: { type: 'start', csvPath: '/log.csv', demo: true },
    effects: [ipc('idle'), ipc('set_config'), ipc('detect_insert'), { type: 'appendCsv', text: csvHeaderBlock(meta, iso(T), true) }],
    next: { ...idle, active: true, phase: { name: 'waiting_insert' }, startedAt: iso(T), csvPath: '/log.csv', demo: true },
  },
  {
    name: 'start without a static reference arms the detect timer',
    from: idle,
    event: { type: 'start', csvPath: null, demo: false },
    ctx: { ref: noStatic, config: { detectAutoSkipMs: 1500 } },
    effects: [ipc('idle'), ipc('set_config'), ipc('detect_insert'), timer('detect', 1500)],
    next: { ...idle, active: true, phase: { name: 'waiting_insert' }, startedAt: iso(T) },
  },
  {
    name: 'start after a series resets results, counters, keypad number and serial',
    from: ended,
    event: { type: 'start', csvPath: null, demo: false },
    effects: [ipc('idle'), ipc('set_config'), ipc('detect_insert')],
    next: { ...idle, active: true, phase: { name: 'waiting_insert' }, startedAt: iso(T) },
  },
  { name: 'start while a series runs', from: scanning, event: { type: 'start', csvPath: '/x.csv', demo: true }, effects: [], next: 'ignored' },

  // not active
  ...(['stop', 'skipDetect', 'nextDut', 'disconnected'] as const).map(
    (type): Row => ({ name: `${type} while no series runs`, from: ended, event: { type }, effects: [], next: 'ignored' }),
  ),
  { name: 'insert while no series runs', from: ended, event: INSERT, effects: [], next: 'ignored' },
  { name: 'a timer while no series runs', from: ended, event: { type: 'timer', id: 'dut' }, effects: [], next: 'ignored' },
  { name: 'a failed call of a series that ended', from: ended, event: { type: 'ipcError', call: 'idle', message: 'x' }, effects: [], next: 'ignored' },

  // ending
  {
    name: 'stop sends idle and no notification',
    from: inKeys(['k1']),
    event: { type: 'stop' },
    effects: [...stopEffects, ipc('idle')],
    next: { ...inKeys(['k1']), active: false, phase: { name: 'idle' }, dutStartedAt: null, dutDeadline: null },
  },
  {
    name: 'disconnected ends without a device call',
    from: scanning,
    event: { type: 'disconnected' },
    effects: [...stopEffects, { type: 'notify', message: 'Session stopped: device disconnected', severity: 'error' }],
    next: { ...scanning, active: false, phase: { name: 'idle' }, dutStartedAt: null, dutDeadline: null },
  },
  {
    name: 'a failed call ends without a device call',
    from: waiting,
    event: { type: 'ipcError', call: 'mes_static', message: 'device is not connected' },
    effects: [...stopEffects, { type: 'notify', message: 'Session stopped: mes_static failed (device is not connected)', severity: 'error' }],
    next: { ...waiting, active: false, phase: { name: 'idle' } },
  },

  // waiting_insert
  {
    name: 'the tester sees a keypad',
    from: waiting,
    event: INSERT,
    effects: [ipc('mes_static'), timer('dut', 30_000)],
    next: { ...waiting, phase: { name: 'static_scan' }, dutStartedAt: T, dutDeadline: T + 30_000 },
  },
  {
    name: 'the tester sees a keypad, no keypad time-out',
    from: waiting,
    event: INSERT,
    ctx: { config: { dutTimeoutS: 0 } },
    effects: [ipc('mes_static')],
    next: { ...waiting, phase: { name: 'static_scan' }, dutStartedAt: T, dutDeadline: null },
  },
  ...([{ type: 'skipDetect' }, { type: 'timer', id: 'detect' }] as SessionEvent[]).map(
    (event): Row => ({
      name: `${event.type} stands in for the insertion`,
      from: waiting,
      event,
      ctx: { config: { dutTimeoutS: 12.5 } },
      effects: [cancel('detect'), ipc('idle'), ipc('mes_static'), timer('dut', 12_500)],
      next: { ...waiting, phase: { name: 'static_scan' }, dutStartedAt: T, dutDeadline: T + 12_500 },
    }),
  ),
  ...([{ type: 'nextDut' }, REMOVE, { type: 'timer', id: 'dut' }, measured(ledPair)] as SessionEvent[]).map(
    (event): Row => ({ name: `waiting for insertion ignores ${JSON.stringify(event)}`, from: waiting, event, effects: [], next: 'ignored' }),
  ),

  // static_scan
  {
    name: 'the keypad times out in the static scan',
    from: scanning,
    event: { type: 'timer', id: 'dut' },
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_err'), ipc('detect_remove')],
    next: { failures: [{ kind: 'timeout', detail: 'timeout waiting for static scan' }], buttons: untested, staticOk: false },
  },
  {
    name: 'the operator skips the keypad in the static scan',
    from: scanning,
    event: { type: 'nextDut' },
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_err'), ipc('detect_remove')],
    next: { failures: [{ kind: 'static', detail: 'skipped by operator' }], buttons: untested, staticOk: false },
  },
  {
    name: 'a static difference fails at once without idle',
    from: scanning,
    event: measured(p(0, 'LED_C', 1, 'LED_A')),
    effects: [cancel('dut'), cancel('calib'), ipc('buz_err'), ipc('detect_remove')],
    next: {
      failures: [{ kind: 'led', name: 'PWR', detail: 'expected 1-2 LED_A/LED_C, got LED_C/LED_A' }],
      buttons: untested,
      staticOk: false,
      failedLeds: ['L1'],
    },
  },
  {
    name: 'a matching static scan with no key expected passes',
    from: scanning,
    event: measured(p(1, 'LED_C', 0, 'LED_A', 0, 2)),
    ctx: { ref: noKeys },
    effects: [cancel('dut'), cancel('calib'), ipc('buz_ok'), ipc('detect_remove')],
    next: { failures: [], buttons: {}, staticOk: true },
  },
  {
    name: 'a matching static scan starts the mechanical key scan',
    from: scanning,
    event: measured(ledPair),
    effects: [ipc('mes_button_mech')],
    next: inKeys([]),
  },
  {
    name: 'a matching static scan starts the touch scan and its calibration',
    from: scanning,
    event: measured(ledPair),
    ctx: { config: { capacitive: true } },
    effects: [{ type: 'ipc', call: 'mes_button_cap', pins: [10, 11] }, timer('calib', 5000)],
    next: inKeys([], false),
  },
  {
    name: 'a verdict without a recorded beginning takes the verdict moment',
    from: { ...scanning, dutStartedAt: null },
    event: { type: 'nextDut' },
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_err'), ipc('detect_remove')],
    next: { failures: [{ kind: 'static', detail: 'skipped by operator' }], buttons: untested, staticOk: false },
  },
  ...([INSERT, REMOVE, { type: 'skipDetect' }, { type: 'timer', id: 'detect' }, mechReport(p(2, 'BUT1', 6, 'BUT1'))] as SessionEvent[]).map(
    (event): Row => ({ name: `the static scan ignores ${JSON.stringify(event)}`, from: scanning, event, effects: [], next: 'ignored' }),
  ),

  // buttons
  {
    name: 'a time-out in the key scan lists the time-out, then the keys not pressed',
    from: inKeys(['k1']),
    event: { type: 'timer', id: 'dut' },
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_err'), ipc('detect_remove')],
    next: {
      failures: [
        { kind: 'timeout', detail: 'timeout after 30 s' },
        { kind: 'button', name: 'B2', detail: 'not pressed' },
      ],
      buttons: { k1: 'ok', k2: 'missing' },
      staticOk: true,
    },
  },
  {
    name: 'Next keypad in the key scan fails the keys not pressed',
    from: inKeys(['k1']),
    event: { type: 'nextDut' },
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_err'), ipc('detect_remove')],
    next: { failures: [{ kind: 'button', name: 'B2', detail: 'not pressed' }], buttons: { k1: 'ok', k2: 'missing' }, staticOk: true },
  },
  {
    name: 'Next keypad in the key scan with nothing missing passes',
    from: inKeys(['k1']),
    event: { type: 'nextDut' },
    ctx: { ref: reference({ static: ref.static, mech: [mech('k1', 2, 6, 'B1')] }) },
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_ok'), ipc('detect_remove')],
    next: { failures: [], buttons: { k1: 'ok' }, staticOk: true },
  },
  {
    name: 'no calibration acknowledge: warn and go on',
    from: inKeys([], false),
    event: { type: 'timer', id: 'calib' },
    ctx: { config: { capacitive: true } },
    effects: [{ type: 'notify', message: 'No calibration acknowledge from the device, continuing', severity: 'warning' }],
    next: inKeys([], true),
  },
  {
    name: 'the calibration acknowledge',
    from: inKeys([], false),
    event: device({ kind: 'calib_done' }),
    ctx: { config: { capacitive: true } },
    effects: [cancel('calib')],
    next: inKeys([], true),
  },
  { name: 'calib_done in a mechanical scan only cancels the absent timer', from: inKeys([]), event: device({ kind: 'calib_done' }), effects: [cancel('calib')], next: inKeys([]) },
  {
    name: 'a key press marks its key',
    from: inKeys([]),
    event: mechReport(p(6, 'BUT1', 2, 'BUT0')),
    effects: [],
    next: inKeys(['k1']),
  },
  {
    name: 'a released key and a static contact change nothing but the record',
    from: inKeys(['k1']),
    event: mechReport(p(3, 'BUT0', 7, 'BUT0'), p(0, 'BUT1', 1, 'BUT1')),
    effects: [],
    next: inKeys(['k1']),
  },
  {
    name: 'the last expected key passes the keypad',
    from: inKeys(['k1']),
    event: mechReport(p(3, 'BUT1', 7, 'BUT1')),
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_ok'), ipc('detect_remove')],
    next: { failures: [], buttons: { k1: 'ok', k2: 'ok' }, staticOk: true },
  },
  {
    name: 'the first unexpected contact fails at once, keys not pressed after it',
    from: inKeys(['k1']),
    event: mechReport(p(3, 'BUT1', 6, 'BUT1')),
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_err'), ipc('detect_remove')],
    next: {
      failures: [
        { kind: 'unexpected', detail: 'unexpected key 4-7' },
        { kind: 'button', name: 'B2', detail: 'not pressed' },
      ],
      buttons: { k1: 'ok', k2: 'missing' },
      staticOk: true,
    },
  },
  {
    name: 'touches count before the calibration is done',
    from: { ...inKeys([], false) },
    event: capReport(11, 10),
    ctx: { config: { capacitive: true } },
    effects: [ipc('idle'), cancel('dut'), cancel('calib'), ipc('buz_ok'), ipc('detect_remove')],
    next: { failures: [], buttons: { t1: 'ok', t2: 'ok' }, staticOk: true },
  },
  { name: 'a capacitive scan ignores mechanical reports', from: inKeys([], false), event: mechReport(p(2, 'BUT1', 6, 'BUT1')), ctx: { config: { capacitive: true } }, effects: [], next: 'ignored' },
  { name: 'a mechanical scan ignores touch reports', from: inKeys([]), event: capReport(10), effects: [], next: 'ignored' },
  ...([INSERT, REMOVE, measured(ledPair), { type: 'skipDetect' }, { type: 'timer', id: 'detect' }] as SessionEvent[]).map(
    (event): Row => ({ name: `the key scan ignores ${JSON.stringify(event)}`, from: inKeys(['k1']), event, effects: [], next: 'ignored' }),
  ),

  // waiting_remove
  { name: 'the tester sees the keypad go', from: removing, event: REMOVE, effects: [ipc('detect_insert')], next: { ...removing, phase: { name: 'waiting_insert' } } },
  {
    name: 'the keypad goes, no static reference',
    from: removing,
    event: REMOVE,
    ctx: { ref: noStatic },
    effects: [ipc('detect_insert'), timer('detect', 2000)],
    next: { ...removing, phase: { name: 'waiting_insert' } },
  },
  {
    name: 'Skip detection stands in for the removal',
    from: removing,
    event: { type: 'skipDetect' },
    effects: [cancel('detect'), ipc('idle'), ipc('detect_insert')],
    next: { ...removing, phase: { name: 'waiting_insert' } },
  },
  {
    name: 'the detect timer stands in for the removal',
    from: removing,
    event: { type: 'timer', id: 'detect' },
    ctx: { ref: noStatic },
    effects: [cancel('detect'), ipc('idle'), ipc('detect_insert'), timer('detect', 2000)],
    next: { ...removing, phase: { name: 'waiting_insert' } },
  },
  ...([{ type: 'nextDut' }, INSERT, { type: 'timer', id: 'dut' }] as SessionEvent[]).map(
    (event): Row => ({ name: `waiting for removal ignores ${JSON.stringify(event)}`, from: removing, event, effects: [], next: 'ignored' }),
  ),
];

describe('sessionMachine transitions', () => {
  it.each(rows.map((row) => [row.name, row] as const))('%s', (_name, row) => {
    const before = plain(row.from);
    const { state, effects } = sessionMachine(row.from, row.event, context(row.ctx));
    expect(effects).toEqual(row.effects);
    if (row.next === 'ignored') {
      expect(state).toBe(row.from);
    } else if ('failures' in row.next) {
      const expected = afterVerdict(row.from, row.next);
      expect(plain(state)).toEqual(plain(expected.state));
    } else {
      expect(plain(state)).toEqual(plain(row.next));
    }
    // The machine never touches the state it is given.
    expect(plain(row.from)).toEqual(before);
  });
});

describe('sessionMachine verdicts', () => {
  it('records the serial, then clears it; the keypad number is already the next one', () => {
    const { state } = sessionMachine(inKeys(['k1']), mechReport(p(3, 'BUT1', 7, 'BUT1')), context());
    expect(lastResult(state)).toMatchObject({ index: 2, serial: 'SN-2', durationMs: 2000, verdict: 'PASS' });
    expect([state.serial, state.dutIndex, state.passCount, state.failCount, state.results.length]).toEqual(['', 3, 2, 0, 2]);
  });

  it('appends the row to the live log between the buzzer and the removal wait', () => {
    const from = { ...inKeys(['k1']), csvPath: '/log.csv' };
    const { state, effects } = sessionMachine(from, mechReport(p(3, 'BUT1', 6, 'BUT1')), context({ ref: noStatic }));
    const row = lastResult(state);
    expect(row).not.toBeNull();
    expect(effects).toEqual([
      ipc('idle'),
      cancel('dut'),
      cancel('calib'),
      ipc('buz_err'),
      { type: 'appendCsv', text: csvResultRow(row as DutResult) },
      ipc('detect_remove'),
      timer('detect', 2000),
    ]);
    expect(failuresText((row as DutResult).failures)).toBe('unexpected key 4-7; key B2: not pressed');
  });

  it('names every LED marker that shares the failed name', () => {
    const twin = reference({ static: [ledPair], leds: [led('La', 0, 1, 'PWR'), led('Lb', 8, 9, 'PWR'), led('Lc', 4, 5, 'RUN')] });
    const { state } = sessionMachine(scanning, measured(), context({ ref: twin }));
    expect(lastResult(state)?.failedLeds).toEqual(['La', 'Lb']);
  });

  it('lastResult is null before the first verdict', () => {
    expect(lastResult(INITIAL_SESSION_STATE)).toBeNull();
  });
});

describe('a series through the store', () => {
  it('runs one mechanical keypad from start to the next insertion wait', () => {
    const effects: MachineEffect[] = [];
    const ctx = context();
    const store = createMachineStore<SessionState, SessionEvent, MachineEffect>(
      (state, event) => sessionMachine(state, event, ctx),
      INITIAL_SESSION_STATE,
      (effect) => effects.push(effect),
    );
    const road: SessionEvent[] = [
      { type: 'start', csvPath: null, demo: false },
      REMOVE, // ignored: nothing under test
      INSERT,
      measured(ledPair),
      mechReport(p(2, 'BUT1', 6, 'BUT1')),
      REMOVE, // ignored: the keypad stays under test until its verdict
      mechReport(p(3, 'BUT1', 7, 'BUT1')),
      REMOVE,
    ];
    for (const event of road) store.send(event);
    expect(effects).toEqual([
      ipc('idle'),
      ipc('set_config'),
      ipc('detect_insert'),
      ipc('mes_static'),
      timer('dut', 30_000),
      ipc('mes_button_mech'),
      ipc('idle'),
      cancel('dut'),
      cancel('calib'),
      ipc('buz_ok'),
      ipc('detect_remove'),
      ipc('detect_insert'),
    ]);
    const state = store.getState();
    expect([state.phase.name, state.passCount, state.dutIndex, lastResult(state)?.buttons]).toEqual([
      'waiting_insert',
      1,
      2,
      { k1: 'ok', k2: 'ok' },
    ]);
  });
});

describe('a long series keeps what its keypads share once', () => {
  // Keypad by keypad through the store: the static scan, then the key
  // reports, then Next keypad where keys are left out, then the removal.
  function series(...keypads: Array<{ statics?: PinPair[]; keys: PinPair[] }>): DutResult[] {
    const ctx = context();
    const store = createMachineStore<SessionState, SessionEvent, MachineEffect>(
      (state, event) => sessionMachine(state, event, ctx),
      INITIAL_SESSION_STATE,
      () => {},
    );
    store.send({ type: 'start', csvPath: null, demo: false });
    for (const { statics = [ledPair], keys } of keypads) {
      store.send(INSERT);
      store.send(measured(...statics));
      for (const key of keys) store.send(mechReport(key));
      if (store.getState().phase.name === 'buttons') store.send({ type: 'nextDut' });
      store.send(REMOVE);
    }
    return store.getState().results.toArray();
  }
  const k1 = p(2, 'BUT1', 6, 'BUT1');
  const k2 = p(3, 'BUT1', 7, 'BUT1');
  const ledWrong = p(0, 'LED_C', 1, 'LED_A', 1.9, 0);

  it('gives a keypad the key outcomes and empty lists of the one before when they are the same', () => {
    const [a, b, c, d, e] = series({ keys: [k1, k2] }, { keys: [k2, k1] }, { keys: [k1] }, { keys: [k1] }, { keys: [k1, k2] });
    expect([a, b, c, d, e].map((r) => [r?.verdict, r?.buttons])).toEqual([
      ['PASS', { k1: 'ok', k2: 'ok' }],
      ['PASS', { k1: 'ok', k2: 'ok' }],
      ['FAIL', { k1: 'ok', k2: 'missing' }],
      ['FAIL', { k1: 'ok', k2: 'missing' }],
      ['PASS', { k1: 'ok', k2: 'ok' }],
    ]);
    expect(b?.buttons).toBe(a?.buttons);
    expect(b?.failures).toBe(a?.failures);
    expect(b?.failedLeds).toBe(a?.failedLeds);
    expect(d?.buttons).toBe(c?.buttons);
    // What differs from the keypad before is the keypad's own.
    expect(c?.buttons).not.toBe(b?.buttons);
    expect(e?.buttons).not.toBe(d?.buttons);
    expect(e?.failures).toEqual([]);
  });

  it('shares the failed LEDs of two keypads in a row, not their failures', () => {
    const [a, b] = series({ statics: [ledWrong], keys: [] }, { statics: [ledWrong], keys: [] });
    expect([a?.failedLeds, b?.failedLeds]).toEqual([['L1'], ['L1']]);
    expect(b?.failedLeds).toBe(a?.failedLeds);
    expect(b?.failures).toEqual(a?.failures);
    expect(b?.failures).not.toBe(a?.failures);
  });
});

// The series store hands the machine no device event outside a series
// (hearsDevice): that is only right while the machine ignores them there.
describe('outside a series', () => {
  it.each(EVERY_DEVICE_EVENT)('ignores a %o event', (event) => {
    const { state, effects } = sessionMachine(idle, { type: 'device', event }, context());
    expect(state).toBe(idle);
    expect(effects).toEqual([]);
  });
});
