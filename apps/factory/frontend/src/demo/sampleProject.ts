// The sample project that works with the demo device out of the box, with a
// generated picture of its keypad.

import { createProject } from '../project/model';
import type { Marker, Project } from '../project/types';
import { defaultDemoKeypad } from './demoKeypad';

const WIDTH = 640;
const HEIGHT = 880;
const FONT = 'font-family="Arial, sans-serif" text-anchor="middle"';
const FONT_BESIDE = 'font-family="Arial, sans-serif" text-anchor="start"';

const keyCentre = (i: number) => ({ cx: 110 + (i % 3) * 160, cy: 250 + Math.floor(i / 3) * 150 });

// Labels of the default keypad are plain characters, but a keypad label is text: escape it.
const xmlText = (text: string) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** The membrane picture of the sample project: the default demo keypad with its two LEDs. */
export function sampleProjectPicture(): string {
  const keys = defaultDemoKeypad.keys
    .map(({ label }, i) => {
      const { cx, cy } = keyCentre(i);
      return (
        `<rect x="${cx - 55}" y="${cy - 50}" width="110" height="100" rx="14" fill="#e9ecef" stroke="#adb5bd" stroke-width="3"/>` +
        `<text x="${cx}" y="${cy + 16}" ${FONT} font-size="44" font-weight="700" fill="#343a40">${xmlText(label)}</text>`
      );
    })
    .join('');
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${WIDTH} ${HEIGHT}" width="${WIDTH}" height="${HEIGHT}">`,
    `<rect width="${WIDTH}" height="${HEIGHT}" rx="28" fill="#f8f9fa"/>`,
    `<rect x="24" y="24" width="592" height="832" rx="20" fill="#dee2e6" stroke="#adb5bd" stroke-width="3"/>`,
    `<text x="320" y="110" ${FONT} font-size="34" font-weight="700" fill="#495057" letter-spacing="6">DEMO KEYPAD</text>`,
    `<circle cx="150" cy="165" r="14" fill="#51cf66" stroke="#2b8a3e" stroke-width="3"/>`,
    // The LEDs' names beside them, clear of the keys below.
    `<text x="196" y="172" ${FONT_BESIDE} font-size="20" fill="#495057">PWR</text>`,
    `<circle cx="490" cy="165" r="14" fill="#ff922b" stroke="#d9480f" stroke-width="3"/>`,
    `<text x="536" y="172" ${FONT_BESIDE} font-size="20" fill="#495057">ERR</text>`,
    keys,
    '</svg>',
  ].join('\n');
}

/** "data:image/svg+xml;base64," and the Base64 of the SVG text's UTF-8 bytes. */
export function svgDataUrl(svg: string): string {
  const bytes = new TextEncoder().encode(svg);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return `data:image/svg+xml;base64,${btoa(binary)}`;
}

/** A fresh copy of the sample project, stamped with `now`. */
export function sampleProject(now: Date = new Date()): Project {
  const project = createProject(now);
  const keys: Marker[] = defaultDemoKeypad.keys.map(({ label, contact }, i) => {
    const { cx, cy } = keyCentre(i);
    return { id: `key-${i + 1}`, kind: 'button', name: `K${label}`, x: cx / WIDTH, y: cy / HEIGHT, contact: { ...contact } };
  });
  const leds: Marker[] = [
    { id: 'led-pwr', kind: 'led', name: 'PWR', x: 150 / WIDTH, y: 165 / HEIGHT, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
    { id: 'led-err', kind: 'led', name: 'ERR', x: 490 / WIDTH, y: 165 / HEIGHT, contact: { kind: 'led', pin_a: 22, pin_b: 23 } },
  ];
  return {
    ...project,
    meta: {
      ...project.meta,
      name: 'Demo keypad 4x3',
      client: 'QUORVANE',
      operator: 'Demo operator',
      lot: 'DEMO-LOT-1',
      notes: 'Sample project shipped with VX40B Factory. Works with the demo device.',
    },
    image: { dataUrl: svgDataUrl(sampleProjectPicture()), width: WIDTH, height: HEIGHT },
    markers: [...keys, ...leds],
    reference: { static: defaultDemoKeypad.static.map((p) => ({ ...p })) },
  };
}
