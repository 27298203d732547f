// The contrast ratio WCAG 2.1 defines, for the tests of the theme and the
// looks built on it: a translucent text is laid over its background first.

import { decomposeColor, getContrastRatio } from '@mui/material/styles';

export function contrastRatio(background: string, text: string): number {
  const bg = decomposeColor(background).values;
  const fg = decomposeColor(text);
  const alpha = fg.type.endsWith('a') ? (fg.values[3] ?? 1) : 1;
  const laid = [0, 1, 2].map((i) => Math.round(fg.values[i]! * alpha + bg[i]! * (1 - alpha)));
  return getContrastRatio(background, `rgb(${laid.join(', ')})`);
}
