import { describe, expect, it } from 'vitest';
import { buildReference } from './buildReference';
import {
  besideProject,
  projectFolder,
  startFolder,
  DEFAULT_CONFIG,
  clampUnit,
  contactLabel,
  createProject,
  newMarkerId,
  nextMarkerName,
  pairKey,
  sanitizeFileName,
} from './model';
import type { Contact, Marker } from './types';

const marker = (id: string, kind: Marker['kind'], name: string, contact: Contact | null = null): Marker => ({
  id,
  kind,
  name,
  x: 0.5,
  y: 0.5,
  contact,
});

describe('createProject', () => {
  it('is empty, with the default settings and both timestamps at the call', () => {
    const project = createProject(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)));
    expect(project).toEqual({
      schemaVersion: 1,
      meta: {
        name: '',
        client: '',
        operator: '',
        lot: '',
        notes: '',
        createdAt: '2026-01-02T03:04:05.006Z',
        updatedAt: '2026-01-02T03:04:05.006Z',
      },
      config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
      image: null,
      markers: [],
      reference: { static: [] },
    });
  });

  it('gives each project its own config, never the shared defaults', () => {
    const project = createProject();
    project.config.buzzer = 5;
    expect(DEFAULT_CONFIG.buzzer).toBe(100);
    expect(createProject().config.buzzer).toBe(100);
  });
});

describe('pairKey', () => {
  it.each([
    [2, 6, '2-6'],
    [6, 2, '2-6'],
    [0, 24, '0-24'],
    [10, 9, '9-10'],
    [3, 3, '3-3'],
  ])('(%i, %i) is %s', (a, b, key) => {
    expect(pairKey(a, b)).toBe(key);
  });
});

describe('contactLabel', () => {
  it.each<[Contact | null, string]>([
    [null, '—'],
    [{ kind: 'touch', pin: 0 }, 'pin 1'],
    [{ kind: 'touch', pin: 24 }, 'pin 25'],
    [{ kind: 'mech', pin_a: 6, pin_b: 2 }, '7-3'],
    [{ kind: 'mech', pin_a: 2, pin_b: 6 }, '3-7'],
    [{ kind: 'led', pin_a: 0, pin_b: 1 }, '1-2'],
  ])('%j reads %s', (contact, label) => {
    expect(contactLabel(contact)).toBe(label);
  });
});

describe('nextMarkerName', () => {
  it.each<[string, Marker[], Marker['kind'], string]>([
    ['the first key', [], 'button', 'B1'],
    ['the first LED', [], 'led', 'L1'],
    ['the gap between B1 and B3', [marker('a', 'button', 'B1'), marker('b', 'button', 'B3')], 'button', 'B2'],
    [
      'past a gap that an LED took',
      [marker('a', 'button', 'B1'), marker('b', 'button', 'B3'), marker('c', 'led', 'B2')],
      'button',
      'B4',
    ],
    ['an LED past keys named L1', [marker('a', 'button', 'L1')], 'led', 'L2'],
    ['ignoring names that only look alike', [marker('a', 'button', 'b1'), marker('b', 'button', 'B1 ')], 'button', 'B1'],
  ])('%s', (_what, markers, kind, name) => {
    expect(nextMarkerName(markers, kind)).toBe(name);
  });
});

describe('newMarkerId', () => {
  it('is a UUID where the platform has one', () => {
    expect(newMarkerId({ randomUUID: () => 'uuid-1' })).toBe('uuid-1');
    expect(newMarkerId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  });

  it('is "m", the time in base 36 and six random characters otherwise', () => {
    const now = Date.UTC(2026, 5, 1);
    const ids = new Set(Array.from({ length: 50 }, () => newMarkerId({}, now)));
    for (const id of ids) expect(id).toMatch(new RegExp(`^m${now.toString(36)}[0-9a-z]{6}$`));
    expect(ids.size).toBeGreaterThan(45);
  });
});

describe('sanitizeFileName', () => {
  it.each([
    ['Demo keypad 4x3', 'Demo_keypad_4x3'],
    ['', 'keypad'],
    ['   ', 'keypad'],
    ['Ünïcode/ä', '_n_code_'],
    ['  a  b  ', 'a_b'],
    ['../../etc/passwd', '.._.._etc_passwd'],
    ['C:\\temp\\x', 'C_temp_x'],
    ['ok-name_1.2', 'ok-name_1.2'],
  ])('%j gives %j', (name, file) => {
    expect(sanitizeFileName(name, 'keypad')).toBe(file);
  });
});

describe('the file dialogs\' start beside the project', () => {
  it.each<[string | null, string | null, string, { defaultPath?: string }]>([
    [null, null, 'Panel_7-results.csv', {}],
    ['/srv/line-3/keypads/panel 7.json', '/srv/line-3/keypads', '/srv/line-3/keypads/Panel_7-results.csv', { defaultPath: '/srv/line-3/keypads' }],
    ['/panel.json', '/', '/Panel_7-results.csv', { defaultPath: '/' }],
    ['panel.json', null, 'Panel_7-results.csv', {}],
  ])('of the project file %s', (filePath, folder, suggested, start) => {
    expect(projectFolder(filePath)).toBe(folder);
    expect(besideProject(filePath, 'Panel_7-results.csv')).toBe(suggested);
    expect(startFolder(filePath)).toEqual(start);
  });
});

describe('clampUnit', () => {
  it.each([
    [-0.5, 0],
    [0, 0],
    [0.25, 0.25],
    [1, 1],
    [1.7, 1],
  ])('%d is %d', (value, clamped) => {
    expect(clampUnit(value)).toBe(clamped);
  });
});

describe('buildReference', () => {
  it('sorts mapped markers into lists by the contact kind, in marker order', () => {
    const project = {
      markers: [
        marker('k1', 'button', 'K1', { kind: 'mech', pin_a: 6, pin_b: 2 }),
        marker('l1', 'led', 'PWR', { kind: 'led', pin_a: 0, pin_b: 1 }),
        marker('k2', 'button', 'K2', null),
        marker('t1', 'button', 'T1', { kind: 'touch', pin: 9 }),
        marker('k3', 'button', 'K3', { kind: 'mech', pin_a: 7, pin_b: 3 }),
        // A key carrying an LED contact goes by its contact.
        marker('odd', 'button', 'ODD', { kind: 'led', pin_a: 22, pin_b: 23 }),
      ],
      reference: {
        static: [
          { pin_a: 1, state_a: 'LED_C', pin_b: 0, state_b: 'LED_A', vdrop_ab: 0, vdrop_ba: 95 },
          { pin_a: 20, state_a: 'SHORT', pin_b: 21, state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 },
        ],
      },
    };
    const reference = buildReference(project);
    expect(reference.static).toBe(project.reference.static);
    expect([...reference.staticKeys]).toEqual(['0-1', '20-21']);
    expect(reference.mech).toEqual([
      { markerId: 'k1', name: 'K1', pin_a: 6, pin_b: 2 },
      { markerId: 'k3', name: 'K3', pin_a: 7, pin_b: 3 },
    ]);
    expect(reference.touch).toEqual([{ markerId: 't1', name: 'T1', pin: 9 }]);
    expect(reference.leds).toEqual([
      { markerId: 'l1', name: 'PWR', pin_a: 0, pin_b: 1 },
      { markerId: 'odd', name: 'ODD', pin_a: 22, pin_b: 23 },
    ]);
  });
});
