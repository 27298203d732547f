// The guided tour's ten steps and its stepping rules, as pure data and
// functions of a snapshot of the stores.

import type { SessionPhaseName } from '../series/sessionMachine';

export type TourTab = 'project' | 'discovery' | 'test';
export type TourPlacement = 'top' | 'bottom' | 'left' | 'right';

export interface TourSnapshot {
  connected: boolean;
  isDemo: boolean;
  sessionActive: boolean;
  phase: SessionPhaseName;
  /** Keys seen so far in phase "buttons", otherwise 0. */
  seen: number;
  /** Keys the project's test expects. */
  expected: number;
  /** Keypad results of the series. */
  results: number;
  lastVerdict: 'PASS' | 'FAIL' | null;
}

export type TourCondition = (snapshot: TourSnapshot) => boolean;

export interface TourStep {
  id: string;
  tab: TourTab | null;
  /** The `data-tour` mark of the element to highlight. */
  target: string;
  title: string;
  body: (snapshot: TourSnapshot) => string;
  placement: TourPlacement;
  waitingFor?: string;
  advanceWhen?: TourCondition;
  requires?: TourCondition;
}

export const demoConnected: TourCondition = (s) => s.connected && s.isDemo;

const text = (t: string) => () => t;

export const TOUR_STEPS: readonly TourStep[] = [
  {
    id: 'connect',
    tab: null,
    target: 'status-bar',
    title: 'The tester',
    placement: 'bottom',
    body: (s) =>
      demoConnected(s)
        ? 'You are connected to the demo device, a simulated VX40B with a keypad you drive from the panel on the right. With a real VX40B, pick its port here and press Connect.'
        : 'Pick the VX40B port here and press Connect. Without hardware, choose “Demo device” to try everything with a simulated keypad.',
  },
  {
    id: 'canvas',
    tab: 'project',
    target: 'canvas',
    title: 'The membrane',
    placement: 'right',
    body: text(
      'A project starts with a picture of the membrane. Markers on it are the keys (amber) and LEDs (green) to test: use “Add key” / “Add LED” and click on the image, drag markers to move them.',
    ),
  },
  {
    id: 'markers',
    tab: 'project',
    target: 'markers',
    title: 'Names and contacts',
    placement: 'left',
    body: text(
      'Every marker has a name and a contact on the DB25 connector: a pin pair for a key, a LED pair for a LED. Keys are mapped automatically in the Discovery tab; LEDs are picked from the static reference — a scan of a known-good keypad recording its LEDs and permanent shorts (button on the left).',
    ),
  },
  {
    id: 'discovery',
    tab: 'discovery',
    target: 'discovery-start',
    title: 'Discovery',
    placement: 'bottom',
    body: text(
      'With a good keypad inserted, Discovery highlights one key marker at a time; press that key on the keypad and the contact that closes is recorded. The sample project is already mapped, so we skip it for now.',
    ),
  },
  {
    id: 'start',
    tab: 'test',
    target: 'start-series',
    title: 'Testing a series',
    placement: 'bottom',
    waitingFor: 'Click “Start series”',
    advanceWhen: (s) => s.sessionActive,
    requires: demoConnected,
    body: text(
      'Production testing happens here, one keypad after another. Start a series now — “Start with live CSV…” does the same and appends every result to a file as you go.',
    ),
  },
  {
    id: 'insert',
    tab: 'test',
    target: 'demo-insert',
    title: 'Insert a keypad',
    placement: 'left',
    waitingFor: 'Press “Insert keypad”',
    advanceWhen: (s) => s.sessionActive && s.phase !== 'waiting_insert',
    requires: demoConnected,
    body: text(
      'The tester waits for a keypad. On the real bench you plug it in; with the demo device, press “Insert keypad”. Its LEDs and shorts are checked against the reference first.',
    ),
  },
  {
    id: 'keys',
    tab: 'test',
    target: 'demo-keys',
    title: 'Press every key',
    placement: 'left',
    waitingFor: 'Tap every key of the demo keypad',
    advanceWhen: (s) => s.results >= 1,
    requires: demoConnected,
    body: (s) =>
      'The operator presses every key once; markers turn green as they are seen' +
      (s.expected > 0 ? ` (${s.seen} / ${s.expected} so far)` : '') +
      '. An unknown key, a missing key after the timeout, or “Next keypad” ends the keypad with a FAIL.',
  },
  {
    id: 'result',
    tab: 'test',
    target: 'results',
    title: 'The verdict',
    placement: 'top',
    body: (s) =>
      (s.lastVerdict === 'PASS'
        ? 'PASS — the tester beeped OK.'
        : s.lastVerdict === 'FAIL'
          ? 'FAIL — the tester beeped an error.'
          : 'Each keypad gets PASS or FAIL.') +
      ' Every keypad is listed here with its failures; “Export CSV” saves the whole series. Now remove the keypad (or wait for it to be removed) and the next one can go in.',
  },
  {
    id: 'faults',
    tab: 'test',
    target: 'demo-faults',
    title: 'Seeing a FAIL',
    placement: 'left',
    requires: demoConnected,
    body: text(
      'To see how failures look, remove the demo keypad, switch a fault on and insert it again: a missing LED or an extra short fails the static check and names the LED; a stuck key reads as a short. “Press an unknown key” fails a key scan immediately.',
    ),
  },
  {
    id: 'finish',
    tab: null,
    target: 'file-menu',
    title: 'That’s it',
    placement: 'bottom',
    body: (s) =>
      (s.connected && !s.isDemo ? 'The demo device was disconnected — reconnect it from Help → Demo mode to try again. ' : '') +
      'Projects are saved as a single JSON file (the image is embedded) from the File menu; test settings live in the Settings tab. You can replay this tour any time from Help → Welcome tour.',
  },
];

export const TOUR_TOTAL = TOUR_STEPS.length;
const LAST = TOUR_TOTAL - 1;

/** The step after (d = 1) or before (d = -1) step i; steps whose `requires` fails are passed over. */
export function nextTourIndex(i: number, d: 1 | -1, snapshot: TourSnapshot): number {
  let j = i + d;
  while (j > 0 && j < LAST && TOUR_STEPS[j]?.requires?.(snapshot) === false) j += d;
  return Math.min(LAST, Math.max(0, j));
}

export interface TourState {
  active: boolean;
  /** The current step, 0 to 9. */
  index: number;
}

export const INITIAL_TOUR_STATE: TourState = Object.freeze({ active: false, index: 0 });

export type TourAction = 'start' | 'next' | 'back' | 'skip';

export interface TourTransition {
  state: TourState;
  /** The tour ended with this transition ("done" is to be stored). */
  ended: boolean;
}

/** One operator action, without the steps that then pass by themselves. */
export function tourAction(state: TourState, action: TourAction, snapshot: TourSnapshot): TourTransition {
  switch (action) {
    case 'start':
      return { state: { active: true, index: 0 }, ended: false };
    case 'skip':
      return state.active ? { state: { ...state, active: false }, ended: true } : { state, ended: false };
    case 'next':
      if (!state.active) return { state, ended: false };
      if (state.index >= LAST) return { state: { ...state, active: false }, ended: true };
      return { state: { ...state, index: nextTourIndex(state.index, 1, snapshot) }, ended: false };
    case 'back':
      if (!state.active) return { state, ended: false };
      return { state: { ...state, index: nextTourIndex(state.index, -1, snapshot) }, ended: false };
  }
}

/** Whether the current step waits for a condition that does not hold yet. */
export function tourWaiting(state: TourState, snapshot: TourSnapshot): boolean {
  const step = TOUR_STEPS[state.index];
  return state.active && step?.advanceWhen !== undefined && !step.advanceWhen(snapshot);
}

/** Passes every step, one after another, whose `advanceWhen` already holds. */
export function settleTour(state: TourState, snapshot: TourSnapshot): TourTransition {
  let current = state;
  // Each pass moves forward, so at most one pass per step.
  for (let guard = 0; guard <= TOUR_TOTAL && current.active; guard += 1) {
    const step = TOUR_STEPS[current.index];
    if (step?.advanceWhen?.(snapshot) !== true) break;
    const next = tourAction(current, 'next', snapshot);
    if (next.ended) return next;
    current = next.state;
  }
  return { state: current, ended: false };
}

/** An operator action followed by the steps that pass by themselves. */
export function stepTour(state: TourState, action: TourAction, snapshot: TourSnapshot): TourTransition {
  const acted = tourAction(state, action, snapshot);
  if (acted.ended || !acted.state.active) return acted;
  return settleTour(acted.state, snapshot);
}
