// A thin progress bar for the update dialogs: determinate at a percentage,
// or a sliding stripe while the amount is unknown. The toolkit's own bar
// would cost the page's script about 5 kB for the same look.

import { keyframes } from '@emotion/react';
import Box from '@mui/material/Box';

const slide = keyframes`
  from { left: -40%; }
  to { left: 100%; }
`;

export interface ProgressBarProps {
  /** 0-100, or null while the amount is unknown. */
  value: number | null;
  label: string;
}

export function ProgressBar({ value, label }: ProgressBarProps) {
  const known = value !== null;
  const shown = known ? Math.min(100, Math.max(0, value)) : 0;
  return (
    <Box
      role="progressbar"
      aria-label={label}
      aria-valuemin={known ? 0 : undefined}
      aria-valuemax={known ? 100 : undefined}
      aria-valuenow={known ? shown : undefined}
      sx={{ position: 'relative', overflow: 'hidden', height: 4, borderRadius: 2, bgcolor: 'action.selected' }}
    >
      <Box
        sx={{
          position: 'absolute',
          top: 0,
          bottom: 0,
          bgcolor: 'primary.main',
          ...(known
            ? { left: 0, width: `${shown}%`, transition: 'width 0.2s linear' }
            : { width: '40%', animation: `${slide} 1.4s ease-in-out infinite` }),
        }}
      />
    </Box>
  );
}
