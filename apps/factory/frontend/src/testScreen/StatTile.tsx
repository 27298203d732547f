// One counter of the series panel: a small label over a large figure.

import { memo } from 'react';
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';

export interface StatTileProps {
  label: string;
  value: string | number;
  /** A palette colour such as "success.main"; the primary text colour when left out. */
  color?: string;
}

// Memoised: the series panel draws again with every step of the series, a
// counter only when its figure changes.
export const StatTile = memo(function StatTile({ label, value, color }: StatTileProps) {
  return (
    <Box data-testid={`stat-${label.toLowerCase()}`} sx={{ minWidth: 64, flex: 1 }}>
      <Typography variant="overline" component="div" sx={{ color: 'text.secondary', lineHeight: 1.3, fontSize: '0.68rem' }}>
        {label}
      </Typography>
      <Typography
        component="div"
        data-testid="stat-value"
        sx={{ fontSize: '1.4rem', fontWeight: 700, lineHeight: 1.1, whiteSpace: 'nowrap', color: color ?? 'text.primary' }}
      >
        {value}
      </Typography>
    </Box>
  );
});
