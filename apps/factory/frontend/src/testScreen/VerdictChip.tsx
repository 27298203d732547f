// PASS or FAIL as a chip: green with a check mark, red with a cross.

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
      sx={{ fontWeight: 700, letterSpacing: '0.04em' }}
    />
  );
}
