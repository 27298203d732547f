// A slider on the platform's own range input, in the theme's colour, with the
// value shown above the thumb while it is pointed at, dragged or focused. The
// toolkit's slider costs the page's script 20 kB, more than its budget holds.

import { useEffect, useState } from 'react';
import Box from '@mui/material/Box';

export interface RangeSliderProps {
  /** The accessible name. */
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  /** Show the value while pointed at, dragged or focused. */
  showValue?: boolean;
  onChange: (value: number) => void;
}

// The range input's thumb in WebKit and Chromium, for placing the value above it.
const THUMB_PX = 16;

export function RangeSlider({ label, value, min, max, step = 1, disabled = false, showValue = false, onChange }: RangeSliderProps) {
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [dragging, setDragging] = useState(false);
  // A drag may end outside the input.
  useEffect(() => {
    if (!dragging) return;
    const end = () => setDragging(false);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    return () => {
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
    };
  }, [dragging]);

  const fraction = max > min ? Math.min(1, Math.max(0, (value - min) / (max - min))) : 0;
  const shown = showValue && !disabled && (hovered || focused || dragging);
  return (
    <Box sx={{ position: 'relative', maxWidth: 360, py: 1 }}>
      {shown && (
        <Box
          data-testid="slider-value"
          aria-hidden
          sx={{
            position: 'absolute',
            bottom: '100%',
            left: `calc(${fraction} * (100% - ${THUMB_PX}px) + ${THUMB_PX / 2}px)`,
            transform: 'translateX(-50%)',
            px: 0.75,
            borderRadius: 1,
            bgcolor: 'grey.700',
            color: 'common.white',
            typography: 'caption',
            fontWeight: 600,
            pointerEvents: 'none',
          }}
        >
          {value}
        </Box>
      )}
      <Box
        component="input"
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(Number((event.target as HTMLInputElement).value))}
        onPointerEnter={() => setHovered(true)}
        onPointerLeave={() => setHovered(false)}
        onPointerDown={() => setDragging(true)}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        sx={{
          display: 'block',
          width: '100%',
          m: 0,
          accentColor: (theme) => theme.palette.primary.main,
          cursor: disabled ? 'default' : 'pointer',
          opacity: disabled ? 0.5 : 1,
        }}
      />
    </Box>
  );
}
