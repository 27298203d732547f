import Box from '@mui/material/Box';
import Tooltip from '@mui/material/Tooltip';
import type { ReactElement } from 'react';

/**
 * A control with the reason it cannot be used now as its tooltip; a disabled
 * control takes no pointer events, so its wrapper carries the tooltip. An
 * empty reason shows no tooltip.
 */
export function Why({ why, block = false, children }: { why: string; block?: boolean; children: ReactElement }) {
  return (
    <Tooltip title={why} disableInteractive>
      <Box component="span" sx={{ display: block ? 'block' : 'inline-flex' }}>
        {children}
      </Box>
    </Tooltip>
  );
}
