// The test series as a pure machine: (state, event, context) -> (state,
// effects). Keypads go in one after another: static check, key scan, verdict
// with its buzzer, the row for the live log, then removal.

import {
  compareStatic,
  emptyProgress,
  expectedKeys,
  failedLedIds,
  keyFailures,
  keyOutcomes,
  keyScanStatus,
  scanMechKeys,
  scanTouchKeys,
  staticFailures,
  type DutFailure,
  type DutResult,
  type KeyProgress,
} from '../checks/keypadChecks';
import type { DeviceEvent } from '../device/types';
import type { Transition } from '../machine/createMachineStore';
import { CALIB_TIMEOUT_MS, type MachineEffect } from '../machine/machineEffect';
import type { ProjectConfig, Reference } from '../project/types';
import { csvHeaderBlock, csvResultRow, type CsvMeta } from '../results/resultsCsv';
import { ResultList } from './resultList';

export type SessionPhase =
  | { name: 'idle' }
  | { name: 'waiting_insert' }
  | { name: 'static_scan' }
  | { name: 'buttons'; calibrated: boolean; progress: KeyProgress }
  | { name: 'waiting_remove' };

export type SessionPhaseName = SessionPhase['name'];

export interface SessionState {
  active: boolean;
  phase: SessionPhase;
  /** ISO-8601 UTC. */
  startedAt: string | null;
  csvPath: string | null;
  demo: boolean;
  /** What the operator typed for the current keypad. */
  serial: string;
  /** Number of the current keypad, from 1; already the next one while waiting for removal. */
  dutIndex: number;
  /** Milliseconds since the Unix epoch. */
  dutStartedAt: number | null;
  results: ResultList<DutResult>;
  passCount: number;
  failCount: number;
  /** When the current keypad times out, in milliseconds since the Unix epoch. */
  dutDeadline: number | null;
}

export type SessionEvent =
  | { type: 'start'; csvPath: string | null; demo: boolean }
  | { type: 'stop' }
  | { type: 'setSerial'; serial: string }
  | { type: 'skipDetect' }
  | { type: 'nextDut' }
  | { type: 'timer'; id: string }
  | { type: 'device'; event: DeviceEvent }
  | { type: 'disconnected' }
  | { type: 'ipcError'; call: string; message: string };

export interface SessionContext {
  /** Wall-clock time in milliseconds since the Unix epoch. */
  now: number;
  ref: Reference;
  config: ProjectConfig;
  meta: CsvMeta;
}

export type SessionTransition = Transition<SessionState, MachineEffect>;

export const DETECT_TIMER = 'detect';
export const DUT_TIMER = 'dut';
export const CALIB_TIMER = 'calib';

export const INITIAL_SESSION_STATE: SessionState = Object.freeze({
  active: false,
  phase: Object.freeze({ name: 'idle' }),
  startedAt: null,
  csvPath: null,
  demo: false,
  serial: '',
  dutIndex: 1,
  dutStartedAt: null,
  results: ResultList.empty<DutResult>(),
  passCount: 0,
  failCount: 0,
  dutDeadline: null,
}) as SessionState;

export function lastResult(state: SessionState): DutResult | null {
  return state.results.last() ?? null;
}

const iso = (ms: number): string => new Date(ms).toISOString();
const ipc = (call: Exclude<Extract<MachineEffect, { type: 'ipc' }>['call'], 'mes_button_cap'>): MachineEffect => ({
  type: 'ipc',
  call,
});
const cancel = (id: string): MachineEffect => ({ type: 'cancelTimer', id });
const ignored = (state: SessionState): SessionTransition => ({ state, effects: [] });

// ---- steps -------------------------------------------------------------------

/** Without a static reference the tester cannot see a keypad, so a timer stands in. */
export function detectEffects(call: 'detect_insert' | 'detect_remove', ctx: SessionContext): MachineEffect[] {
  const effects: MachineEffect[] = [ipc(call)];
  if (ctx.ref.static.length === 0) effects.push({ type: 'timer', id: DETECT_TIMER, ms: ctx.config.detectAutoSkipMs });
  return effects;
}

export function startDut(state: SessionState, byInsertion: boolean, ctx: SessionContext): SessionTransition {
  const effects: MachineEffect[] = byInsertion ? [] : [cancel(DETECT_TIMER), ipc('idle')];
  effects.push(ipc('mes_static'));
  const timeoutMs = ctx.config.dutTimeoutS * 1000;
  const armed = ctx.config.dutTimeoutS > 0;
  if (armed) effects.push({ type: 'timer', id: DUT_TIMER, ms: timeoutMs });
  return {
    state: {
      ...state,
      phase: { name: 'static_scan' },
      dutStartedAt: ctx.now,
      dutDeadline: armed ? ctx.now + timeoutMs : null,
    },
    effects,
  };
}

export function startKeyScan(state: SessionState, ctx: SessionContext): SessionTransition {
  if (ctx.config.capacitive) {
    return {
      state: { ...state, phase: { name: 'buttons', calibrated: false, progress: emptyProgress() } },
      effects: [
        { type: 'ipc', call: 'mes_button_cap', pins: ctx.ref.touch.map((key) => key.pin) },
        { type: 'timer', id: CALIB_TIMER, ms: CALIB_TIMEOUT_MS },
      ],
    };
  }
  return {
    state: { ...state, phase: { name: 'buttons', calibrated: true, progress: emptyProgress() } },
    effects: [ipc('mes_button_mech')],
  };
}

export function finishDut(
  state: SessionState,
  failures: DutFailure[],
  progress: KeyProgress | null,
  staticOk: boolean,
  ctx: SessionContext,
  first: MachineEffect[] = [],
): SessionTransition {
  const began = state.dutStartedAt ?? ctx.now;
  const pass = failures.length === 0;
  // A series keeps every result until it is exported or discarded, and most
  // keypads end as the one before: such parts are the previous result's own
  // (results are never changed once made), so ten thousand passes keep one
  // table of key outcomes rather than ten thousand.
  const before = state.results.last();
  const result: DutResult = {
    index: state.dutIndex,
    serial: state.serial,
    startedAt: iso(began),
    endedAt: iso(ctx.now),
    durationMs: Math.round(ctx.now - began),
    verdict: pass ? 'PASS' : 'FAIL',
    failures: failures.length === 0 && before?.failures.length === 0 ? before.failures : failures,
    buttons: sameOutcomes(before?.buttons, keyOutcomes(ctx.ref, ctx.config.capacitive, progress)),
    failedLeds: sameIds(before?.failedLeds, failedLedIds(failures, ctx.ref)),
    staticOk,
  };
  const effects: MachineEffect[] = [...first, cancel(DUT_TIMER), cancel(CALIB_TIMER), ipc(pass ? 'buz_ok' : 'buz_err')];
  if (state.csvPath !== null) effects.push({ type: 'appendCsv', text: csvResultRow(result) });
  effects.push(...detectEffects('detect_remove', ctx));
  return {
    state: {
      ...state,
      phase: { name: 'waiting_remove' },
      serial: '',
      dutIndex: state.dutIndex + 1,
      dutStartedAt: null,
      dutDeadline: null,
      results: state.results.append(result),
      passCount: state.passCount + (pass ? 1 : 0),
      failCount: state.failCount + (pass ? 0 : 1),
    },
    effects,
  };
}

/** The earlier outcomes where they hold the same keys with the same outcomes, else the new ones. */
function sameOutcomes(earlier: DutResult['buttons'] | undefined, next: DutResult['buttons']): DutResult['buttons'] {
  if (earlier === undefined) return next;
  const keys = Object.keys(next);
  if (keys.length !== Object.keys(earlier).length) return next;
  return keys.every((key) => Object.hasOwn(earlier, key) && earlier[key] === next[key]) ? earlier : next;
}

function sameIds(earlier: string[] | undefined, next: string[]): string[] {
  return earlier !== undefined && earlier.length === next.length && earlier.every((id, i) => id === next[i]) ? earlier : next;
}

export function endSession(
  state: SessionState,
  message: string | null,
  severity: 'info' | 'error',
): SessionTransition {
  const effects: MachineEffect[] = [cancel(DETECT_TIMER), cancel(DUT_TIMER), cancel(CALIB_TIMER)];
  if (severity !== 'error') effects.push(ipc('idle'));
  if (message !== null) effects.push({ type: 'notify', message, severity });
  return {
    state: { ...state, active: false, phase: { name: 'idle' }, dutStartedAt: null, dutDeadline: null },
    effects,
  };
}

// ---- phases ------------------------------------------------------------------

function start(event: Extract<SessionEvent, { type: 'start' }>, ctx: SessionContext): SessionTransition {
  const startedAt = iso(ctx.now);
  const effects: MachineEffect[] = [ipc('idle'), ipc('set_config'), ...detectEffects('detect_insert', ctx)];
  if (event.csvPath !== null) effects.push({ type: 'appendCsv', text: csvHeaderBlock(ctx.meta, startedAt, event.demo) });
  return {
    state: {
      ...INITIAL_SESSION_STATE,
      active: true,
      phase: { name: 'waiting_insert' },
      startedAt,
      csvPath: event.csvPath,
      demo: event.demo,
    },
    effects,
  };
}

function onStaticScan(state: SessionState, event: SessionEvent, ctx: SessionContext): SessionTransition {
  if (event.type === 'timer' && event.id === DUT_TIMER) {
    return finishDut(state, [{ kind: 'timeout', detail: 'timeout waiting for static scan' }], null, false, ctx, [ipc('idle')]);
  }
  if (event.type === 'nextDut') {
    return finishDut(state, [{ kind: 'static', detail: 'skipped by operator' }], null, false, ctx, [ipc('idle')]);
  }
  if (event.type === 'device' && event.event.kind === 'static_measure') {
    const comparison = compareStatic(ctx.ref.static, event.event.payload.pairs);
    if (comparison.missing.length > 0 || comparison.extra.length > 0) {
      return finishDut(state, staticFailures(comparison, ctx.ref), null, false, ctx);
    }
    if (expectedKeys(ctx.ref, ctx.config.capacitive).length === 0) return finishDut(state, [], null, true, ctx);
    return startKeyScan(state, ctx);
  }
  return ignored(state);
}

function onButtons(
  state: SessionState,
  phase: Extract<SessionPhase, { name: 'buttons' }>,
  event: SessionEvent,
  ctx: SessionContext,
): SessionTransition {
  const { capacitive } = ctx.config;
  if (event.type === 'timer' && event.id === DUT_TIMER) {
    const failures: DutFailure[] = [
      { kind: 'timeout', detail: `timeout after ${ctx.config.dutTimeoutS} s` },
      ...keyFailures(phase.progress, ctx.ref, capacitive),
    ];
    return finishDut(state, failures, phase.progress, true, ctx, [ipc('idle')]);
  }
  if (event.type === 'nextDut') {
    return finishDut(state, keyFailures(phase.progress, ctx.ref, capacitive), phase.progress, true, ctx, [ipc('idle')]);
  }
  if (event.type === 'timer' && event.id === CALIB_TIMER) {
    return {
      state: { ...state, phase: { ...phase, calibrated: true } },
      effects: [{ type: 'notify', message: 'No calibration acknowledge from the device, continuing', severity: 'warning' }],
    };
  }
  if (event.type !== 'device') return ignored(state);

  const device = event.event;
  let progress: KeyProgress;
  if (device.kind === 'calib_done') {
    return { state: { ...state, phase: { ...phase, calibrated: true } }, effects: [cancel(CALIB_TIMER)] };
  } else if (device.kind === 'button_mech' && !capacitive) {
    progress = scanMechKeys(phase.progress, device.payload.pairs, ctx.ref);
  } else if (device.kind === 'button_cap' && capacitive) {
    progress = scanTouchKeys(phase.progress, device.payload.pins, ctx.ref);
  } else {
    return ignored(state);
  }

  // Key events count whether or not the calibration has finished.
  if (progress.unexpected.length > 0) {
    return finishDut(state, keyFailures(progress, ctx.ref, capacitive), progress, true, ctx, [ipc('idle')]);
  }
  if (keyScanStatus(progress, ctx.ref, capacitive).complete) {
    return finishDut(state, [], progress, true, ctx, [ipc('idle')]);
  }
  return { state: { ...state, phase: { ...phase, progress } }, effects: [] };
}

function onWaitingRemove(state: SessionState, event: SessionEvent, ctx: SessionContext): SessionTransition {
  const removed = event.type === 'device' && event.event.kind === 'remove';
  const skipped = event.type === 'skipDetect' || (event.type === 'timer' && event.id === DETECT_TIMER);
  if (!removed && !skipped) return ignored(state);
  const effects: MachineEffect[] = skipped ? [cancel(DETECT_TIMER), ipc('idle')] : [];
  effects.push(...detectEffects('detect_insert', ctx));
  return { state: { ...state, phase: { name: 'waiting_insert' } }, effects };
}

export function sessionMachine(state: SessionState, event: SessionEvent, ctx: SessionContext): SessionTransition {
  if (event.type === 'setSerial') return { state: { ...state, serial: event.serial }, effects: [] };
  if (!state.active) return event.type === 'start' ? start(event, ctx) : ignored(state);

  switch (event.type) {
    case 'start':
      return ignored(state);
    case 'stop':
      return endSession(state, null, 'info');
    case 'disconnected':
      return endSession(state, 'Session stopped: device disconnected', 'error');
    case 'ipcError':
      return endSession(state, `Session stopped: ${event.call} failed (${event.message})`, 'error');
    default:
      break;
  }

  const { phase } = state;
  switch (phase.name) {
    case 'waiting_insert': {
      if (event.type === 'device' && event.event.kind === 'insert') return startDut(state, true, ctx);
      if (event.type === 'skipDetect' || (event.type === 'timer' && event.id === DETECT_TIMER)) {
        return startDut(state, false, ctx);
      }
      return ignored(state);
    }
    case 'static_scan':
      return onStaticScan(state, event, ctx);
    case 'buttons':
      return onButtons(state, phase, event, ctx);
    case 'waiting_remove':
      return onWaitingRemove(state, event, ctx);
    case 'idle':
      // An active series is never idle; nothing to do should it happen.
      return ignored(state);
  }
}
