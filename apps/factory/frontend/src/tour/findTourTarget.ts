// Finding the element a tour step highlights, and placing the step's card
// beside it inside the window.

import type { TourPlacement } from './tourSteps';

export interface TourRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The highlight stands this far outside the element on each side. */
export const TARGET_PADDING = 6;
/** Distance between the highlight and the card. */
export const CARD_GAP = 12;
/** The card keeps this far from the window's edges. */
export const CARD_MARGIN = 12;

/**
 * The window rectangle of the first element marked `data-tour` = target,
 * widened by 6 px on each side; null when there is none or it is not laid out
 * (an element inside a hidden tab has no size).
 */
export function findTourTarget(target: string, root: ParentNode = document): TourRect | null {
  let element: Element | undefined;
  for (const candidate of root.querySelectorAll('[data-tour]')) {
    if (candidate.getAttribute('data-tour') === target) {
      element = candidate;
      break;
    }
  }
  if (element === undefined) return null;
  const box = element.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return null;
  return {
    left: box.left - TARGET_PADDING,
    top: box.top - TARGET_PADDING,
    width: box.width + 2 * TARGET_PADDING,
    height: box.height + 2 * TARGET_PADDING,
  };
}

export const sameRect = (a: TourRect | null, b: TourRect | null): boolean =>
  a === b ||
  (a !== null && b !== null && a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height);

export interface Size {
  width: number;
  height: number;
}

const OPPOSITE: Record<TourPlacement, TourPlacement> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

// Free space between the highlight and the window edge on that side.
function room(rect: TourRect, side: TourPlacement, view: Size): number {
  switch (side) {
    case 'top':
      return rect.top - CARD_MARGIN;
    case 'bottom':
      return view.height - CARD_MARGIN - (rect.top + rect.height);
    case 'left':
      return rect.left - CARD_MARGIN;
    case 'right':
      return view.width - CARD_MARGIN - (rect.left + rect.width);
  }
}

const clamp = (value: number, size: number, extent: number): number =>
  Math.max(CARD_MARGIN, Math.min(value, extent - CARD_MARGIN - size));

export interface CardPlacement {
  left: number;
  top: number;
  /** The side the card ended up on; null when centred. */
  side: TourPlacement | null;
}

/**
 * The card's top-left corner: beside the highlight on the wanted side, on the
 * opposite side when the wanted one has no room (and the opposite has), and
 * kept inside the window. Without a highlight it is centred.
 */
export function placeTourCard(rect: TourRect | null, placement: TourPlacement, card: Size, view: Size): CardPlacement {
  if (rect === null) {
    return { left: (view.width - card.width) / 2, top: (view.height - card.height) / 2, side: null };
  }
  const needed = (side: TourPlacement) => (side === 'top' || side === 'bottom' ? card.height : card.width) + CARD_GAP;
  let side = placement;
  if (room(rect, side, view) < needed(side) && room(rect, OPPOSITE[side], view) >= needed(OPPOSITE[side])) side = OPPOSITE[side];

  let left: number;
  let top: number;
  switch (side) {
    case 'bottom':
      top = rect.top + rect.height + CARD_GAP;
      left = rect.left + rect.width / 2 - card.width / 2;
      break;
    case 'top':
      top = rect.top - CARD_GAP - card.height;
      left = rect.left + rect.width / 2 - card.width / 2;
      break;
    case 'right':
      left = rect.left + rect.width + CARD_GAP;
      top = rect.top + rect.height / 2 - card.height / 2;
      break;
    case 'left':
      left = rect.left - CARD_GAP - card.width;
      top = rect.top + rect.height / 2 - card.height / 2;
      break;
  }
  return { left: clamp(left, card.width, view.width), top: clamp(top, card.height, view.height), side };
}
