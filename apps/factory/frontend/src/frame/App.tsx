// The application: the toolkit theme for the chosen mode, and the page's
// stores around the window layout.

import { useMemo } from 'react';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider as ToolkitThemeProvider } from '@mui/material/styles';
import { AppStores } from './AppStores';
import { MainLayout } from './MainLayout';
import { createAppTheme } from './theme';
import { useTheme } from './ThemeProvider';

export function App() {
  const { mode } = useTheme();
  const theme = useMemo(() => createAppTheme(mode), [mode]);
  return (
    <ToolkitThemeProvider theme={theme}>
      <CssBaseline />
      <AppStores>
        <MainLayout />
      </AppStores>
    </ToolkitThemeProvider>
  );
}
