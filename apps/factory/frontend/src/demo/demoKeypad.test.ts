import { describe, expect, it } from 'vitest';
import type { PinPair } from '../device/types';
import type { Marker, Project } from '../project/types';
import {
  defaultDemoKeypad,
  demoKeypadFromProject,
  freePins,
  keyReport,
  measureStatic,
  syncedDemoKeypad,
  unknownKeyContact,
  type DemoKeypad,
} from './demoKeypad';

const brief = (pairs: PinPair[]) => pairs.map((p) => `${p.pin_a}-${p.pin_b} ${p.state_a}/${p.state_b}`);

describe('measureStatic', () => {
  it.each<[string, string[], string[]]>([
    ['no fault', [], ['0-1 LED_A/LED_C', '22-23 LED_A/LED_C', '20-21 SHORT/SHORT']],
    ['a missing LED', ['ledMissing'], ['22-23 LED_A/LED_C', '20-21 SHORT/SHORT']],
    ['an extra short', ['extraShort'], ['0-1 LED_A/LED_C', '22-23 LED_A/LED_C', '20-21 SHORT/SHORT', '23-24 SHORT/SHORT']],
    ['a stuck key', ['stuckKey'], ['0-1 LED_A/LED_C', '22-23 LED_A/LED_C', '20-21 SHORT/SHORT', '6-2 SHORT/SHORT']],
    [
      'all three faults',
      ['ledMissing', 'extraShort', 'stuckKey'],
      ['22-23 LED_A/LED_C', '20-21 SHORT/SHORT', '23-24 SHORT/SHORT', '6-2 SHORT/SHORT'],
    ],
  ])('reports the default keypad with %s', (_what, faults, expected) => {
    expect(brief(measureStatic(defaultDemoKeypad, true, new Set(faults)))).toEqual(expected);
  });

  it('reports nothing without a keypad, faults or not', () => {
    expect(measureStatic(defaultDemoKeypad, false, new Set(['extraShort', 'stuckKey']))).toEqual([]);
  });

  it('keeps the voltage drops and never hands out the keypad’s own pairs', () => {
    const pairs = measureStatic(defaultDemoKeypad, true, new Set());
    expect(pairs[0]).toEqual({ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 });
    pairs[0]!.state_a = 'SHORT';
    expect(defaultDemoKeypad.static[0]!.state_a).toBe('LED_A');
  });

  it('replaces a static pair on the stuck key’s pins, in either order', () => {
    const keypad: DemoKeypad = {
      static: [{ pin_a: 2, state_a: 'LED_A', pin_b: 6, state_b: 'LED_C', vdrop_ab: 90, vdrop_ba: 0 }],
      keys: [{ label: 'A', contact: { kind: 'mech', pin_a: 6, pin_b: 2 } }],
    };
    expect(brief(measureStatic(keypad, true, new Set(['stuckKey'])))).toEqual(['6-2 SHORT/SHORT']);
  });

  it('has no stuck key on a keypad of touch keys', () => {
    const keypad: DemoKeypad = { static: [], keys: [{ label: 'T', contact: { kind: 'touch', pin: 4 } }] };
    expect(measureStatic(keypad, true, new Set(['stuckKey']))).toEqual([]);
  });
});

describe('key reports', () => {
  it.each([
    ['a mechanical press while scanning mechanically', { kind: 'mech', pin_a: 7, pin_b: 3 }, true, 'mech', {
      kind: 'button_mech',
      payload: { pairs: [{ pin_a: 7, state_a: 'BUT1', pin_b: 3, state_b: 'BUT1', vdrop_ab: 0, vdrop_ba: 0 }] },
    }],
    ['a mechanical release', { kind: 'mech', pin_a: 7, pin_b: 3 }, false, 'mech', {
      kind: 'button_mech',
      payload: { pairs: [{ pin_a: 7, state_a: 'BUT0', pin_b: 3, state_b: 'BUT0', vdrop_ab: 0, vdrop_ba: 0 }] },
    }],
    ['a touch while scanning touch pins', { kind: 'touch', pin: 9 }, true, 'cap', {
      kind: 'button_cap',
      payload: { pins: [{ pin: 9, state: 'TCH1' }] },
    }],
    ['a mechanical key while scanning touch pins', { kind: 'mech', pin_a: 7, pin_b: 3 }, true, 'cap', null],
    ['a touch key while scanning mechanically', { kind: 'touch', pin: 9 }, true, 'mech', null],
    ['any key while not scanning', { kind: 'mech', pin_a: 7, pin_b: 3 }, true, 'none', null],
  ] as const)('for %s', (_what, contact, down, streaming, expected) => {
    expect(keyReport(contact, down, streaming)).toEqual(expected);
  });

  it('places an unknown key on the lowest free pins', () => {
    expect(freePins(defaultDemoKeypad).slice(0, 3)).toEqual([9, 10, 11]);
    expect(unknownKeyContact(defaultDemoKeypad, 'mech')).toEqual({ kind: 'mech', pin_a: 9, pin_b: 10 });
    expect(unknownKeyContact(defaultDemoKeypad, 'cap')).toEqual({ kind: 'touch', pin: 9 });
    expect(unknownKeyContact(defaultDemoKeypad, 'none')).toBeNull();
  });

  it('has no unknown key when too few pins are free', () => {
    const full: DemoKeypad = {
      static: [],
      keys: Array.from({ length: 24 }, (_, pin) => ({ label: `${pin}`, contact: { kind: 'touch' as const, pin } })),
    };
    expect(freePins(full)).toEqual([24]);
    expect(unknownKeyContact(full, 'mech')).toBeNull();
    expect(unknownKeyContact(full, 'cap')).toEqual({ kind: 'touch', pin: 24 });
  });
});

describe('demoKeypadFromProject', () => {
  const marker = (id: string, kind: Marker['kind'], contact: Marker['contact']): Marker => ({
    id,
    kind,
    name: id.toUpperCase(),
    x: 0.5,
    y: 0.5,
    contact,
  });
  const project = (markers: Marker[], reference: PinPair[] = []): Project => ({
    schemaVersion: 1,
    meta: { name: '', client: '', operator: '', lot: '', notes: '', createdAt: '', updatedAt: '' },
    config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
    image: null,
    markers,
    reference: { static: reference },
  });
  const led: PinPair = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };

  it('takes the mapped keys in marker order and the static reference', () => {
    const keypad = demoKeypadFromProject(
      project(
        [
          marker('k2', 'button', { kind: 'touch', pin: 12 }),
          marker('l1', 'led', { kind: 'led', pin_a: 0, pin_b: 1 }),
          marker('k0', 'button', null),
          marker('k1', 'button', { kind: 'mech', pin_a: 6, pin_b: 2 }),
          marker('kx', 'button', { kind: 'led', pin_a: 3, pin_b: 4 }),
        ],
        [led],
      ),
    );
    expect(keypad).toEqual({
      static: [led],
      keys: [
        { label: 'K2', contact: { kind: 'touch', pin: 12 } },
        { label: 'K1', contact: { kind: 'mech', pin_a: 6, pin_b: 2 } },
      ],
    });
  });

  it.each<[string, Project, 'default' | number]>([
    ['LEDs only and no reference', project([marker('l1', 'led', { kind: 'led', pin_a: 0, pin_b: 1 })]), 'default'],
    ['a reference but no mapped key', project([marker('k0', 'button', null)], [led]), 0],
  ])('syncs a project with %s', (_what, p, keys) => {
    const keypad = syncedDemoKeypad(p);
    if (keys === 'default') expect(keypad).toBe(defaultDemoKeypad);
    else expect(keypad.keys).toHaveLength(keys);
  });
});
