// Every result of the series, newest first. Only the rows in view are
// rendered, so a shift of thousands of keypads costs no more per verdict than
// the first ten did.

import { memo, useState } from 'react';
import Box from '@mui/material/Box';
import Table from '@mui/material/Table';
import TableBody from '@mui/material/TableBody';
import TableCell from '@mui/material/TableCell';
import TableContainer from '@mui/material/TableContainer';
import TableHead from '@mui/material/TableHead';
import TableRow from '@mui/material/TableRow';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import { useVirtualizer } from 'react-window';
import { failuresText, type DutResult } from '../checks/keypadChecks';
import { MONO_FONT_FAMILY } from '../frame/theme';
import { localTimeText } from '../results/resultsCsv';
import { VerdictChip } from './VerdictChip';

/** What the table reads of a result list: the series' own list or a plain array. */
export interface ResultsView {
  readonly length: number;
  at(index: number): DutResult | undefined;
}

export const RESULT_ROW_HEIGHT = 36;
const FAILURES_MAX_WIDTH = 480;

const mono = { fontFamily: MONO_FONT_FAMILY } as const;
const cellSx = { py: 0, px: 1, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' } as const;

const COLUMNS = [
  { label: '#', width: 64 },
  { label: 'Time', width: 88 },
  { label: 'Serial', width: 150 },
  { label: 'Status', width: 104 },
  { label: 'Failures', width: undefined },
  { label: 'Duration', width: 96, align: 'right' as const },
];

export const ResultsTable = memo(function ResultsTable({ results }: { results: ResultsView }) {
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const [body, setBody] = useState<HTMLTableSectionElement | null>(null);
  const count = results.length;
  // The rows sit in the body, below the header, and scroll with the container.
  const virtualizer = useVirtualizer({
    count,
    element: body,
    scrollElement: scroller,
    itemSize: RESULT_ROW_HEIGHT,
    overscanCount: 8,
    // Before the first measurement (and where nothing is laid out) a screenful is drawn.
    defaultSize: 12 * RESULT_ROW_HEIGHT,
  });

  if (count === 0) {
    return (
      <Typography variant="body2" sx={{ color: 'text.secondary', py: 1 }}>
        No keypad tested yet in this series.
      </Typography>
    );
  }

  const rows = virtualizer.items;
  const first = rows[0];
  const last = rows[rows.length - 1];
  const before = first?.offset ?? 0;
  const after = last === undefined ? 0 : virtualizer.totalSize - (last.offset + last.size);

  return (
    // Focusable, so that the keyboard scrolls it too.
    <TableContainer
      ref={setScroller}
      data-testid="results-scroller"
      tabIndex={0}
      role="region"
      aria-label="Results of the series"
      sx={{ flex: 1, minHeight: 0, overflow: 'auto' }}
    >
      <Table size="small" stickyHeader sx={{ tableLayout: 'fixed', minWidth: 640 }} data-testid="results-table">
        <colgroup>
          {COLUMNS.map((column) => (
            <col key={column.label} style={column.width === undefined ? undefined : { width: column.width }} />
          ))}
        </colgroup>
        <TableHead>
          <TableRow>
            {COLUMNS.map((column) => (
              <TableCell key={column.label} align={column.align ?? 'left'} sx={{ fontWeight: 700, px: 1 }}>
                {column.label}
              </TableCell>
            ))}
          </TableRow>
        </TableHead>
        <TableBody ref={setBody}>
          {before > 0 && <tr aria-hidden style={{ height: before }} />}
          {rows.map((row) => {
            // Newest first: the first row is the last result.
            const result = results.at(count - 1 - row.index);
            return result === undefined ? null : <ResultRow key={result.index} result={result} />;
          })}
          {after > 0 && <tr aria-hidden style={{ height: after }} />}
        </TableBody>
      </Table>
    </TableContainer>
  );
});

const ResultRow = memo(function ResultRow({ result }: { result: DutResult }) {
  const failures = failuresText(result.failures);
  return (
    <TableRow hover data-result-index={result.index} sx={{ height: RESULT_ROW_HEIGHT }}>
      <TableCell sx={{ ...cellSx, ...mono, color: 'text.secondary' }}>{result.index}</TableCell>
      <TableCell sx={{ ...cellSx, ...mono }}>{localTimeText(result.startedAt)}</TableCell>
      <TableCell sx={{ ...cellSx, ...mono }}>{result.serial === '' ? '—' : result.serial}</TableCell>
      <TableCell sx={cellSx}>
        <VerdictChip verdict={result.verdict} />
      </TableCell>
      <TableCell sx={{ ...cellSx, color: 'text.secondary' }}>
        <Tooltip title={failures} disableInteractive>
          <Box
            component="span"
            data-testid="result-failures"
            sx={{ display: 'block', maxWidth: FAILURES_MAX_WIDTH, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
          >
            {failures}
          </Box>
        </Tooltip>
      </TableCell>
      <TableCell align="right" sx={{ ...cellSx, ...mono, color: 'text.secondary' }}>
        {result.durationMs} ms
      </TableCell>
    </TableRow>
  );
});
