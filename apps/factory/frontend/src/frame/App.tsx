// The application: the toolkit theme for the chosen mode and the stores,
// nested device -> project -> discovery -> series -> tour, around the window
// layout. Discovery sits outside the series so that a series can refuse to
// start while a run drives the tester.

import { useMemo } from 'react';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider as ToolkitThemeProvider } from '@mui/material/styles';
import { DeviceProvider } from '../device/DeviceProvider';
import { DiscoveryProvider } from '../discovery/DiscoveryProvider';
import { ProjectProvider } from '../project/ProjectProvider';
import { SessionProvider } from '../series/SessionProvider';
import { TourProvider } from '../tour/TourProvider';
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
          <DiscoveryProvider>
            <SessionProvider>
              <TourProvider>
                <MainLayout />
              </TourProvider>
            </SessionProvider>
          </DiscoveryProvider>
        </ProjectProvider>
      </DeviceProvider>
    </ToolkitThemeProvider>
  );
}
