import { describe, expect, it } from 'vitest';
import type { DutResult } from '../checks/keypadChecks';
import { led, mech, pinPair, reference, touch } from '../checks/testReference';
import type { Marker } from '../project/types';
import type { SessionPhase } from '../series/sessionMachine';
import { phaseText } from './phaseText';
import {
  NOTHING_TO_TEST_REFUSAL,
  NOT_CONNECTED_REFUSAL,
  markerStatuses,
  startRefusal,
  yieldText,
} from './testTabModel';
import { secondsLeft } from './useCountdown';

const SHORT = pinPair(20, 'SHORT', 21, 'SHORT');
const EMPTY = reference({});

describe('startRefusal', () => {
  it.each([
    ['not connected, even with nothing to test', false, EMPTY, false, NOT_CONNECTED_REFUSAL],
    ['connected with nothing to test', true, EMPTY, false, NOTHING_TO_TEST_REFUSAL],
    ['a static reference and no keys', true, reference({ static: [SHORT] }), false, null],
    ['mapped keys and no static reference', true, reference({ mech: [mech('k1', 6, 2)] }), false, null],
    ['a capacitive project counts only touch keys', true, reference({ mech: [mech('k1', 6, 2)] }), true, NOTHING_TO_TEST_REFUSAL],
    ['a capacitive project with a touch key', true, reference({ touch: [touch('t1', 9)] }), true, null],
    ['LED markers alone are nothing to test', true, reference({ leds: [led('l1', 0, 1)] }), false, NOTHING_TO_TEST_REFUSAL],
  ])('%s', (_what, connected, ref, capacitive, refusal) => {
    expect(startRefusal(connected, ref, capacitive)).toBe(refusal);
  });
});

describe('yieldText', () => {
  it.each([
    [0, 0, '—'],
    [1, 2, '33%'],
    [2, 1, '67%'],
    [1, 7, '13%'],
    [3, 0, '100%'],
    [0, 4, '0%'],
  ])('%i PASS and %i FAIL give %s', (pass, fail, text) => {
    expect(yieldText(pass, fail)).toBe(text);
  });
});

describe('phaseText', () => {
  const progress = { seen: [], unexpected: [] };
  it.each<[SessionPhase, string]>([
    [{ name: 'idle' }, 'No series running'],
    [{ name: 'waiting_insert' }, 'Insert the next keypad'],
    [{ name: 'static_scan' }, 'Checking LEDs and shorts…'],
    [{ name: 'buttons', calibrated: false, progress }, 'Calibrating…'],
    [{ name: 'buttons', calibrated: true, progress }, 'Press every key'],
    [{ name: 'waiting_remove' }, 'Remove the keypad'],
  ])('%o reads %s', (phase, text) => {
    expect(phaseText({ phase })).toBe(text);
  });
});

describe('secondsLeft', () => {
  it.each([
    [10_000, 0, 10],
    [10_000, 1, 10],
    [10_000, 999, 10],
    [10_000, 1_000, 9],
    [10_000, 9_999, 1],
    [10_000, 10_000, 0],
    [10_000, 25_000, 0],
  ])('deadline %i at %i: %i s', (deadline, now, left) => {
    expect(secondsLeft(deadline, now)).toBe(left);
  });
});

describe('markerStatuses', () => {
  const marker = (id: string, kind: Marker['kind']): Marker => ({ id, kind, name: id, x: 0.5, y: 0.5, contact: null });
  const markers = [marker('k1', 'button'), marker('k2', 'button'), marker('t1', 'button'), marker('l1', 'led'), marker('l2', 'led'), marker('u', 'button')];
  const ref = reference({
    static: [pinPair(0, 'LED_A', 1, 'LED_C')],
    mech: [mech('k1', 6, 2), mech('k2', 7, 2)],
    touch: [touch('t1', 9)],
    leds: [led('l1', 0, 1), led('l2', 22, 23)],
  });
  const result = (fields: Partial<DutResult>): DutResult => ({
    index: 1,
    serial: '',
    startedAt: '2026-12-14T09:05:00.000Z',
    endedAt: '2026-12-14T09:05:08.000Z',
    durationMs: 8000,
    verdict: 'FAIL',
    failures: [],
    buttons: {},
    failedLeds: [],
    staticOk: true,
    ...fields,
  });
  const buttons = (seen: string[]): SessionPhase => ({ name: 'buttons', calibrated: true, progress: { seen, unexpected: [] } });

  it.each<[string, SessionPhase, DutResult | null, boolean, Record<string, string>]>([
    ['idle shows none', { name: 'idle' }, null, false, {}],
    ['waiting for insertion shows none', { name: 'waiting_insert' }, result({}), false, {}],
    ['the static scan mutes every marker', { name: 'static_scan' }, null, false, { k1: 'muted', k2: 'muted', t1: 'muted', l1: 'muted', l2: 'muted', u: 'muted' }],
    ['the key scan marks seen keys ok, the others pending, LEDs ok', buttons(['k2']), null, false, { k1: 'pending', k2: 'ok', l1: 'ok', l2: 'ok' }],
    ['a capacitive key scan counts touch keys only', buttons([]), null, true, { t1: 'pending', l1: 'ok', l2: 'ok' }],
    [
      'after the verdict: outcomes, a failed LED, the other LED ok',
      { name: 'waiting_remove' },
      result({ buttons: { k1: 'ok', k2: 'missing' }, failedLeds: ['l2'], staticOk: true }),
      false,
      { k1: 'ok', k2: 'fail', l1: 'ok', l2: 'fail' },
    ],
    [
      'after a static failure: keys untested, unfailed LEDs muted',
      { name: 'waiting_remove' },
      result({ buttons: { k1: 'untested', k2: 'untested' }, failedLeds: ['l1'], staticOk: false }),
      false,
      { k1: 'muted', k2: 'muted', l1: 'fail', l2: 'muted' },
    ],
    ['waiting for removal without a result shows none', { name: 'waiting_remove' }, null, false, {}],
  ])('%s', (_what, phase, last, capacitive, statuses) => {
    expect(markerStatuses(phase, last, ref, capacitive, markers)).toEqual(statuses);
  });
});
