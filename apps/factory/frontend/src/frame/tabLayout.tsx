// The blocks the Project, Discovery and Test tabs are laid out with: the
// tab's grid with its 12 px gaps and margin, and the outlined panels in it,
// which may shrink below their content so that the grid keeps its tracks.

import type { ReactNode } from 'react';
import Box from '@mui/material/Box';
import Paper from '@mui/material/Paper';
import type { SxProps, Theme } from '@mui/material/styles';

export interface TabGridProps {
  children: ReactNode;
  columns: string;
  rows: string;
  /** Other rows from a window height on, e.g. { 850: '…' } for windows at least 850 px high. */
  rowsFromHeight?: Readonly<Record<number, string>>;
  'data-testid': string;
}

export function TabGrid({ children, columns, rows, rowsFromHeight = {}, 'data-testid': testId }: TabGridProps) {
  const taller = Object.fromEntries(
    Object.entries(rowsFromHeight).map(([height, value]) => [`@media (min-height: ${height}px)`, { gridTemplateRows: value }]),
  );
  return (
    <Box
      data-testid={testId}
      sx={{
        flex: 1,
        minWidth: 0,
        minHeight: 0,
        display: 'grid',
        gridTemplateColumns: columns,
        gridTemplateRows: rows,
        ...taller,
        gap: 1.5,
        p: 1.5,
      }}
    >
      {children}
    </Box>
  );
}

export interface TabPanelProps {
  children: ReactNode;
  sx?: SxProps<Theme>;
  'data-tour'?: string;
  'data-testid'?: string;
}

export function TabPanel({ children, sx, ...rest }: TabPanelProps) {
  return (
    <Paper
      variant="outlined"
      {...rest}
      sx={[{ p: 1.5, display: 'flex', flexDirection: 'column', minHeight: 0, minWidth: 0 }, ...(Array.isArray(sx) ? sx : [sx])]}
    >
      {children}
    </Paper>
  );
}
