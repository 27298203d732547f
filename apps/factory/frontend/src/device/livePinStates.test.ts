import { describe, expect, it } from 'vitest';
import { livePinStates } from './livePinStates';
import type { PinPair, PinReading } from './types';

const pair = (a: number, sa: string, b: number, sb: string): PinPair => ({
  pin_a: a,
  state_a: sa,
  pin_b: b,
  state_b: sb,
  vdrop_ab: 0,
  vdrop_ba: 0,
});
const reading = (pin: number, state: string): PinReading => ({ pin, state });

/** The pins that are not NOT_CONNECTED, as "pin:state". */
const shown = (pins: string[]) =>
  pins.flatMap((state, pin) => (state === 'NOT_CONNECTED' ? [] : [`${pin}:${state}`]));

describe('livePinStates', () => {
  it('gives 25 unconnected pins for nothing measured', () => {
    const pins = livePinStates([]);
    expect(pins).toHaveLength(25);
    expect(shown(pins)).toEqual([]);
  });

  it.each<[string, PinPair[], PinPair[], PinReading[], string[]]>([
    ['an LED pair', [pair(0, 'LED_A', 1, 'LED_C')], [], [], ['0:LED_A', '1:LED_C']],
    [
      'a pin in two static pairs as their common line',
      [pair(2, 'LED_A', 3, 'LED_C'), pair(3, 'SHORT', 4, 'SHORT')],
      [],
      [],
      ['2:LED_A', '3:COM', '4:SHORT'],
    ],
    ['a key press', [], [pair(6, 'BUT1', 2, 'BUT1')], [], ['2:BUT1', '6:BUT1']],
    [
      'a pressed key on a shared line whatever the order of the reports',
      [],
      [pair(6, 'BUT1', 3, 'BUT1'), pair(6, 'BUT0', 2, 'BUT0')],
      [],
      ['2:BUT0', '3:BUT1', '6:BUT1'],
    ],
    [
      'the same, reported the other way round',
      [],
      [pair(6, 'BUT0', 2, 'BUT0'), pair(6, 'BUT1', 3, 'BUT1')],
      [],
      ['2:BUT0', '3:BUT1', '6:BUT1'],
    ],
    [
      'no key report over a static pair of the same pins',
      [pair(2, 'SHORT', 6, 'SHORT')],
      [pair(6, 'BUT1', 2, 'BUT1')],
      [],
      ['2:SHORT', '6:SHORT'],
    ],
    [
      'a key report on one pin of a static pair',
      [pair(2, 'LED_A', 3, 'LED_C')],
      [pair(3, 'BUT1', 7, 'BUT1')],
      [],
      ['2:LED_A', '3:BUT1', '7:BUT1'],
    ],
    [
      'no touch state on a static pin',
      [pair(0, 'LED_A', 1, 'LED_C')],
      [],
      [reading(1, 'TCH1'), reading(9, 'TCH0')],
      ['0:LED_A', '1:LED_C', '9:TCH0'],
    ],
    ['a touched pin stays touched', [], [], [reading(9, 'TCH1'), reading(9, 'TCH0')], ['9:TCH1']],
    [
      'pins off the connector ignored',
      [pair(-1, 'LED_A', 25, 'LED_C'), pair(24, 'SHORT', 30, 'SHORT')],
      [pair(-1, 'BUT1', 26, 'BUT1')],
      [reading(25, 'TCH1'), reading(-3, 'TCH1')],
      ['24:SHORT'],
    ],
    [
      'a state text outside the pin model passed on',
      [pair(5, 'WEIRD', 6, 'SHORT')],
      [],
      [],
      ['5:WEIRD', '6:SHORT'],
    ],
  ])('shows %s', (_what, staticPairs, mech, cap, expected) => {
    expect(shown(livePinStates(staticPairs, mech, cap))).toEqual(expected);
  });
});
