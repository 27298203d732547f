// PASS or FAIL as a chip: green with a check mark, red with a cross. The
// colour changes at once with the text: the toolkit's chip fades its
// background, which showed a new PASS on red for a moment after a FAIL.

import Chip from '@mui/material/Chip';
import CheckIcon from '@mui/icons-material/Check';
import CloseIcon from '@mui/icons-material/Close';
import type { Verdict } from '../checks/keypadChecks';

export interface VerdictChipProps {
  verdict: Verdict;
  size?: 'small' | 'medium';
}

export function VerdictChip({ verdict, size = 'small' }: VerdictChipProps) {
  const pass = verdict === 'PASS';
  return (
    <Chip
      size={size}
      color={pass ? 'success' : 'error'}
      icon={pass ? <CheckIcon /> : <CloseIcon />}
      label={verdict}
      sx={{ fontWeight: 700, letterSpacing: '0.04em', transition: 'none' }}
    />
  );
}
