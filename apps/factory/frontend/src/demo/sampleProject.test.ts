// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { parseProject, serializeProject } from '../project/projectFile';
import { sampleProject, sampleProjectPicture, svgDataUrl } from './sampleProject';

const NOW = new Date('2025-03-04T05:06:07.089Z');

describe('sampleProjectPicture', () => {
  const svg = sampleProjectPicture();
  const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');

  it('is a well-formed 640 x 880 SVG document', () => {
    expect(doc.getElementsByTagName('parsererror')).toHaveLength(0);
    const root = doc.documentElement;
    expect([root.namespaceURI, root.getAttribute('viewBox'), root.getAttribute('width'), root.getAttribute('height')]).toEqual([
      'http://www.w3.org/2000/svg',
      '0 0 640 880',
      '640',
      '880',
    ]);
  });

  it('draws its elements in order, one line each, the twelve keys sharing one', () => {
    const lines = svg.split('\n');
    expect(lines).toHaveLength(10);
    expect(lines[0]).toMatch(/^<svg /);
    expect(lines.at(-1)).toBe('</svg>');
    const texts = [...doc.documentElement.children].map((e) => `${e.tagName}${e.textContent ? ` ${e.textContent}` : ''}`);
    expect(texts.slice(0, 7)).toEqual(['rect', 'rect', 'text DEMO KEYPAD', 'circle', 'text PWR', 'circle', 'text ERR']);
    expect(texts.slice(7).filter((t) => t.startsWith('text')).map((t) => t.slice(5))).toEqual([
      ...'123456789*0#',
    ]);
    expect(lines[8]!.match(/<rect /g)).toHaveLength(12);
  });

  it('centres key 5 on 270, 400', () => {
    const caps = [...doc.querySelectorAll('rect')].slice(2);
    const five = caps[4]!;
    expect([five.getAttribute('x'), five.getAttribute('y'), five.getAttribute('width'), five.getAttribute('height')]).toEqual([
      '215',
      '350',
      '110',
      '100',
    ]);
    const label = doc.querySelectorAll('text')[1 + 2 + 4]!;
    expect([label.textContent, label.getAttribute('x'), label.getAttribute('y')]).toEqual(['5', '270', '416']);
  });
});

describe('svgDataUrl', () => {
  it.each([
    ['<svg/>', 'data:image/svg+xml;base64,PHN2Zy8+'],
    ['<svg>é</svg>', 'data:image/svg+xml;base64,PHN2Zz7DqTwvc3ZnPg=='],
  ])('encodes the UTF-8 bytes of %s with padding', (svg, url) => {
    expect(svgDataUrl(svg)).toBe(url);
  });
});

describe('sampleProject', () => {
  const project = sampleProject(NOW);

  it('holds the twelve keys, then the two LEDs, placed on the picture', () => {
    expect(project.markers.map((m) => m.name)).toEqual([
      'K1', 'K2', 'K3', 'K4', 'K5', 'K6', 'K7', 'K8', 'K9', 'K*', 'K0', 'K#', 'PWR', 'ERR',
    ]);
    expect(project.markers[4]).toEqual({
      id: 'key-5',
      kind: 'button',
      name: 'K5',
      x: 270 / 640,
      y: 400 / 880,
      contact: { kind: 'mech', pin_a: 7, pin_b: 3 },
    });
    expect(project.markers.slice(12)).toEqual([
      { id: 'led-pwr', kind: 'led', name: 'PWR', x: 150 / 640, y: 165 / 880, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
      { id: 'led-err', kind: 'led', name: 'ERR', x: 490 / 640, y: 165 / 880, contact: { kind: 'led', pin_a: 22, pin_b: 23 } },
    ]);
    expect(project.reference.static.map((p) => `${p.pin_a}-${p.pin_b}`)).toEqual(['0-1', '22-23', '20-21']);
    expect(project.image).toEqual({ dataUrl: svgDataUrl(sampleProjectPicture()), width: 640, height: 880 });
    expect(project.meta).toMatchObject({ name: 'Demo keypad 4x3', createdAt: NOW.toISOString(), updatedAt: NOW.toISOString() });
  });

  it('is a valid project file', () => {
    const parsed = parseProject(serializeProject(project), NOW);
    // A file holds the smaller pin first; the sample keeps the column pin first.
    expect(parsed.markers[4]!.contact).toEqual({ kind: 'mech', pin_a: 3, pin_b: 7 });
    expect({ ...parsed, markers: parsed.markers.map((m) => m.name) }).toEqual({
      ...project,
      markers: project.markers.map((m) => m.name),
    });
  });

  it('is a fresh copy each time', () => {
    const other = sampleProject(NOW);
    other.markers[0]!.name = 'changed';
    other.reference.static[0]!.state_a = 'SHORT';
    expect(sampleProject(NOW).markers[0]!.name).toBe('K1');
    expect(sampleProject(NOW).reference.static[0]!.state_a).toBe('LED_A');
  });
});
