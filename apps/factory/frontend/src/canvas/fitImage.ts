// Where the membrane picture lands inside the canvas box, and which point of
// the picture a pointer is over.

export interface Size {
  width: number;
  height: number;
}

/** A rectangle in box pixels, relative to the box's top left corner. */
export interface FitRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const EMPTY_FIT: FitRect = Object.freeze({ left: 0, top: 0, width: 0, height: 0 });

/**
 * The picture scaled (up or down) to fit the box, centred; the space left over
 * stays empty. Any size that is zero or negative gives the empty rectangle.
 */
export function fitImage(box: Size, image: Size): FitRect {
  if (!(box.width > 0 && box.height > 0 && image.width > 0 && image.height > 0)) return EMPTY_FIT;
  const scale = Math.min(box.width / image.width, box.height / image.height);
  const width = image.width * scale;
  const height = image.height * scale;
  return { left: (box.width - width) / 2, top: (box.height - height) / 2, width, height };
}

const unit = (v: number): number => Math.min(1, Math.max(0, v));

/**
 * The pointer's position as fractions 0..1 of the picture's width and height.
 * A point in the margin lands on the picture's nearest edge. Null while there
 * is no picture to point at.
 */
export function pointerFraction(
  client: { x: number; y: number },
  boxOrigin: { left: number; top: number },
  fit: FitRect,
): { x: number; y: number } | null {
  if (!(fit.width > 0 && fit.height > 0)) return null;
  return {
    x: unit((client.x - boxOrigin.left - fit.left) / fit.width),
    y: unit((client.y - boxOrigin.top - fit.top) / fit.height),
  };
}
