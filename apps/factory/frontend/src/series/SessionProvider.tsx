// The series for the screens: one session store for the life of the page,
// inside the device and project stores.

import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import { useDeviceStore } from '../device/DeviceProvider';
import { machineDeviceSource } from '../machine/deviceMachineStore';
import { inShell, nativeApi } from '../device/nativeApi';
import { DISCOVERY_RUNNING_REFUSAL } from '../discovery/discoveryStore';
import { useDiscoveryStore } from '../discovery/DiscoveryProvider';
import { useProjectStore } from '../project/ProjectProvider';
import { saveFileDialog } from '../shell/shell';
import type { SessionState } from './sessionMachine';
import { createSessionStore, type SessionActions, type SessionStore, type SessionStoreOptions } from './sessionStore';

export interface SessionContextValue {
  session: SessionState;
  actions: SessionActions;
}

const SessionContext = createContext<SessionStore | null>(null);

export interface SessionProviderProps {
  children?: ReactNode;
  /** Tests replace what the series reaches outside (dialogs, files, clock). */
  options?: Partial<Omit<SessionStoreOptions, 'device' | 'project'>>;
}

export function SessionProvider({ children, options }: SessionProviderProps) {
  const device = useDeviceStore();
  const project = useProjectStore();
  // Both would drive the one tester, and a run changes the reference the verdicts are taken from.
  const discovery = useDiscoveryStore();
  const [store] = useState(() =>
    createSessionStore({
      device: machineDeviceSource(device),
      project,
      inShell,
      saveFileDialog,
      appendTextFile: nativeApi.appendTextFile,
      saveTextFile: nativeApi.saveTextFile,
      startRefusal: () => (discovery?.running() ? DISCOVERY_RUNNING_REFUSAL : null),
      ...options,
    }),
  );
  useEffect(() => store.start(), [store]);
  return <SessionContext.Provider value={store}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionContextValue {
  const store = useContext(SessionContext);
  if (store === null) throw new Error('useSession must be used within a SessionProvider');
  const session = useSyncExternalStore(store.subscribe, store.getState);
  return useMemo(() => ({ session, actions: store.actions }), [session, store]);
}
