import { describe, expect, it } from 'vitest';
import type { PinPair, PinReading } from '../device/types';
import type { LedRef } from '../project/types';
import {
  compareStatic,
  emptyProgress,
  expectedKeys,
  failedLedIds,
  failureText,
  failuresText,
  keyFailures,
  keyOutcomes,
  keyScanStatus,
  normalizePair,
  pairIdentity,
  pairStateText,
  pairText,
  pinText,
  scanMechKeys,
  scanTouchKeys,
  staticFailures,
  type DutFailure,
  type KeyProgress,
} from './keypadChecks';
import { led, mech, pinPair as p, reference, touch } from './testReference';

describe('normalizePair and pairIdentity', () => {
  it('swaps pins, states and drops together when the first pin is the larger', () => {
    expect(normalizePair(p(7, 'LED_C', 2, 'LED_A', 1.9, 0.1))).toEqual(p(2, 'LED_A', 7, 'LED_C', 0.1, 1.9));
  });

  it.each([
    ['already ordered', p(0, 'LED_A', 1, 'LED_C', 1.8, 0)],
    ['equal pins', p(4, 'SHORT', 4, 'COM', 0.2, 0.3)],
  ])('leaves a pair with %s unchanged', (_what, pair) => {
    expect(normalizePair(pair)).toEqual(pair);
  });

  it.each([
    [p(0, 'LED_A', 1, 'LED_C'), '0:LED_A-1:LED_C'],
    [p(1, 'LED_C', 0, 'LED_A', 2.1, 0.4), '0:LED_A-1:LED_C'],
    [p(20, 'SHORT', 21, 'SHORT', 0.01, 0.02), '20:SHORT-21:SHORT'],
  ])('identifies %o as %s', (pair, id) => {
    expect(pairIdentity(pair)).toBe(id);
  });
});

describe('compareStatic', () => {
  const ref = [p(0, 'LED_A', 1, 'LED_C', 1.8, 0), p(20, 'SHORT', 21, 'SHORT')];

  it('matches a pair reported reversed with other drops', () => {
    const measured = [p(1, 'LED_C', 0, 'LED_A', 0, 2.2), p(21, 'SHORT', 20, 'SHORT', 0.3, 0.3)];
    expect(compareStatic(ref, measured)).toEqual({ missing: [], extra: [] });
  });

  it('keeps order and repetitions of both sources', () => {
    const measured = [p(5, 'SHORT', 6, 'SHORT'), p(0, 'LED_A', 1, 'LED_C'), p(5, 'SHORT', 6, 'SHORT')];
    const withRepeat = [...ref, ref[1] as PinPair];
    expect(compareStatic(withRepeat, measured)).toEqual({
      missing: [ref[1], ref[1]],
      extra: [measured[0], measured[2]],
    });
  });
});

describe('pin and pair texts', () => {
  it.each([
    [() => pinText(0), '1'],
    [() => pinText(24), '25'],
    [() => pairText(2, 7), '3-8'],
    [() => pairText(7, 2), '3-8'],
    [() => pairText(4, 4), '5-5'],
    [() => pairStateText(p(0, 'LED_A', 1, 'LED_C')), '1-2 LED_A/LED_C'],
    [() => pairStateText(p(1, 'LED_C', 0, 'LED_A')), '1-2 LED_A/LED_C'],
  ])('%s gives %s', (text, expected) => {
    expect(text()).toBe(expected);
  });
});

describe('staticFailures', () => {
  const pwr = led('L-pwr', 0, 1, 'PWR');
  const cases: Array<[string, PinPair[], PinPair[], LedRef[], string[], DutFailure['kind'][]]> = [
    [
      'an LED fitted reversed on an LED marker',
      [p(0, 'LED_A', 1, 'LED_C')],
      [p(0, 'LED_C', 1, 'LED_A')],
      [pwr],
      ['LED PWR: expected 1-2 LED_A/LED_C, got LED_C/LED_A'],
      ['led'],
    ],
    [
      'an LED reported with swapped pins and reversed states',
      [p(0, 'LED_A', 1, 'LED_C')],
      [p(1, 'LED_A', 0, 'LED_C')],
      [pwr],
      ['LED PWR: expected 1-2 LED_A/LED_C, got LED_C/LED_A'],
      ['led'],
    ],
    ['a missing LED', [p(0, 'LED_A', 1, 'LED_C')], [], [pwr], ['LED PWR: missing 1-2 LED_A/LED_C'], ['led']],
    ['a missing short on no LED', [p(20, 'SHORT', 21, 'SHORT')], [], [pwr], ['missing 21-22 SHORT/SHORT'], ['static']],
    ['an unexpected short', [], [p(23, 'SHORT', 24, 'SHORT')], [], ['unexpected 24-25 SHORT/SHORT'], ['static']],
    [
      'an unexpected pair on the pins of an LED marker',
      [],
      [p(1, 'SHORT', 0, 'SHORT')],
      [pwr],
      ['unexpected 1-2 SHORT/SHORT'],
      ['static'],
    ],
    [
      'a changed pair on no LED, explained, beside an unexplained extra',
      [p(3, 'SHORT', 4, 'SHORT')],
      [p(4, 'COM', 3, 'SHORT'), p(9, 'SHORT', 10, 'SHORT')],
      [],
      ['expected 4-5 SHORT/SHORT, got SHORT/COM', 'unexpected 10-11 SHORT/SHORT'],
      ['static', 'static'],
    ],
    [
      'an empty reference against a measurement',
      [],
      [p(0, 'LED_A', 1, 'LED_C'), p(2, 'SHORT', 3, 'SHORT')],
      [],
      ['unexpected 1-2 LED_A/LED_C', 'unexpected 3-4 SHORT/SHORT'],
      ['static', 'static'],
    ],
    ['an empty measurement against an empty reference', [], [], [], [], []],
  ];

  it.each(cases)('%s', (_what, ref, measured, leds, texts, kinds) => {
    const r = reference({ static: ref, leds });
    const failures = staticFailures(compareStatic(r.static, measured), r);
    expect(failures.map(failureText)).toEqual(texts);
    expect(failures.map((f) => f.kind)).toEqual(kinds);
  });

  it('takes the last LED marker and the last extra pair on shared pins', () => {
    const r = reference({ static: [p(0, 'LED_A', 1, 'LED_C')], leds: [led('a', 0, 1, 'FIRST'), led('b', 1, 0, 'LAST')] });
    const measured = [p(0, 'LED_C', 1, 'LED_A'), p(0, 'SHORT', 1, 'SHORT')];
    expect(failuresText(staticFailures(compareStatic(r.static, measured), r))).toBe(
      'LED LAST: expected 1-2 LED_A/LED_C, got SHORT/SHORT',
    );
  });

  it('names every LED marker that shares the name of a failed LED', () => {
    const r = reference({ leds: [led('a', 0, 1, 'PWR'), led('b', 5, 6, 'RUN'), led('c', 8, 9, 'PWR')] });
    const failures: DutFailure[] = [{ kind: 'led', name: 'PWR', detail: 'missing 1-2 LED_A/LED_C' }, { kind: 'static', detail: 'x' }];
    expect(failedLedIds(failures, r)).toEqual(['a', 'c']);
    expect(failedLedIds([{ kind: 'static', detail: 'x' }], r)).toEqual([]);
  });
});

describe('scanMechKeys', () => {
  const r = reference({
    static: [p(0, 'LED_A', 1, 'LED_C')],
    mech: [mech('k1', 2, 6), mech('k2', 3, 7)],
  });
  const cases: Array<[string, PinPair[][], KeyProgress]> = [
    ['a BUT1 on either side marks the key', [[p(6, 'BUT0', 2, 'BUT1')], [p(3, 'BUT1', 7, 'BUT0')]], { seen: ['k1', 'k2'], unexpected: [] }],
    ['a BUT0 pair is ignored', [[p(2, 'BUT0', 6, 'BUT0')]], { seen: [], unexpected: [] }],
    ['BUT1 on a static reference pair is ignored', [[p(1, 'BUT1', 0, 'BUT1')]], { seen: [], unexpected: [] }],
    [
      'an unknown contact is unexpected once however often it comes',
      [[p(2, 'BUT1', 7, 'BUT1')], [p(7, 'BUT1', 2, 'BUT1'), p(2, 'BUT1', 6, 'BUT1')], [p(2, 'BUT1', 6, 'BUT1')]],
      { seen: ['k1'], unexpected: ['unexpected key 3-8'] },
    ],
  ];
  it.each(cases)('%s', (_what, reports, expected) => {
    const progress = reports.reduce((acc, pairs) => scanMechKeys(acc, pairs, r), emptyProgress());
    expect(progress).toEqual(expected);
  });

  it('counts a shared contact for the later key marker only', () => {
    const shared = reference({ mech: [mech('first', 4, 5), mech('later', 5, 4)] });
    const progress = scanMechKeys(emptyProgress(), [p(4, 'BUT1', 5, 'BUT1')], shared);
    expect(progress.seen).toEqual(['later']);
    expect(keyScanStatus(progress, shared, false).missing).toEqual([{ markerId: 'first', name: 'first' }]);
  });

  it('leaves its input progress unchanged', () => {
    const before: KeyProgress = { seen: ['k1'], unexpected: [] };
    scanMechKeys(before, [p(3, 'BUT1', 7, 'BUT1'), p(10, 'BUT1', 11, 'BUT1')], r);
    expect(before).toEqual({ seen: ['k1'], unexpected: [] });
  });
});

describe('scanTouchKeys', () => {
  // The static reference holds pin 3, yet a touch there still counts.
  const r = reference({ static: [p(3, 'SHORT', 4, 'SHORT')], touch: [touch('t1', 3), touch('t2', 9)] });
  const cases: Array<[string, PinReading[], KeyProgress]> = [
    ['TCH1 marks its key without looking at the static reference', [{ pin: 3, state: 'TCH1' }], { seen: ['t1'], unexpected: [] }],
    ['TCH0 is ignored', [{ pin: 9, state: 'TCH0' }], { seen: [], unexpected: [] }],
    [
      'a touch on a pin of no key is unexpected once',
      [{ pin: 24, state: 'TCH1' }, { pin: 9, state: 'TCH1' }, { pin: 24, state: 'TCH1' }],
      { seen: ['t2'], unexpected: ['unexpected touch on pin 25'] },
    ],
  ];
  it.each(cases)('%s', (_what, readings, expected) => {
    expect(scanTouchKeys(emptyProgress(), readings, r)).toEqual(expected);
  });

  it('counts a shared pin for the later key marker only', () => {
    const shared = reference({ touch: [touch('first', 4), touch('later', 4)] });
    expect(scanTouchKeys(emptyProgress(), [{ pin: 4, state: 'TCH1' }], shared).seen).toEqual(['later']);
  });
});

describe('expected keys, status, failures and outcomes', () => {
  const r = reference({
    mech: [mech('m1', 0, 1, 'B1'), mech('m3', 2, 3, 'B3')],
    touch: [touch('t1', 10, 'T1')],
  });

  it('tests only the keys of the project kind', () => {
    expect(expectedKeys(r, false)).toEqual([
      { markerId: 'm1', name: 'B1' },
      { markerId: 'm3', name: 'B3' },
    ]);
    expect(expectedKeys(r, true)).toEqual([{ markerId: 't1', name: 'T1' }]);
  });

  const cases: Array<[string, KeyProgress, string[], boolean]> = [
    ['all keys seen', { seen: ['m3', 'm1'], unexpected: [] }, [], true],
    ['one key left', { seen: ['m1'], unexpected: [] }, ['B3'], false],
    ['all seen but an unexpected contact', { seen: ['m1', 'm3'], unexpected: ['unexpected key 9-10'] }, [], false],
  ];
  it.each(cases)('keyScanStatus: %s', (_what, progress, missing, complete) => {
    const status = keyScanStatus(progress, r, false);
    expect(status.complete).toBe(complete);
    expect(status.missing.map((k) => k.name)).toEqual(missing);
  });

  it('lists unexpected contacts before the keys not pressed', () => {
    const progress = scanMechKeys(emptyProgress(), [p(0, 'BUT1', 1, 'BUT1'), p(3, 'BUT1', 6, 'BUT1')], r);
    const failures = keyFailures(progress, r, false);
    expect(failures).toEqual([
      { kind: 'unexpected', detail: 'unexpected key 4-7' },
      { kind: 'button', name: 'B3', detail: 'not pressed' },
    ]);
    expect(failuresText(failures)).toBe('unexpected key 4-7; key B3: not pressed');
  });

  it.each([
    ['no progress', null, { m1: 'untested', m3: 'untested' }],
    ['some progress', { seen: ['m3'], unexpected: ['unexpected key 9-10'] }, { m1: 'missing', m3: 'ok' }],
  ])('keyOutcomes with %s', (_what, progress, outcomes) => {
    expect(keyOutcomes(r, false, progress)).toEqual(outcomes);
  });

  it('keyOutcomes is empty without expected keys and keeps odd marker ids as own entries', () => {
    expect(keyOutcomes(reference({}), false, null)).toEqual({});
    const odd = keyOutcomes(reference({ mech: [mech('__proto__', 0, 1)] }), false, emptyProgress());
    expect(Object.keys(odd)).toEqual(['__proto__']);
    expect(odd['__proto__']).toBe('missing');
  });
});

describe('failureText and failuresText', () => {
  it.each<[DutFailure, string]>([
    [{ kind: 'led', name: 'PWR', detail: 'missing 1-2 LED_A/LED_C' }, 'LED PWR: missing 1-2 LED_A/LED_C'],
    [{ kind: 'button', name: 'B3', detail: 'not pressed' }, 'key B3: not pressed'],
    [{ kind: 'static', detail: 'skipped by operator' }, 'skipped by operator'],
    [{ kind: 'unexpected', detail: 'unexpected touch on pin 25' }, 'unexpected touch on pin 25'],
    [{ kind: 'timeout', detail: 'timeout after 30 s' }, 'timeout after 30 s'],
  ])('%o reads %s', (failure, text) => {
    expect(failureText(failure)).toBe(text);
  });

  it('joins with a semicolon and a blank, and gives nothing for no failure', () => {
    expect(failuresText([])).toBe('');
    expect(
      failuresText([
        { kind: 'timeout', detail: 'timeout after 5 s' },
        { kind: 'button', name: 'B1', detail: 'not pressed' },
      ]),
    ).toBe('timeout after 5 s; key B1: not pressed');
  });
});
