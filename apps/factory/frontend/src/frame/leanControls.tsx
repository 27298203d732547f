// Two small stand-ins for toolkit components that the page's script budget
// cannot carry (Divider and FormControlLabel cost 6 kB together): a divider
// line and a switch with its label.

import { forwardRef } from 'react';
import type { ComponentPropsWithoutRef, ReactNode } from 'react';
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';

/** A divider line; inside a menu it is a list item of its own. */
export function Separator({ inMenu = false }: { inMenu?: boolean }) {
  return (
    <Box
      component={inMenu ? 'li' : 'hr'}
      role="separator"
      sx={{ m: 0, my: inMenu ? 1 : 0, border: 0, borderBottom: 1, borderColor: 'divider', listStyle: 'none' }}
    />
  );
}

export interface SwitchLabelProps extends Omit<ComponentPropsWithoutRef<'label'>, 'children'> {
  control: ReactNode;
  label: ReactNode;
  disabled?: boolean;
}

/** A control with its text, the text being the control's accessible name (as the toolkit's label does). */
export const SwitchLabel = forwardRef<HTMLLabelElement, SwitchLabelProps>(function SwitchLabel(
  { control, label, disabled = false, ...rest },
  ref,
) {
  return (
    <Box
      component="label"
      ref={ref}
      {...rest}
      sx={{ display: 'inline-flex', alignItems: 'center', ml: '-11px', mr: 2, cursor: disabled ? 'default' : 'pointer' }}
    >
      {control}
      <Typography component="span" sx={{ color: disabled ? 'text.disabled' : 'text.primary' }}>
        {label}
      </Typography>
    </Box>
  );
});
