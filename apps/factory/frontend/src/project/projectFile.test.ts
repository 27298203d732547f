import { describe, expect, it } from 'vitest';
import { createProject } from './model';
import { IMAGE_DATA_URL_MESSAGE, ProjectFileError, parseProject, serializeProject } from './projectFile';
import type { Project } from './types';

const LOADED_AT = new Date(Date.UTC(2026, 2, 4, 5, 6, 7, 8));
const PNG_URL = 'data:image/png;base64,iVBORw0KGgo=';

// A valid file as an object; each case below spoils one part of it.
function file(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    schemaVersion: 1,
    meta: { name: 'K', client: 'C', operator: 'O', lot: 'L', notes: 'n', createdAt: 'c', updatedAt: 'u' },
    config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
    image: null,
    markers: [{ id: 'a', kind: 'button', name: 'B1', x: 0.5, y: 0.5, contact: null }],
    reference: { static: [] },
    ...overrides,
  };
}

const parse = (value: unknown) => parseProject(JSON.stringify(value), LOADED_AT);

function failure(text: string): string {
  try {
    parseProject(text, LOADED_AT);
  } catch (error) {
    expect(error).toBeInstanceOf(ProjectFileError);
    return (error as Error).message;
  }
  throw new Error('the file was accepted');
}

const marker = (fields: Record<string, unknown>) => ({ id: 'm', kind: 'button', name: 'M', x: 0.1, y: 0.2, ...fields });

describe('parseProject refuses', () => {
  it.each<[string, string, string]>([
    ['text that is not JSON', '{"schemaVersion": 1', 'not a JSON file'],
    ['an empty file', '', 'not a JSON file'],
    ['a leading byte-order mark', `\uFEFF${JSON.stringify(file())}`, 'not a JSON file'],
    ['a list', '[]', 'not a project object'],
    ['null', 'null', 'not a project object'],
    ['a number', '1', 'not a project object'],
    ['schemaVersion as text', JSON.stringify(file({ schemaVersion: '1' })), 'unsupported schemaVersion 1'],
    ['a missing schemaVersion', JSON.stringify({ markers: [] }), 'unsupported schemaVersion undefined'],
    ['schemaVersion null', JSON.stringify(file({ schemaVersion: null })), 'unsupported schemaVersion null'],
    ['schemaVersion true', JSON.stringify(file({ schemaVersion: true })), 'unsupported schemaVersion true'],
    ['schemaVersion 2', JSON.stringify(file({ schemaVersion: 2 })), 'unsupported schemaVersion 2'],
    ['schemaVersion 1.5', JSON.stringify(file({ schemaVersion: 1.5 })), 'unsupported schemaVersion 1.5'],
  ])('%s', (_what, text, message) => {
    expect(failure(text)).toBe(message);
  });

  it.each<[string, unknown, string]>([
    ['an image that is a text', 'picture.png', 'invalid image'],
    ['an image that is a list', [PNG_URL, 1, 1], 'invalid image'],
    ['an image without dataUrl', { width: 1, height: 1 }, 'invalid image'],
    ['an image with a text width', { dataUrl: PNG_URL, width: '1', height: 1 }, 'invalid image'],
    ['an image without height', { dataUrl: PNG_URL, width: 1 }, 'invalid image'],
    ['an https picture', { dataUrl: 'https://example.com/a.png', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a file picture', { dataUrl: 'file:///etc/passwd', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a blob URL', { dataUrl: 'blob:vx40b://app/1234', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a script URL', { dataUrl: 'javascript:alert(1)', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['an HTML data URL', { dataUrl: 'data:text/html;base64,PGI+', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a TIFF data URL', { dataUrl: 'data:image/tiff;base64,AAAA', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a data URL that is not Base64', { dataUrl: 'data:image/svg+xml,<svg/>', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['Base64 with a foreign character', { dataUrl: 'data:image/png;base64,AA"AA', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['padding inside the Base64 text', { dataUrl: 'data:image/png;base64,AA=AAA', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['three padding characters', { dataUrl: 'data:image/png;base64,A===', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a CSS break-out after the text', { dataUrl: 'data:image/png;base64,AAAA) url(https://x.example/y', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a line break in the text', { dataUrl: 'data:image/png;base64,AAAA\nAAAA', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
    ['a type prefix that only begins right', { dataUrl: 'data:image/pngx;base64,AAAA', width: 1, height: 1 }, IMAGE_DATA_URL_MESSAGE],
  ])('%s', (_what, image, message) => {
    expect(failure(JSON.stringify(file({ image })))).toBe(message);
  });

  it.each<[string, unknown, string]>([
    ['markers that are an object', { a: 1 }, 'markers must be an array'],
    ['missing markers', undefined, 'markers must be an array'],
    ['a marker that is null', [null], 'marker #1: invalid marker'],
    ['a marker that is a list', [[]], 'marker #1: invalid marker'],
    ['a numeric id', [marker({ id: 7 })], 'marker #1: invalid marker'],
    ['a missing name', [marker({ name: undefined })], 'marker #1: invalid marker'],
    ['x as text', [marker({ x: '0.5' })], 'marker #1: invalid marker'],
    ['y null', [marker({}), marker({ id: 'n', y: null })], 'marker #2: invalid marker'],
    ['kind "key"', [marker({ kind: 'key' })], 'marker #1: invalid kind'],
    ['a contact that is a text', [marker({ contact: '3-7' })], 'marker #1: contact must be an object'],
    ['equal pins', [marker({ contact: { kind: 'mech', pin_a: 3, pin_b: 3 } })], 'marker #1: invalid contact pins'],
    ['pin 25', [marker({ contact: { kind: 'mech', pin_a: 3, pin_b: 25 } })], 'marker #1: invalid contact pins'],
    ['pin 2.5', [marker({ contact: { kind: 'mech', pin_a: 2.5, pin_b: 7 } })], 'marker #1: invalid contact pins'],
    ['a negative pin', [marker({ contact: { kind: 'mech', pin_a: -1, pin_b: 7 } })], 'marker #1: invalid contact pins'],
    ['an LED pin as text', [marker({ kind: 'led', contact: { kind: 'led', pin_a: '0', pin_b: 1 } })], 'marker #1: invalid contact pins'],
    ['a touch pin 25', [marker({ contact: { kind: 'touch', pin: 25 } })], 'marker #1: invalid touch pin'],
    ['a touch contact without pin', [marker({ contact: { kind: 'touch' } })], 'marker #1: invalid touch pin'],
    ['contact kind "cap"', [marker({ contact: { kind: 'cap', pin: 1 } })], 'marker #1: unknown contact kind'],
    ['an LED with a mech contact', [marker({ kind: 'led', contact: { kind: 'mech', pin_a: 0, pin_b: 1 } })], 'marker #1: contact kind does not match marker kind'],
    ['an LED with a touch contact', [marker({ kind: 'led', contact: { kind: 'touch', pin: 1 } })], 'marker #1: contact kind does not match marker kind'],
    ['a key with an LED contact', [marker({ contact: { kind: 'led', pin_a: 0, pin_b: 1 } })], 'marker #1: contact kind does not match marker kind'],
    ['two markers with one id', [marker({}), marker({ name: 'other' })], 'duplicate marker ids'],
  ])('%s', (_what, markers, message) => {
    expect(failure(JSON.stringify(file({ markers })))).toBe(message);
  });

  it.each<[string, unknown, string]>([
    ['a pair that is a text', ['0-1'], 'reference.static #1: invalid pin pair'],
    ['a pair with pin 25', [{ pin_a: 0, pin_b: 25, state_a: 'SHORT', state_b: 'SHORT' }], 'reference.static #1: invalid pin pair'],
    [
      'a second pair without state_b',
      [
        { pin_a: 0, pin_b: 1, state_a: 'LED_A', state_b: 'LED_C' },
        { pin_a: 2, pin_b: 3, state_a: 'SHORT' },
      ],
      'reference.static #2: invalid pin pair',
    ],
    ['a numeric state', [{ pin_a: 0, pin_b: 1, state_a: 1, state_b: 'LED_C' }], 'reference.static #1: invalid pin pair'],
  ])('%s', (_what, pairs, message) => {
    expect(failure(JSON.stringify(file({ reference: { static: pairs } })))).toBe(message);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['a bad image before a bad marker list', { image: 'x', markers: 'x' }, 'invalid image'],
    ['a bad marker list before bad pairs', { markers: 'x', reference: { static: ['x'] } }, 'markers must be an array'],
    [
      'a marker error before a duplicate id',
      { markers: [marker({}), marker({}), marker({ id: 'z', kind: 'key' })] },
      'marker #3: invalid kind',
    ],
    ['a duplicate id before a bad reference pair', { markers: [marker({}), marker({})], reference: { static: ['x'] } }, 'duplicate marker ids'],
    ['an invalid marker before its contact', { markers: [marker({ x: 'a', contact: 'x' })] }, 'marker #1: invalid marker'],
    ['an invalid kind before its contact', { markers: [marker({ kind: 'x', contact: 'x' })] }, 'marker #1: invalid kind'],
  ])('%s: checks run in order', (_what, overrides, message) => {
    expect(failure(JSON.stringify(file(overrides)))).toBe(message);
  });
});

describe('parseProject loads', () => {
  it('a valid file as it stands', () => {
    const project = parse(
      file({
        image: { dataUrl: PNG_URL, width: 640, height: 880 },
        markers: [
          marker({ id: 'k', contact: { kind: 'mech', pin_a: 2, pin_b: 6 } }),
          marker({ id: 't', contact: { kind: 'touch', pin: 9 } }),
          marker({ id: 'l', kind: 'led', contact: { kind: 'led', pin_a: 0, pin_b: 1 } }),
        ],
        reference: { static: [{ pin_a: 0, pin_b: 1, state_a: 'LED_A', state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 }] },
      }),
    );
    expect(project).toEqual({
      schemaVersion: 1,
      meta: { name: 'K', client: 'C', operator: 'O', lot: 'L', notes: 'n', createdAt: 'c', updatedAt: 'u' },
      config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
      image: { dataUrl: PNG_URL, width: 640, height: 880 },
      markers: [
        { id: 'k', kind: 'button', name: 'M', x: 0.1, y: 0.2, contact: { kind: 'mech', pin_a: 2, pin_b: 6 } },
        { id: 't', kind: 'button', name: 'M', x: 0.1, y: 0.2, contact: { kind: 'touch', pin: 9 } },
        { id: 'l', kind: 'led', name: 'M', x: 0.1, y: 0.2, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
      ],
      reference: { static: [{ pin_a: 0, pin_b: 1, state_a: 'LED_A', state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 }] },
    });
  });

  it.each<[string, Record<string, unknown>, Partial<Project['config']>]>([
    ['sensitivity 200 as 128', { sensitivity: 200 }, { sensitivity: 128 }],
    ['sensitivity 63.5 as 64', { sensitivity: 63.5 }, { sensitivity: 64 }],
    ['sensitivity 63.4 as 63', { sensitivity: 63.4 }, { sensitivity: 63 }],
    ['sensitivity -0.5 as 0', { sensitivity: -0.5 }, { sensitivity: 0 }],
    ['sensitivity as text as 64', { sensitivity: '10' }, { sensitivity: 64 }],
    ['buzzer -5 as 0', { buzzer: -5 }, { buzzer: 0 }],
    ['buzzer 100.5 as 100', { buzzer: 100.5 }, { buzzer: 100 }],
    ['buzzer 49.5 as 50', { buzzer: 49.5 }, { buzzer: 50 }],
    ['buzzer null as 100', { buzzer: null }, { buzzer: 100 }],
    ['capacitive "true" as false', { capacitive: 'true' }, { capacitive: false }],
    ['capacitive 1 as false', { capacitive: 1 }, { capacitive: false }],
    ['capacitive true', { capacitive: true }, { capacitive: true }],
    ['dutTimeoutS 12.5 unrounded', { dutTimeoutS: 12.5 }, { dutTimeoutS: 12.5 }],
    ['dutTimeoutS -3 as 0', { dutTimeoutS: -3 }, { dutTimeoutS: 0 }],
    ['dutTimeoutS "5" as 30', { dutTimeoutS: '5' }, { dutTimeoutS: 30 }],
    ['detectAutoSkipMs 150.5 unrounded', { detectAutoSkipMs: 150.5 }, { detectAutoSkipMs: 150.5 }],
    ['detectAutoSkipMs -1 as 0', { detectAutoSkipMs: -1 }, { detectAutoSkipMs: 0 }],
    ['detectAutoSkipMs missing as 2000', { detectAutoSkipMs: undefined }, { detectAutoSkipMs: 2000 }],
  ])('%s', (_what, config, expected) => {
    const base = file().config as Record<string, unknown>;
    expect(parse(file({ config: { ...base, ...config } })).config).toMatchObject(expected);
  });

  it.each<[string, unknown]>([
    ['a list', []],
    ['a text', 'settings'],
    ['null', null],
  ])('config that is %s with the defaults', (_what, config) => {
    expect(parse(file({ config })).config).toEqual({
      sensitivity: 64,
      buzzer: 100,
      capacitive: false,
      dutTimeoutS: 30,
      detectAutoSkipMs: 2000,
    });
  });

  it('meta fields that are not texts as empty, timestamps as the time of loading', () => {
    const project = parse(file({ meta: { name: 5, client: null, lot: 'L7', createdAt: 1, updatedAt: {} } }));
    expect(project.meta).toEqual({
      name: '',
      client: '',
      operator: '',
      lot: 'L7',
      notes: '',
      createdAt: '2026-03-04T05:06:07.008Z',
      updatedAt: '2026-03-04T05:06:07.008Z',
    });
    expect(parse(file({ meta: 'x' })).meta.name).toBe('');
  });

  it.each<[string, Record<string, unknown>, Partial<Project['markers'][number]>]>([
    ['x 1.7 as 1', { x: 1.7 }, { x: 1 }],
    ['y -0.2 as 0', { y: -0.2 }, { y: 0 }],
    ['a pair 7, 3 as 3, 7', { contact: { kind: 'mech', pin_a: 7, pin_b: 3 } }, { contact: { kind: 'mech', pin_a: 3, pin_b: 7 } }],
    ['pins 24 and 0', { contact: { kind: 'mech', pin_a: 24, pin_b: 0 } }, { contact: { kind: 'mech', pin_a: 0, pin_b: 24 } }],
    ['a key with a touch contact', { contact: { kind: 'touch', pin: 4 } }, { contact: { kind: 'touch', pin: 4 } }],
    ['a missing contact as none', { contact: undefined }, { contact: null }],
  ])('a marker with %s', (_what, fields, expected) => {
    expect(parse(file({ markers: [marker(fields)] })).markers[0]).toMatchObject(expected);
  });

  it('a marker with keys the format does not define, without them', () => {
    const [m] = parse(file({ markers: [marker({ colour: 'red', contact: { kind: 'touch', pin: 4, extra: 1 } })] })).markers;
    expect(Object.keys(m!)).toEqual(['id', 'kind', 'name', 'x', 'y', 'contact']);
    expect(m!.contact).toEqual({ kind: 'touch', pin: 4 });
  });

  it.each<[string, unknown, unknown[]]>([
    ['reference.static that is an object as empty', { static: { a: 1 } }, []],
    ['a reference that is a list as empty', [1, 2], []],
    ['a missing reference as empty', undefined, []],
    [
      'vdrop_ab "x" as 0 and a missing vdrop_ba as 0',
      { static: [{ pin_a: 2, pin_b: 3, state_a: 'SHORT', state_b: 'SHORT', vdrop_ab: 'x' }] },
      [{ pin_a: 2, pin_b: 3, state_a: 'SHORT', state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 }],
    ],
    [
      'equal pins, the larger pin first and any state text',
      { static: [{ pin_a: 5, pin_b: 5, state_a: 'WEIRD', state_b: '', vdrop_ab: -3.5, vdrop_ba: 7 }] },
      [{ pin_a: 5, pin_b: 5, state_a: 'WEIRD', state_b: '', vdrop_ab: -3.5, vdrop_ba: 7 }],
    ],
    [
      'the larger pin first',
      { static: [{ state_a: 'LED_C', pin_a: 9, state_b: 'LED_A', pin_b: 1, vdrop_ab: 0, vdrop_ba: 95, more: true }] },
      [{ pin_a: 9, pin_b: 1, state_a: 'LED_C', state_b: 'LED_A', vdrop_ab: 0, vdrop_ba: 95 }],
    ],
  ])('%s', (_what, reference, expected) => {
    expect(parse(file({ reference })).reference.static).toEqual(expected);
  });

  it.each([
    'data:image/png;base64,iVBORw0KGgo=',
    'data:image/jpeg;base64,/9j/4AAQ',
    'data:image/gif;base64,R0lGODlh',
    'data:image/webp;base64,UklGRg==',
    'data:image/bmp;base64,Qk0=',
    'data:image/svg+xml;base64,PHN2Zy8+',
    'data:image/png;base64,QQ==',
    'data:image/png;base64,QUI=',
    'data:image/png;base64,',
    'DATA:IMAGE/PNG;BASE64,iVBORw0KGgo=',
  ])('a picture %s', (dataUrl) => {
    expect(parse(file({ image: { dataUrl, width: 10, height: 20.5 } })).image).toEqual({ dataUrl, width: 10, height: 20.5 });
  });

  it('no picture when image is missing', () => {
    const f = file();
    delete f.image;
    expect(parse(f).image).toBeNull();
  });
});

describe('serializeProject', () => {
  const sample = (): Project => ({
    schemaVersion: 1,
    meta: {
      name: 'Tastatur Größe 4×3',
      client: 'Q',
      operator: 'Ø',
      lot: '1',
      notes: 'line one\nline two',
      createdAt: '2026-01-01T00:00:00.000Z',
      updatedAt: '2026-01-02T00:00:00.000Z',
    },
    config: { sensitivity: 10, buzzer: 20, capacitive: true, dutTimeoutS: 12.5, detectAutoSkipMs: 0 },
    image: { dataUrl: PNG_URL, width: 3, height: 4 },
    markers: [
      { id: 'k', kind: 'button', name: 'K1', x: 0.25, y: 1, contact: { kind: 'mech', pin_a: 6, pin_b: 2 } },
      { id: 't', kind: 'button', name: 'T', x: 0, y: 0.5, contact: { kind: 'touch', pin: 4 } },
      { id: 'l', kind: 'led', name: 'PWR', x: 0.5, y: 0.5, contact: null },
    ],
    reference: {
      static: [{ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 }],
    },
  });

  it('indents by two, keeps non-ASCII characters and ends with one line feed', () => {
    const text = serializeProject(createProject(new Date(Date.UTC(2026, 0, 1))));
    expect(text).toBe(
      [
        '{',
        '  "schemaVersion": 1,',
        '  "meta": {',
        '    "name": "",',
        '    "client": "",',
        '    "operator": "",',
        '    "lot": "",',
        '    "notes": "",',
        '    "createdAt": "2026-01-01T00:00:00.000Z",',
        '    "updatedAt": "2026-01-01T00:00:00.000Z"',
        '  },',
        '  "config": {',
        '    "sensitivity": 64,',
        '    "buzzer": 100,',
        '    "capacitive": false,',
        '    "dutTimeoutS": 30,',
        '    "detectAutoSkipMs": 2000',
        '  },',
        '  "image": null,',
        '  "markers": [],',
        '  "reference": {',
        '    "static": []',
        '  }',
        '}',
        '',
      ].join('\n'),
    );
    expect(serializeProject(sample())).toContain('"name": "Tastatur Größe 4×3"');
    expect(serializeProject(sample())).toContain('"notes": "line one\\nline two"');
  });

  it('writes keys in the model order, whatever order the records hold them in', () => {
    const shuffled = sample();
    shuffled.meta = { updatedAt: 'u', createdAt: 'c', notes: '', lot: '', operator: '', client: '', name: 'n' };
    shuffled.markers = [{ contact: { pin_b: 2, pin_a: 6, kind: 'mech' }, y: 0, x: 0, name: 'K', kind: 'button', id: 'k' }];
    shuffled.image = { height: 4, width: 3, dataUrl: PNG_URL };
    const written = JSON.parse(serializeProject(shuffled)) as Project;
    expect(Object.keys(written)).toEqual(['schemaVersion', 'meta', 'config', 'image', 'markers', 'reference']);
    expect(Object.keys(written.meta)).toEqual(['name', 'client', 'operator', 'lot', 'notes', 'createdAt', 'updatedAt']);
    expect(Object.keys(written.image!)).toEqual(['dataUrl', 'width', 'height']);
    expect(Object.keys(written.markers[0]!)).toEqual(['id', 'kind', 'name', 'x', 'y', 'contact']);
    expect(Object.keys(written.markers[0]!.contact!)).toEqual(['kind', 'pin_a', 'pin_b']);
  });

  it('keeps the key order of a measured pair and of a loaded one', () => {
    const measured = sample();
    expect(Object.keys((JSON.parse(serializeProject(measured)) as Project).reference.static[0]!)).toEqual([
      'pin_a',
      'state_a',
      'pin_b',
      'state_b',
      'vdrop_ab',
      'vdrop_ba',
    ]);
    const loaded = parseProject(serializeProject(measured));
    expect(Object.keys((JSON.parse(serializeProject(loaded)) as Project).reference.static[0]!)).toEqual([
      'pin_a',
      'pin_b',
      'state_a',
      'state_b',
      'vdrop_ab',
      'vdrop_ba',
    ]);
  });

  it('round-trips through parseProject, up to the pin order of contacts', () => {
    const project = sample();
    const loaded = parseProject(serializeProject(project), LOADED_AT);
    const expected = sample();
    expected.markers[0]!.contact = { kind: 'mech', pin_a: 2, pin_b: 6 };
    expect(loaded).toEqual(expected);
    // A second round is exact.
    expect(serializeProject(parseProject(serializeProject(loaded)))).toBe(serializeProject(loaded));
  });
});
