import { createTheme } from '@mui/material/styles';
import { describe, expect, it } from 'vitest';
import { pinPosition } from './db25Geometry';
import { EMPTY_FIT, fitImage, pointerFraction } from './fitImage';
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
  const theme = createTheme({ palette: { primary: { main: '#0b7285' }, success: { main: '#1f8a4c' }, error: { main: '#c92a2a' } } });
  it.each([
    ['ok', 'button', { fill: theme.palette.success.main, text: '#fff', border: theme.palette.success.dark }],
    ['fail', 'led', { fill: theme.palette.error.main, text: '#fff', border: theme.palette.error.dark }],
    ['active', 'button', { fill: theme.palette.primary.main, text: '#fff', border: theme.palette.primary.dark }],
    ['muted', 'led', { fill: theme.palette.action.disabledBackground, text: theme.palette.text.disabled, border: theme.palette.divider }],
    ['pending', 'button', { fill: '#FFD354', text: '#1f2933', border: 'rgba(0,0,0,0.35)' }],
    [undefined, 'led', { fill: '#72FF54', text: '#1f2933', border: 'rgba(0,0,0,0.35)' }],
  ] as const)('status %s on a %s', (status, kind, look) => {
    expect(markerLook(kind, status, theme)).toEqual(look);
  });
});
