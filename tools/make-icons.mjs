#!/usr/bin/env node
// Draws the application icon (a stylised keypad: a rounded square holding a
// 3 x 4 grid of keys) and writes it in the sizes the application bundles:
//   apps/factory/backend/icons/32x32.png, 128x128.png, 128x128@2x.png (256 px),
//   icon.ico (16, 24, 32, 48, 64, 256 px, PNG entries) and icon.icns.
// Plain Node (zlib only) so the icons can be redrawn on any machine:
//   node tools/make-icons.mjs
// The output is deterministic; rerunning it leaves the files unchanged.

import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const outDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'apps', 'factory', 'backend', 'icons');

// ---- drawing, in unit coordinates (0..1 across the icon) --------------------

const BACKGROUND_TOP = [0x12, 0x8c, 0xa3];
const BACKGROUND_BOTTOM = [0x0b, 0x5f, 0x70];
const KEY = [0xf4, 0xfb, 0xfc];
const KEY_ACCENT = [0x72, 0xff, 0x54];

function insideRoundedRect(x, y, left, top, width, height, radius) {
  if (x < left || x > left + width || y < top || y > top + height) return false;
  const cx = Math.min(Math.max(x, left + radius), left + width - radius);
  const cy = Math.min(Math.max(y, top + radius), top + height - radius);
  const dx = x - cx;
  const dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

const BODY = { left: 0.04, top: 0.04, size: 0.92, radius: 0.2 };
const GRID = { left: 0.2, top: 0.13, width: 0.6, height: 0.74, gap: 0.055, radius: 0.035 };
const KEY_W = (GRID.width - 2 * GRID.gap) / 3;
const KEY_H = (GRID.height - 3 * GRID.gap) / 4;

// One key, bottom right, lit like a pressed key on the tester's connector view.
function keyAt(x, y) {
  for (let row = 0; row < 4; row++) {
    for (let col = 0; col < 3; col++) {
      const left = GRID.left + col * (KEY_W + GRID.gap);
      const top = GRID.top + row * (KEY_H + GRID.gap);
      if (insideRoundedRect(x, y, left, top, KEY_W, KEY_H, GRID.radius)) {
        return row === 3 && col === 2 ? KEY_ACCENT : KEY;
      }
    }
  }
  return null;
}

function sample(x, y) {
  if (!insideRoundedRect(x, y, BODY.left, BODY.top, BODY.size, BODY.size, BODY.radius)) return null;
  const key = keyAt(x, y);
  if (key !== null) return key;
  const t = (y - BODY.top) / BODY.size;
  return BACKGROUND_TOP.map((c, i) => c + (BACKGROUND_BOTTOM[i] - c) * t);
}

// 4 x 4 samples per pixel keep the small sizes smooth.
function render(size) {
  const SS = 4;
  const rgba = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let hits = 0;
      for (let sy = 0; sy < SS; sy++) {
        for (let sx = 0; sx < SS; sx++) {
          const color = sample((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size);
          if (color === null) continue;
          r += color[0];
          g += color[1];
          b += color[2];
          hits++;
        }
      }
      const o = (py * size + px) * 4;
      if (hits > 0) {
        rgba[o] = Math.round(r / hits);
        rgba[o + 1] = Math.round(g / hits);
        rgba[o + 2] = Math.round(b / hits);
        rgba[o + 3] = Math.round((255 * hits) / (SS * SS));
      }
    }
  }
  return rgba;
}

// ---- PNG (8-bit RGBA), ICO and ICNS containers --------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size) {
  const rgba = render(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0; // filter: none
    rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // colour type RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function ico(sizes) {
  const images = sizes.map(png);
  const header = Buffer.alloc(6);
  header.writeUInt16LE(1, 2); // type: icon
  header.writeUInt16LE(sizes.length, 4);
  let offset = 6 + 16 * sizes.length;
  const entries = sizes.map((size, i) => {
    const entry = Buffer.alloc(16);
    entry[0] = size >= 256 ? 0 : size;
    entry[1] = size >= 256 ? 0 : size;
    entry.writeUInt16LE(1, 4); // planes
    entry.writeUInt16LE(32, 6); // bits per pixel
    entry.writeUInt32LE(images[i].length, 8);
    entry.writeUInt32LE(offset, 12);
    offset += images[i].length;
    return entry;
  });
  return Buffer.concat([header, ...entries, ...images]);
}

function icns(entries) {
  const parts = entries.map(([type, size]) => {
    const data = png(size);
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

mkdirSync(outDir, { recursive: true });
const files = {
  '32x32.png': png(32),
  '128x128.png': png(128),
  '128x128@2x.png': png(256),
  'icon.ico': ico([16, 24, 32, 48, 64, 256]),
  'icon.icns': icns([
    ['icp4', 16],
    ['icp5', 32],
    ['icp6', 64],
    ['ic07', 128],
    ['ic08', 256],
  ]),
};
for (const [name, data] of Object.entries(files)) {
  writeFileSync(join(outDir, name), data);
  console.log(`${name}: ${data.length} bytes`);
}
