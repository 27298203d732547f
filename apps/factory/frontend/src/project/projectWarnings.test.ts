import { describe, expect, it } from 'vitest';
import { createProject } from './model';
import { projectWarnings } from './projectWarnings';
import type { Contact, Marker, Project } from './types';

const PICTURE = { dataUrl: 'data:image/png;base64,AAAA', width: 1, height: 1 };
const PAIR = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };

let nextId = 0;
const m = (kind: Marker['kind'], name: string, contact: Contact | null): Marker => ({
  id: `id${(nextId += 1)}`,
  kind,
  name,
  x: 0,
  y: 0,
  contact,
});
const mech = (a: number, b: number): Contact => ({ kind: 'mech', pin_a: a, pin_b: b });
const led = (a: number, b: number): Contact => ({ kind: 'led', pin_a: a, pin_b: b });
const touch = (pin: number): Contact => ({ kind: 'touch', pin });

// A project that raises no warning unless a case changes it.
function project(change: Partial<Project> & { capacitive?: boolean } = {}): Project {
  const p = createProject();
  p.image = PICTURE;
  p.markers = [m('button', 'K1', mech(6, 2))];
  p.reference = { static: [PAIR] };
  const { capacitive, ...rest } = change;
  Object.assign(p, rest);
  if (capacitive !== undefined) p.config.capacitive = capacitive;
  return p;
}

describe('projectWarnings', () => {
  it.each<[string, Project, string[]]>([
    ['a complete project', project(), []],
    ['a new project', createProject(), ['No membrane image loaded.', 'No button markers placed.']],
    ['only LEDs', project({ markers: [m('led', 'PWR', led(0, 1))] }), ['No button markers placed.']],
    [
      'unmapped markers of both kinds',
      project({ markers: [m('button', 'K1', null), m('button', 'K2', mech(6, 3)), m('led', 'PWR', null)] }),
      ['2 marker(s) not mapped to a contact: K1, PWR.'],
    ],
    [
      'names borne twice, each named once in the order of first use',
      project({
        markers: [
          m('button', 'B', mech(1, 2)),
          m('button', 'A', mech(1, 3)),
          m('led', 'A', led(4, 5)),
          m('button', 'B', mech(1, 6)),
          m('button', 'B', mech(1, 7)),
        ],
      }),
      ['Duplicate marker names: B, A.'],
    ],
    [
      'two keys on one pair, in either pin order',
      project({ markers: [m('button', 'K1', mech(6, 2)), m('button', 'K2', mech(2, 6)), m('button', 'K3', mech(7, 2))] }),
      ['Markers share the same contact: K1, K2.'],
    ],
    [
      'two keys on touch pin 4',
      project({ capacitive: true, markers: [m('button', 'T1', touch(4)), m('button', 'T2', touch(4))] }),
      ['Markers share the same contact: T1, T2.'],
    ],
    [
      'a key and an LED on the same pins',
      project({ markers: [m('button', 'K1', mech(0, 1)), m('led', 'PWR', led(0, 1))] }),
      [],
    ],
    [
      'a touch pin and a pair starting there',
      project({ markers: [m('button', 'K1', mech(4, 5)), m('button', 'T1', touch(4))], capacitive: false }),
      ['Capacitive mode is off but 1 button(s) have touch contacts (they will not be tested).'],
    ],
    [
      'shared contacts in the order of first use',
      project({
        markers: [
          m('button', 'A', mech(3, 4)),
          m('button', 'B', mech(1, 2)),
          m('button', 'C', mech(2, 1)),
          m('button', 'D', mech(4, 3)),
        ],
      }),
      ['Markers share the same contact: A, D.', 'Markers share the same contact: B, C.'],
    ],
    [
      'capacitive mode with mechanical keys',
      project({ capacitive: true, markers: [m('button', 'K1', mech(6, 2)), m('button', 'K2', mech(6, 3)), m('button', 'T', touch(9))] }),
      ['Capacitive mode is on but 2 button(s) have mechanical contacts (they will not be tested).'],
    ],
    [
      'mechanical mode with touch keys',
      project({ markers: [m('button', 'T1', touch(9)), m('button', 'T2', touch(10))] }),
      ['Capacitive mode is off but 2 button(s) have touch contacts (they will not be tested).'],
    ],
    [
      'LEDs without a static reference',
      project({ reference: { static: [] }, markers: [m('button', 'K1', mech(6, 2)), m('led', 'PWR', led(0, 1))] }),
      ['LED markers exist but no static reference has been scanned.'],
    ],
    ['no reference and no LEDs', project({ reference: { static: [] } }), []],
    [
      'everything at once, in order',
      project({
        image: null,
        capacitive: true,
        reference: { static: [] },
        markers: [m('led', 'X', null), m('led', 'X', led(0, 1)), m('led', 'Y', led(1, 0))],
      }),
      [
        'No membrane image loaded.',
        'No button markers placed.',
        '1 marker(s) not mapped to a contact: X.',
        'Duplicate marker names: X.',
        'Markers share the same contact: X, Y.',
        'LED markers exist but no static reference has been scanned.',
      ],
    ],
  ])('%s', (_what, p, warnings) => {
    expect(projectWarnings(p)).toEqual(warnings);
  });
});
