// The application: the toolkit theme for the chosen mode and the stores,
// nested device -> project -> series (-> tour), around the window layout.

import { useMemo } from 'react';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider as ToolkitThemeProvider } from '@mui/material/styles';
import { DeviceProvider } from '../device/DeviceProvider';
import { ProjectProvider } from '../project/ProjectProvider';
import { SessionProvider } from '../series/SessionProvider';
import { MainLayout } from './MainLayout';
import { createAppTheme } from './theme';
import { useTheme } from './ThemeProvider';

export function App() {
  const { mode } = useTheme();
  const theme = useMemo(() => createAppTheme(mode), [mode]);
  return (
    <ToolkitThemeProvider theme={theme}>
      <CssBaseline />
      <DeviceProvider>
        <ProjectProvider>
          <SessionProvider>
            <MainLayout />
          </SessionProvider>
        </ProjectProvider>
      </DeviceProvider>
    </ToolkitThemeProvider>
  );
}
