// How a marker is coloured: by its status when it has one that is drawn
// differently, otherwise by its kind.

import type { Theme } from '@mui/material/styles';
import { grey } from '@mui/material/colors';
import { pinStateColor } from '../device/pinModel';
import type { MarkerKind } from '../project/types';

/** The statuses drawn differently; any other text (such as "pending") draws the kind colour. */
export type MarkerStatus = 'ok' | 'fail' | 'active' | 'muted' | (string & {});

export interface MarkerLook {
  fill: string;
  text: string;
  border: string;
}

/** Keys take the colour of a pressed key's pin, LEDs that of an LED pin. */
export const KIND_COLORS: Readonly<Record<MarkerKind, string>> = Object.freeze({
  button: pinStateColor('BUT1') ?? '#FFD354',
  led: pinStateColor('LED_A') ?? '#72FF54',
});

export function markerLook(kind: MarkerKind, status: MarkerStatus | undefined, theme: Theme): MarkerLook {
  const { palette } = theme;
  switch (status) {
    // Each fill with the text the palette gives it, so the name reads at 4.5:1 in either theme.
    case 'ok':
      return { fill: palette.success.main, text: palette.success.contrastText, border: palette.success.dark };
    case 'fail':
      return { fill: palette.error.main, text: palette.error.contrastText, border: palette.error.dark };
    case 'active':
      return { fill: palette.primary.main, text: palette.primary.contrastText, border: palette.primary.dark };
    // A muted marker sits on the membrane picture, which is light whatever the theme.
    case 'muted':
      return { fill: grey[300], text: grey[800], border: grey[500] };
    default:
      return { fill: KIND_COLORS[kind], text: '#1f2933', border: 'rgba(0,0,0,0.35)' };
  }
}
