// Key discovery for the screens: one discovery store for the life of the
// page, inside the device and project stores and around the series store.

import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import { useDeviceStore } from '../device/DeviceProvider';
import { machineDeviceSource } from '../machine/deviceMachineStore';
import { useProjectStore } from '../project/ProjectProvider';
import { discoveryRunning, type DiscoveryState } from './discoveryMachine';
import { createDiscoveryStore, type DiscoveryActions, type DiscoveryStore } from './discoveryStore';

export interface DiscoveryContextValue {
  discovery: DiscoveryState;
  /** A run is under way. */
  running: boolean;
  actions: DiscoveryActions;
}

const DiscoveryContext = createContext<DiscoveryStore | null>(null);

export function DiscoveryProvider({ children }: { children?: ReactNode }) {
  const device = useDeviceStore();
  const project = useProjectStore();
  const [store] = useState(() =>
    createDiscoveryStore({
      device: machineDeviceSource(device),
      project,
    }),
  );
  useEffect(() => store.start(), [store]);
  return <DiscoveryContext.Provider value={store}>{children}</DiscoveryContext.Provider>;
}

export function useDiscovery(): DiscoveryContextValue {
  const store = useContext(DiscoveryContext);
  if (store === null) throw new Error('useDiscovery must be used within a DiscoveryProvider');
  const discovery = useSyncExternalStore(store.subscribe, store.getState);
  return useMemo(() => ({ discovery, running: discoveryRunning(discovery.phase), actions: store.actions }), [discovery, store]);
}

/** The store itself, or null outside a DiscoveryProvider, for stores that must ask it at the moment they act. */
export function useDiscoveryStore(): DiscoveryStore | null {
  return useContext(DiscoveryContext);
}

const NO_STORE = {
  subscribe: () => () => {},
  getState: () => false,
};

/** Whether a key discovery is under way; false outside a DiscoveryProvider. */
export function useDiscoveryRunning(): boolean {
  const store = useContext(DiscoveryContext);
  return useSyncExternalStore(store?.subscribe ?? NO_STORE.subscribe, store?.running ?? NO_STORE.getState);
}
