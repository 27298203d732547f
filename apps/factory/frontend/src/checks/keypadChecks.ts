// The rules that decide whether one keypad passes: the static check against
// the project's reference, then the key scan. Pure functions; pins are 0..24
// inside and 1-based in every text for the operator.

import type { PinPair, PinReading } from '../device/types';
import { pairKey } from '../project/model';
import type { LedRef, Reference } from '../project/types';

export interface StaticComparison {
  /** Reference pairs the measurement lacks, in reference order. */
  missing: PinPair[];
  /** Measured pairs the reference lacks, in measured order. */
  extra: PinPair[];
}

export interface KeyProgress {
  /** Marker ids of the keys seen, each once, in order of first occurrence. */
  seen: string[];
  /** Texts of unexpected contacts, each once, in order of first occurrence. */
  unexpected: string[];
}

export function emptyProgress(): KeyProgress {
  return { seen: [], unexpected: [] };
}

export interface ExpectedKey {
  markerId: string;
  name: string;
}

export interface KeyScanStatus {
  complete: boolean;
  missing: ExpectedKey[];
}

export type DutFailure =
  | { kind: 'led'; name: string; detail: string }
  | { kind: 'button'; name: string; detail: string }
  | { kind: 'static' | 'unexpected' | 'timeout'; detail: string };

export type KeyOutcome = 'ok' | 'missing' | 'untested';

export type Verdict = 'PASS' | 'FAIL';

/** One tested keypad. */
export interface DutResult {
  /** Position in the series, from 1. */
  index: number;
  serial: string;
  /** ISO-8601 UTC with milliseconds. */
  startedAt: string;
  endedAt: string;
  durationMs: number;
  verdict: Verdict;
  failures: DutFailure[];
  /** Marker id of every expected key to its outcome. */
  buttons: Record<string, KeyOutcome>;
  failedLeds: string[];
  staticOk: boolean;
}

// ---- pairs -------------------------------------------------------------------

export function normalizePair(pair: PinPair): PinPair {
  if (pair.pin_a <= pair.pin_b) return pair;
  return {
    pin_a: pair.pin_b,
    state_a: pair.state_b,
    pin_b: pair.pin_a,
    state_b: pair.state_a,
    vdrop_ab: pair.vdrop_ba,
    vdrop_ba: pair.vdrop_ab,
  };
}

/** Pins and states of the normalised pair; the voltage drops take no part. */
export function pairIdentity(pair: PinPair): string {
  const p = normalizePair(pair);
  return `${p.pin_a}:${p.state_a}-${p.pin_b}:${p.state_b}`;
}

export function compareStatic(reference: readonly PinPair[], measured: readonly PinPair[]): StaticComparison {
  const measuredIds = new Set(measured.map(pairIdentity));
  const referenceIds = new Set(reference.map(pairIdentity));
  return {
    missing: reference.filter((pair) => !measuredIds.has(pairIdentity(pair))),
    extra: measured.filter((pair) => !referenceIds.has(pairIdentity(pair))),
  };
}

// ---- texts -------------------------------------------------------------------

export function pinText(pin: number): string {
  return String(pin + 1);
}

export function pairText(a: number, b: number): string {
  return `${pinText(Math.min(a, b))}-${pinText(Math.max(a, b))}`;
}

export function pairStateText(pair: PinPair): string {
  const p = normalizePair(pair);
  return `${pairText(p.pin_a, p.pin_b)} ${p.state_a}/${p.state_b}`;
}

// ---- static check ------------------------------------------------------------

export function staticFailures(comparison: StaticComparison, reference: Reference): DutFailure[] {
  // Later entries overwrite earlier ones: the last LED marker, the last extra pair counts.
  const ledByPins = new Map<string, LedRef>();
  for (const led of reference.leds) ledByPins.set(pairKey(led.pin_a, led.pin_b), led);
  const extraByPins = new Map<string, PinPair>();
  for (const pair of comparison.extra) extraByPins.set(pairKey(pair.pin_a, pair.pin_b), pair);

  const explained = new Set<string>();
  const failures: DutFailure[] = [];
  for (const pair of comparison.missing) {
    const key = pairKey(pair.pin_a, pair.pin_b);
    const got = extraByPins.get(key);
    let detail: string;
    if (got !== undefined) {
      explained.add(key);
      const g = normalizePair(got);
      detail = `expected ${pairStateText(pair)}, got ${g.state_a}/${g.state_b}`;
    } else {
      detail = `missing ${pairStateText(pair)}`;
    }
    const led = ledByPins.get(key);
    failures.push(led !== undefined ? { kind: 'led', name: led.name, detail } : { kind: 'static', detail });
  }
  for (const pair of comparison.extra) {
    if (explained.has(pairKey(pair.pin_a, pair.pin_b))) continue;
    failures.push({ kind: 'static', detail: `unexpected ${pairStateText(pair)}` });
  }
  return failures;
}

/** Every LED marker whose name is named by an "led" failure (markers sharing a name included). */
export function failedLedIds(failures: readonly DutFailure[], reference: Reference): string[] {
  const names = new Set<string>();
  for (const failure of failures) if (failure.kind === 'led') names.add(failure.name);
  if (names.size === 0) return [];
  return reference.leds.filter((led) => names.has(led.name)).map((led) => led.markerId);
}

// ---- key scan ----------------------------------------------------------------

function addOnce(list: string[], entry: string): string[] {
  return list.includes(entry) ? list : [...list, entry];
}

export function scanMechKeys(progress: KeyProgress, pairs: readonly PinPair[], reference: Reference): KeyProgress {
  const keyByPins = new Map<string, string>();
  for (const key of reference.mech) keyByPins.set(pairKey(key.pin_a, key.pin_b), key.markerId);
  let { seen, unexpected } = progress;
  for (const pair of pairs) {
    if (pair.state_a !== 'BUT1' && pair.state_b !== 'BUT1') continue;
    const pins = pairKey(pair.pin_a, pair.pin_b);
    // A contact the static reference already holds is never a key press.
    if (reference.staticKeys.has(pins)) continue;
    const markerId = keyByPins.get(pins);
    if (markerId !== undefined) seen = addOnce(seen, markerId);
    else unexpected = addOnce(unexpected, `unexpected key ${pairText(pair.pin_a, pair.pin_b)}`);
  }
  return seen === progress.seen && unexpected === progress.unexpected ? progress : { seen, unexpected };
}

export function scanTouchKeys(progress: KeyProgress, readings: readonly PinReading[], reference: Reference): KeyProgress {
  const keyByPin = new Map<number, string>();
  for (const key of reference.touch) keyByPin.set(key.pin, key.markerId);
  let { seen, unexpected } = progress;
  for (const reading of readings) {
    if (reading.state !== 'TCH1') continue;
    const markerId = keyByPin.get(reading.pin);
    if (markerId !== undefined) seen = addOnce(seen, markerId);
    else unexpected = addOnce(unexpected, `unexpected touch on pin ${pinText(reading.pin)}`);
  }
  return seen === progress.seen && unexpected === progress.unexpected ? progress : { seen, unexpected };
}

/** The keys a keypad is tested for; keys of the other kind are not tested. */
export function expectedKeys(reference: Reference, capacitive: boolean): ExpectedKey[] {
  const keys = capacitive ? reference.touch : reference.mech;
  return keys.map(({ markerId, name }) => ({ markerId, name }));
}

export function keyScanStatus(progress: KeyProgress, reference: Reference, capacitive: boolean): KeyScanStatus {
  const seen = new Set(progress.seen);
  const missing = expectedKeys(reference, capacitive).filter((key) => !seen.has(key.markerId));
  return { complete: missing.length === 0 && progress.unexpected.length === 0, missing };
}

/** Unexpected contacts first, then the keys not pressed. */
export function keyFailures(progress: KeyProgress, reference: Reference, capacitive: boolean): DutFailure[] {
  const failures: DutFailure[] = progress.unexpected.map((detail) => ({ kind: 'unexpected', detail }));
  for (const key of keyScanStatus(progress, reference, capacitive).missing) {
    failures.push({ kind: 'button', name: key.name, detail: 'not pressed' });
  }
  return failures;
}

/** Without progress (the keypad never reached the key scan) every key is "untested". */
export function keyOutcomes(
  reference: Reference,
  capacitive: boolean,
  progress: KeyProgress | null,
): Record<string, KeyOutcome> {
  const seen = new Set(progress?.seen ?? []);
  // fromEntries defines own properties, so no marker id can reach the prototype.
  return Object.fromEntries(
    expectedKeys(reference, capacitive).map((key): [string, KeyOutcome] => [
      key.markerId,
      progress === null ? 'untested' : seen.has(key.markerId) ? 'ok' : 'missing',
    ]),
  );
}

// ---- failure texts -----------------------------------------------------------

export function failureText(failure: DutFailure): string {
  switch (failure.kind) {
    case 'led':
      return `LED ${failure.name}: ${failure.detail}`;
    case 'button':
      return `key ${failure.name}: ${failure.detail}`;
    default:
      return failure.detail;
  }
}

export function failuresText(failures: readonly DutFailure[]): string {
  return failures.map(failureText).join('; ');
}
