// The series for the screens: one session store for the life of the page,
// inside the device and project stores.

import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import { useDeviceStore } from '../device/DeviceProvider';
import { inShell, nativeApi } from '../device/nativeApi';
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
  const [store] = useState(() =>
    createSessionStore({
      device: {
        getSnapshot: () => device.getSnapshot(),
        subscribeState: (listener) => device.subscribeState(listener),
        subscribe: (handler) => device.subscribe(handler),
        notify: (message, severity) => device.actions.notify(message, severity),
      },
      project,
      inShell,
      saveFileDialog,
      appendTextFile: nativeApi.appendTextFile,
      saveTextFile: nativeApi.saveTextFile,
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
