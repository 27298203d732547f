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

function useSessionStore(): SessionStore {
  const store = useContext(SessionContext);
  if (store === null) throw new Error('useSession must be used within a SessionProvider');
  return store;
}

export function useSession(): SessionContextValue {
  const store = useSessionStore();
  const session = useSyncExternalStore(store.subscribe, store.getState);
  return useMemo(() => ({ session, actions: store.actions }), [session, store]);
}

/**
 * One value read from the series, e.g. whether it runs: the caller is drawn
 * again only when that value changes, not on every key report the series
 * takes. `select` must return a plain value (a boolean, a number, a string)
 * or one the state itself holds, never a new object.
 */
export function useSessionValue<T>(select: (session: SessionState) => T): T {
  const store = useSessionStore();
  return useSyncExternalStore(store.subscribe, () => select(store.getState()));
}

const isActive = (session: SessionState) => session.active;

/** Whether a series runs; drawn again only when that changes. */
export function useSeriesActive(): boolean {
  return useSessionValue(isActive);
}

export function useSessionActions(): SessionActions {
  return useSessionStore().actions;
}
