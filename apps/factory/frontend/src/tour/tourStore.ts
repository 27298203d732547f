// The tour's engine: the current step, stepped by the operator and moved on by
// itself as the snapshot of the stores changes. TourProvider is its React side.

import { expectedKeys } from '../checks/keypadChecks';
import type { ProjectConfig, Reference } from '../project/types';
import { lastResult, type SessionState } from '../series/sessionMachine';
import { INITIAL_TOUR_STATE, settleTour, stepTour, type TourAction, type TourSnapshot, type TourState } from './tourSteps';

export interface TourSources {
  connected: boolean;
  isDemo: boolean;
  session: SessionState;
  reference: Reference;
  config: Pick<ProjectConfig, 'capacitive'>;
}

export function tourSnapshot({ connected, isDemo, session, reference, config }: TourSources): TourSnapshot {
  const phase = session.phase;
  return {
    connected,
    isDemo,
    sessionActive: session.active,
    phase: phase.name,
    seen: phase.name === 'buttons' ? phase.progress.seen.length : 0,
    expected: expectedKeys(reference, config.capacitive).length,
    results: session.results.length,
    lastVerdict: lastResult(session)?.verdict ?? null,
  };
}

export interface TourStore {
  getState(): TourState;
  subscribe(listener: () => void): () => void;
  /** An operator action on the tour, with the snapshot of this moment. */
  act(action: TourAction, snapshot: TourSnapshot): void;
  /** The snapshot changed: pass the steps whose condition now holds. */
  settle(snapshot: TourSnapshot): void;
}

/** `onEnded` runs each time the tour ends ("Skip tour", Escape, "Finish"). */
export function createTourStore(onEnded: () => void): TourStore {
  let state = INITIAL_TOUR_STATE;
  const listeners = new Set<() => void>();
  const apply = ({ state: next, ended }: { state: TourState; ended: boolean }) => {
    if (next !== state && (next.active !== state.active || next.index !== state.index)) {
      state = next;
      for (const listener of [...listeners]) listener();
    }
    if (ended) onEnded();
  };
  return {
    getState: () => state,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    act: (action, snapshot) => apply(stepTour(state, action, snapshot)),
    settle: (snapshot) => apply(settleTour(state, snapshot)),
  };
}
