// The tester's DB25 connector in view-box units: 13 pins on top, 12 below,
// offset by half a pitch, inside the trapezoid of a D-sub shell.

export const DB25_VIEW_WIDTH = 560;
export const DB25_VIEW_HEIGHT = 128;
export const PIN_PITCH = 40;
export const PIN_RADIUS = 16;
export const SELECTION_RADIUS = PIN_RADIUS + 4;
const TOP_ROW_PINS = 13;

export const DB25_BODY_PATH = 'M 8 8 L 552 8 L 532 120 L 28 120 Z';

/** The centre of pin index 0..24. */
export function pinPosition(index: number): { x: number; y: number } {
  return index < TOP_ROW_PINS
    ? { x: 40 + PIN_PITCH * index, y: 40 }
    : { x: 60 + PIN_PITCH * (index - TOP_ROW_PINS), y: 88 };
}
