// The toolkit theme of the operator interface, light and dark.

import { createTheme, type Theme } from '@mui/material/styles';

export type ThemeMode = 'light' | 'dark';

/** For numeric read-outs, where digits must line up. */
export const MONO_FONT_FAMILY = '"Consolas", "SF Mono", "DejaVu Sans Mono", "Liberation Mono", monospace';

const FONT_FAMILY = '"Segoe UI", system-ui, -apple-system, Roboto, Helvetica, Arial, sans-serif';

const PALETTES = {
  light: {
    mode: 'light',
    primary: { main: '#0b7285' },
    success: { main: '#1f8a4c' },
    error: { main: '#c92a2a' },
    warning: { main: '#e8590c' },
    background: { default: '#f4f5f7', paper: '#ffffff' },
    divider: '#e1e4e8',
    text: { primary: '#1f2933', secondary: '#66707a' },
  },
  dark: {
    mode: 'dark',
    primary: { main: '#4cc2d9' },
    success: { main: '#4ccf85' },
    error: { main: '#ff6b6b' },
    warning: { main: '#ffa94d' },
    background: { default: '#14181c', paper: '#1b2126' },
    divider: '#2a3138',
  },
} as const;

export function createAppTheme(mode: ThemeMode): Theme {
  return createTheme({
    palette: PALETTES[mode],
    shape: { borderRadius: 8 },
    typography: {
      fontFamily: FONT_FAMILY,
      button: { textTransform: 'none', fontWeight: 600 },
      subtitle2: { fontWeight: 700 },
      overline: { fontWeight: 600, letterSpacing: '0.08em' },
    },
    components: {
      MuiButton: { defaultProps: { disableElevation: true } },
      MuiPaper: { defaultProps: { elevation: 0 } },
      MuiTextField: { defaultProps: { size: 'small' } },
      MuiChip: { styleOverrides: { root: { fontWeight: 600 } } },
      MuiTab: { styleOverrides: { root: { fontWeight: 600, minHeight: 44 } } },
      MuiTabs: { styleOverrides: { root: { minHeight: 44 } } },
    },
  });
}
