// The guided tour for the window: the current step, the snapshot it reads of
// the three stores, and the actions of its card. Nested inside SessionProvider.

import { createContext, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import { useDeviceStatus } from '../device/DeviceProvider';
import { useProject } from '../project/ProjectProvider';
import { useSession } from '../series/SessionProvider';
import { markOnboardingDone, type OnboardingStorage, pageStorage } from './onboarding';
import { createTourStore, tourSnapshot } from './tourStore';
import { TOUR_STEPS, TOUR_TOTAL, tourWaiting, type TourSnapshot, type TourStep } from './tourSteps';

export interface TourActions {
  start(): void;
  next(): void;
  back(): void;
  skip(): void;
}

/** Where the tour is: changes only when it starts, steps or ends. */
export interface TourPlace {
  active: boolean;
  index: number;
  /** The current step while the tour is active, else null. */
  step: TourStep | null;
  total: number;
  actions: TourActions;
}

export interface TourContextValue extends TourPlace {
  snapshot: TourSnapshot;
  /** The current step waits for a condition that does not hold yet. */
  waiting: boolean;
}

// Two contexts: the snapshot follows every step of a series (each key seen,
// each phase), while the window's layout only needs to know which step the
// tour is at, and should not draw again with every key.
const TourPlaceContext = createContext<TourPlace | null>(null);
const TourContext = createContext<TourContextValue | null>(null);

export function TourProvider({ children, storage }: { children?: ReactNode; storage?: OnboardingStorage | null }) {
  const { connected, isDemo } = useDeviceStatus();
  const { session } = useSession();
  const { project, reference } = useProject();
  const [store] = useState(() => {
    const memory = storage === undefined ? pageStorage() : storage;
    return createTourStore(() => markOnboardingDone(memory));
  });
  const state = useSyncExternalStore(store.subscribe, store.getState);

  const capacitive = project.config.capacitive;
  const snapshot = useMemo(
    () => tourSnapshot({ connected, isDemo, session, reference, config: { capacitive } }),
    [connected, isDemo, session, reference, capacitive],
  );

  // Moving on by itself: whenever the step or the snapshot changes.
  useEffect(() => store.settle(snapshot), [store, snapshot, state.index, state.active]);

  // Actions called from event handlers step with the snapshot of the last render.
  const latest = useRef(snapshot);
  useLayoutEffect(() => {
    latest.current = snapshot;
  });
  const actions = useMemo<TourActions>(
    () => ({
      start: () => store.act('start', latest.current),
      next: () => store.act('next', latest.current),
      back: () => store.act('back', latest.current),
      skip: () => store.act('skip', latest.current),
    }),
    [store],
  );

  // Escape anywhere in the window ends the tour, only while it runs.
  useEffect(() => {
    if (!state.active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') actions.skip();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [state.active, actions]);

  const place = useMemo<TourPlace>(
    () => ({
      active: state.active,
      index: state.index,
      step: state.active ? (TOUR_STEPS[state.index] ?? null) : null,
      total: TOUR_TOTAL,
      actions,
    }),
    [state, actions],
  );
  const value = useMemo<TourContextValue>(
    () => ({ ...place, snapshot, waiting: tourWaiting(state, snapshot) }),
    [place, state, snapshot],
  );
  return (
    <TourPlaceContext.Provider value={place}>
      <TourContext.Provider value={value}>{children}</TourContext.Provider>
    </TourPlaceContext.Provider>
  );
}

/** The tour's step and actions without its snapshot: drawn again only as the tour moves. */
export function useTourPlace(): TourPlace {
  const value = useContext(TourPlaceContext);
  if (value === null) throw new Error('useTourPlace must be used within a TourProvider');
  return value;
}

export function useTour(): TourContextValue {
  const value = useContext(TourContext);
  if (value === null) throw new Error('useTour must be used within a TourProvider');
  return value;
}
