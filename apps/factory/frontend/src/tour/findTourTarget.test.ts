// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { findTourTarget, placeTourCard, sameRect, type TourRect } from './findTourTarget';

function mark(target: string, box: Partial<DOMRect>): HTMLElement {
  const el = document.createElement('div');
  el.setAttribute('data-tour', target);
  el.getBoundingClientRect = () => ({ left: 0, top: 0, width: 0, height: 0, ...box }) as DOMRect;
  document.body.append(el);
  return el;
}

afterEach(() => {
  document.body.replaceChildren();
});

describe('findTourTarget', () => {
  it('measures the first marked element, widened by 6 px on each side', () => {
    mark('results', { left: 100, top: 50, width: 200, height: 40 });
    mark('results', { left: 0, top: 0, width: 10, height: 10 });
    expect(findTourTarget('results')).toEqual({ left: 94, top: 44, width: 212, height: 52 });
  });

  it.each([
    ['no such element', () => mark('other', { width: 10, height: 10 })],
    ['an element without size (a hidden tab)', () => mark('canvas', { left: 30, top: 30 })],
  ])('gives no rectangle for %s', (_name, build) => {
    build();
    expect(findTourTarget('canvas')).toBeNull();
  });

  it('keeps a rectangle of an element with only one side of zero', () => {
    mark('canvas', { left: 10, top: 10, width: 0, height: 20 });
    expect(findTourTarget('canvas')).toEqual({ left: 4, top: 4, width: 12, height: 32 });
  });

  it('tells equal rectangles apart from moved ones', () => {
    const r: TourRect = { left: 1, top: 2, width: 3, height: 4 };
    expect([sameRect(r, { ...r }), sameRect(r, { ...r, top: 3 }), sameRect(null, null), sameRect(r, null)]).toEqual([true, false, true, false]);
  });
});

describe('placeTourCard', () => {
  const view = { width: 1100, height: 700 };
  const card = { width: 340, height: 200 };
  it.each([
    ['below, centred on the element', { left: 400, top: 100, width: 100, height: 40 }, 'bottom', { left: 280, top: 152, side: 'bottom' }],
    ['flipped above when there is no room below', { left: 400, top: 560, width: 100, height: 40 }, 'bottom', { left: 280, top: 348, side: 'top' }],
    ['flipped to the right when there is no room on the left', { left: 100, top: 300, width: 100, height: 40 }, 'left', { left: 212, top: 220, side: 'right' }],
    ['on the left, clamped to the top margin', { left: 800, top: 0, width: 100, height: 30 }, 'left', { left: 448, top: 12, side: 'left' }],
    ['below, clamped to the right margin', { left: 1000, top: 10, width: 100, height: 30 }, 'bottom', { left: 748, top: 52, side: 'bottom' }],
    ['kept on its side when neither side has room', { left: 0, top: 0, width: 1100, height: 700 }, 'top', { left: 380, top: 12, side: 'top' }],
  ] as const)('%s', (_name, rect, placement, expected) => {
    expect(placeTourCard(rect, placement, card, view)).toEqual(expected);
  });

  it('centres the card without an element', () => {
    expect(placeTourCard(null, 'left', card, view)).toEqual({ left: 380, top: 250, side: null });
  });
});
