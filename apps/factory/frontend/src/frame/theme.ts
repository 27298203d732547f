// The toolkit theme of the operator interface, light and dark.

import { createTheme, type Theme } from '@mui/material/styles';

export type ThemeMode = 'light' | 'dark';

interface VerdictColours {
  pass: { main: string; contrastText: string };
  fail: { main: string; contrastText: string };
}

declare module '@mui/material/styles' {
  interface Palette {
    /** The verdict box's fills, each with text that reads from a step away (at least 4.5:1). */
    verdict: VerdictColours;
  }
  interface PaletteOptions {
    verdict?: VerdictColours;
  }
}

// The station's own fonts first: every family the system does not have costs
// a font search on each text run. DejaVu comes with every Debian station
// (fontconfig depends on it); system-ui, ahead of it, cost WebKitGTK a
// fontconfig search of its own in the first layout. The others stay behind
// for other desks.
/** For numeric read-outs, where digits must line up. */
export const MONO_FONT_FAMILY =
  '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", ui-monospace, "Consolas", "SF Mono", monospace';

const FONT_FAMILY =
  '"DejaVu Sans", "Noto Sans", "Liberation Sans", Cantarell, system-ui, "Segoe UI", Roboto, Helvetica, Arial, sans-serif';

// White on either fill at 5.4:1, in both themes.
const VERDICT: VerdictColours = {
  pass: { main: '#1b7a43', contrastText: '#ffffff' },
  fail: { main: '#c92a2a', contrastText: '#ffffff' },
};

const PALETTES = {
  light: {
    mode: 'light',
    primary: { main: '#0b7285' },
    success: { main: '#1b7a43' },
    error: { main: '#c92a2a' },
    warning: { main: '#c2410c' },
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
    palette: { ...PALETTES[mode], verdict: VERDICT },
    shape: { borderRadius: 8 },
    typography: {
      fontFamily: FONT_FAMILY,
      button: { textTransform: 'none', fontWeight: 600 },
      subtitle2: { fontWeight: 700 },
      overline: { fontWeight: 600, letterSpacing: '0.08em' },
    },
    components: {
      // A focus ring that shows where the keyboard is, not only the ripple.
      MuiButtonBase: {
        styleOverrides: {
          root: ({ theme }) => ({
            '&.Mui-focusVisible': { outline: `2px solid ${theme.palette.primary.main}`, outlineOffset: 2 },
          }),
        },
      },
      MuiButton: { defaultProps: { disableElevation: true } },
      // Opaque, so that its text reads at 4.5:1 over anything, the tour's veil too.
      MuiTooltip: { styleOverrides: { tooltip: { backgroundColor: '#2b3138', color: '#ffffff' } } },
      MuiPaper: { defaultProps: { elevation: 0 } },
      MuiTextField: { defaultProps: { size: 'small' } },
      MuiChip: { styleOverrides: { root: { fontWeight: 600 } } },
      MuiTab: { styleOverrides: { root: { fontWeight: 600, minHeight: 44 } } },
      MuiTabs: { styleOverrides: { root: { minHeight: 44 } } },
    },
  });
}
