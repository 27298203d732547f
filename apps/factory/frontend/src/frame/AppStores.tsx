// The page's stores, nested device -> project -> discovery -> series -> tour:
// each reads the ones around it. Discovery sits outside the series so that a
// series can refuse to start while a run drives the tester; the tour reads
// all of them. Tests pass what the stores reach outside (dialogs, files, the
// demo device, storage); the page passes nothing.

import type { ComponentProps, ReactNode } from 'react';
import { DeviceProvider, type DeviceProviderProps } from '../device/DeviceProvider';
import { DiscoveryProvider } from '../discovery/DiscoveryProvider';
import { ProjectProvider, type ProjectProviderProps } from '../project/ProjectProvider';
import { SessionProvider, type SessionProviderProps } from '../series/SessionProvider';
import { TourProvider } from '../tour/TourProvider';

export interface AppStoresProps {
  children?: ReactNode;
  device?: Omit<DeviceProviderProps, 'children'>;
  project?: Omit<ProjectProviderProps, 'children'>;
  session?: Omit<SessionProviderProps, 'children'>;
  tour?: Omit<ComponentProps<typeof TourProvider>, 'children'>;
}

export function AppStores({ children, device, project, session, tour }: AppStoresProps) {
  return (
    <DeviceProvider {...device}>
      <ProjectProvider {...project}>
        <DiscoveryProvider>
          <SessionProvider {...session}>
            <TourProvider {...tour}>{children}</TourProvider>
          </SessionProvider>
        </DiscoveryProvider>
      </ProjectProvider>
    </DeviceProvider>
  );
}
