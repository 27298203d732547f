import { describe, expect, it } from 'vitest';
import { pinPosition } from './db25Geometry';
import { EMPTY_FIT, fitImage, pointerFraction } from './fitImage';
import { contrastRatio } from '../frame/contrastTesting';
import { createAppTheme } from '../frame/theme';
import { markerLook } from './markerLook';

describe('fitImage', () => {
  it.each([
    ['a wide box leaves room left and right', { width: 880, height: 440 }, { width: 640, height: 880 }, { left: 280, top: 0, width: 320, height: 440 }],
    ['a tall box leaves room above and below', { width: 400, height: 800 }, { width: 800, height: 400 }, { left: 0, top: 300, width: 400, height: 200 }],
    ['a small picture is scaled up', { width: 600, height: 300 }, { width: 60, height: 30 }, { left: 0, top: 0, width: 600, height: 300 }],
  ])('%s', (_what, box, image, fit) => {
    expect(fitImage(box, image)).toEqual(fit);
  });

  it.each([
    [{ width: 0, height: 400 }, { width: 640, height: 880 }],
    [{ width: 400, height: -1 }, { width: 640, height: 880 }],
    [{ width: 400, height: 400 }, { width: 0, height: 880 }],
    [{ width: 400, height: 400 }, { width: 640, height: 0 }],
  ])('any size of zero or less gives the empty rectangle (box %o, picture %o)', (box, image) => {
    expect(fitImage(box, image)).toEqual({ left: 0, top: 0, width: 0, height: 0 });
  });
});

describe('pointerFraction', () => {
  const fit = { left: 100, top: 20, width: 200, height: 400 };
  const origin = { left: 10, top: 30 };
  it.each([
    ['the picture centre', { x: 210, y: 250 }, { x: 0.5, y: 0.5 }],
    ['the top left corner', { x: 110, y: 50 }, { x: 0, y: 0 }],
    ['the left margin lands on the left edge', { x: 20, y: 150 }, { x: 0, y: 0.25 }],
    ['beyond the bottom right lands on the corner', { x: 900, y: 900 }, { x: 1, y: 1 }],
  ])('%s', (_what, client, fraction) => {
    expect(pointerFraction(client, origin, fit)).toEqual(fraction);
  });

  it('has no result without a picture to point at', () => {
    expect(pointerFraction({ x: 5, y: 5 }, origin, EMPTY_FIT)).toBeNull();
  });
});

describe('pinPosition', () => {
  it.each([
    [0, { x: 40, y: 40 }],
    [12, { x: 520, y: 40 }],
    [13, { x: 60, y: 88 }],
    [24, { x: 500, y: 88 }],
  ])('pin index %i sits at %o', (index, position) => {
    expect(pinPosition(index)).toEqual(position);
  });
});

describe('markerLook', () => {
  // A marker's name must read on its fill in either theme, whatever its status.
  it.each(['light', 'dark'] as const)('%s: every status and kind gives text at 4.5:1 on its fill', (mode) => {
    const theme = createAppTheme(mode);
    for (const status of ['ok', 'fail', 'active', 'muted', 'pending', undefined] as const) {
      for (const kind of ['button', 'led'] as const) {
        const { fill, text } = markerLook(kind, status, theme);
        expect([status, kind, contrastRatio(fill, text) >= 4.5]).toEqual([status, kind, true]);
      }
    }
  });
});
