// The small kind symbol in marker lists: a square for a key, a disc for an LED.

import Box from '@mui/material/Box';
import type { MarkerKind } from '../project/types';
import { KIND_COLORS } from './markerLook';

export function MarkerSwatch({ kind }: { kind: MarkerKind }) {
  return (
    <Box
      component="span"
      data-kind={kind}
      aria-hidden
      sx={{
        display: 'inline-block',
        flexShrink: 0,
        boxSizing: 'border-box',
        width: 10,
        height: 10,
        border: '1px solid rgba(0,0,0,0.3)',
        borderRadius: kind === 'led' ? '50%' : '3px',
        bgcolor: KIND_COLORS[kind],
        verticalAlign: 'middle',
      }}
    />
  );
}
