// The device store for the screens: connection, ports, the last measurements,
// the notification line and the dialogs' device state. The engine is
// createDeviceStore; this is the React side of it.

import { createContext, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import { demoDevice as pageDemoDevice, type DemoDevice } from '../demo/demoDevice';
import type { DeviceBackend, Handler, Unsubscribe } from './DeviceBackend';
import type { DeviceState } from './deviceReducer';
import { createDeviceStore, type DeviceActions, type DeviceStatus, type DeviceStore } from './deviceStore';
import { inShell as pageInShell, nativeApi, nativeBackend } from './nativeApi';
import type { DeviceEvent } from './types';

export interface DeviceContextValue {
  state: DeviceState;
  actions: DeviceActions;
  /** The backend that device requests go to now: the demo's or the native one. */
  backend: DeviceBackend;
  /** The live connector view's 25 pin states. */
  pinStates: string[];
  connected: boolean;
  isDemo: boolean;
  /** Adds a device-event handler; returns its removal. */
  subscribe(handler: Handler<DeviceEvent>): Unsubscribe;
}

interface DeviceContextInner {
  store: DeviceStore;
  demo: DemoDevice;
}

const DeviceContext = createContext<DeviceContextInner | null>(null);

export interface DeviceProviderProps {
  children?: ReactNode;
  /** Tests pass their own; the page uses its one demo device and native backend. */
  demo?: DemoDevice;
  native?: DeviceBackend;
  installUdevRule?: () => Promise<void>;
  inShell?: boolean;
}

export function DeviceProvider({ children, demo, native, installUdevRule, inShell }: DeviceProviderProps) {
  const [inner] = useState<DeviceContextInner>(() => {
    const device = demo ?? pageDemoDevice;
    return {
      demo: device,
      store: createDeviceStore({
        inShell: inShell ?? pageInShell(),
        native: native ?? nativeBackend,
        installUdevRule: installUdevRule ?? nativeApi.installUdevRule,
        demo: device,
      }),
    };
  });
  useEffect(() => inner.store.start(), [inner]);
  return <DeviceContext.Provider value={inner}>{children}</DeviceContext.Provider>;
}

function useInner(): DeviceContextInner {
  const inner = useContext(DeviceContext);
  if (inner === null) throw new Error('useDevice must be used within a DeviceProvider');
  return inner;
}

export function useDevice(): DeviceContextValue {
  const { store } = useInner();
  const snapshot = useSyncExternalStore(store.subscribeState, store.getSnapshot);
  return useMemo(
    () => ({ ...snapshot, actions: store.actions, subscribe: store.subscribe }),
    [snapshot, store],
  );
}

export interface DeviceStatusValue extends Omit<DeviceContextValue, 'state' | 'pinStates'> {
  state: DeviceStatus['state'];
}

/**
 * useDevice without the measurements (the last static pairs, key reports and
 * touch readings, and the pins drawn from them): a screen that does not show
 * them is not drawn again by every key report.
 */
export function useDeviceStatus(): DeviceStatusValue {
  const { store } = useInner();
  const status = useSyncExternalStore(store.subscribeState, store.getStatus);
  return useMemo(() => ({ ...status, actions: store.actions, subscribe: store.subscribe }), [status, store]);
}

/** The live connector view's 25 pin states; follows every key report. */
export function useLivePins(): string[] {
  const { store } = useInner();
  return useSyncExternalStore(store.subscribeState, () => store.getSnapshot().pinStates);
}

/** The demo device of this store, for the demo panel and the tour. */
export function useDemoDevice(): DemoDevice {
  return useInner().demo;
}

/**
 * Keeps one device-event subscription while `enabled`, always calling the
 * handler given last, so callers need not memoise it.
 */
export function useDeviceEvents(handler: Handler<DeviceEvent>, enabled = true): void {
  const { store } = useInner();
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    if (!enabled) return;
    return store.subscribe((event) => latest.current(event));
  }, [store, enabled]);
}

/** The store engine itself, for other stores that must read it at the moment they act. */
export function useDeviceStore(): DeviceStore {
  return useInner().store;
}
