import { describe, expect, it } from 'vitest';
import {
  INITIAL_TOUR_STATE,
  TOUR_STEPS,
  nextTourIndex,
  settleTour,
  stepTour,
  tourWaiting,
  type TourAction,
  type TourSnapshot,
  type TourState,
} from './tourSteps';

const base: TourSnapshot = {
  connected: false,
  isDemo: false,
  sessionActive: false,
  phase: 'idle',
  seen: 0,
  expected: 0,
  results: 0,
  lastVerdict: null,
};
const demo: TourSnapshot = { ...base, connected: true, isDemo: true };
const tester: TourSnapshot = { ...base, connected: true, isDemo: false };
const ids = TOUR_STEPS.map((s) => s.id);
const at = (id: string): number => ids.indexOf(id);
const on = (id: string): TourState => ({ active: true, index: at(id) });

describe('TOUR_STEPS', () => {
  it('has the ten steps in order, demo-only where the tour needs the demo keypad', () => {
    expect(ids).toEqual(['connect', 'canvas', 'markers', 'discovery', 'start', 'insert', 'keys', 'result', 'faults', 'finish']);
    expect(TOUR_STEPS.filter((s) => s.requires !== undefined).map((s) => s.id)).toEqual(['start', 'insert', 'keys', 'faults']);
  });
});

describe('nextTourIndex', () => {
  it.each([
    ['next from discovery without the demo skips to result', 'discovery', 1, base, 'result'],
    ['next from result without the demo skips to finish', 'result', 1, base, 'finish'],
    ['back from finish without the demo', 'finish', -1, base, 'result'],
    ['back from result without the demo', 'result', -1, base, 'discovery'],
    ['a tester connection is not the demo', 'discovery', 1, tester, 'result'],
    ['next from discovery with the demo', 'discovery', 1, demo, 'start'],
    ['back from finish with the demo', 'finish', -1, demo, 'faults'],
    ['next from the last step stays on it', 'finish', 1, base, 'finish'],
    ['back from the first step stays on it', 'connect', -1, base, 'connect'],
  ] as const)('%s', (_name, from, d, snapshot, to) => {
    expect(ids[nextTourIndex(at(from), d, snapshot)]).toBe(to);
  });
});

describe('stepping and moving on by itself', () => {
  interface Row {
    name: string;
    from: TourState;
    action: TourAction | 'snapshot';
    snapshot: TourSnapshot;
    to: string | 'ended';
  }
  const running = { ...demo, sessionActive: true, phase: 'waiting_insert' } as const;
  const inserted = { ...demo, sessionActive: true, phase: 'static_scan' } as const;
  const rows: Row[] = [
    { name: 'start begins at the first step', from: { active: false, index: 7 }, action: 'start', snapshot: demo, to: 'connect' },
    { name: 'a waiting step stays while its condition is false', from: on('discovery'), action: 'next', snapshot: demo, to: 'start' },
    { name: 'reaching "start" while a series runs passes it', from: on('discovery'), action: 'next', snapshot: running, to: 'insert' },
    { name: 'with the keypad in as well, "insert" passes too', from: on('discovery'), action: 'next', snapshot: inserted, to: 'keys' },
    { name: 'a series starting moves on from "start"', from: on('start'), action: 'snapshot', snapshot: running, to: 'insert' },
    { name: '"keys" passes on the first result, PASS or FAIL', from: on('keys'), action: 'snapshot', snapshot: { ...inserted, results: 1, lastVerdict: 'FAIL' }, to: 'result' },
    { name: 'next passes a waiting step by hand', from: on('insert'), action: 'next', snapshot: running, to: 'keys' },
    { name: 'a step without a condition does not move', from: on('result'), action: 'snapshot', snapshot: { ...inserted, results: 3 }, to: 'result' },
    { name: 'a disconnected demo keeps a current demo-only step', from: on('insert'), action: 'snapshot', snapshot: base, to: 'insert' },
    { name: 'next on the last step ends the tour', from: on('finish'), action: 'next', snapshot: base, to: 'ended' },
    { name: 'skip ends the tour on any step', from: on('keys'), action: 'skip', snapshot: demo, to: 'ended' },
    { name: 'back onto a step that holds passes it again', from: on('result'), action: 'back', snapshot: { ...inserted, results: 1 }, to: 'result' },
  ];

  it.each(rows)('$name', ({ from, action, snapshot, to }) => {
    const result = action === 'snapshot' ? settleTour(from, snapshot) : stepTour(from, action, snapshot);
    if (to === 'ended') {
      expect(result).toEqual({ state: { active: false, index: from.index }, ended: true });
    } else {
      expect(result.ended).toBe(false);
      expect(result.state.active).toBe(true);
      expect(ids[result.state.index]).toBe(to);
    }
  });

  it('ignores stepping while the tour is not active', () => {
    for (const action of ['next', 'back', 'skip'] as const) {
      expect(stepTour(INITIAL_TOUR_STATE, action, demo)).toEqual({ state: INITIAL_TOUR_STATE, ended: false });
    }
  });

  it.each([
    ['start', base, true],
    ['start', { ...demo, sessionActive: true }, false],
    ['insert', { ...demo, sessionActive: true, phase: 'waiting_insert' } as TourSnapshot, true],
    ['result', base, false],
  ])('step %s waits: %s', (id, snapshot, waiting) => {
    expect(tourWaiting(on(id), snapshot)).toBe(waiting);
  });
});

describe('card texts', () => {
  const body = (id: string, snapshot: TourSnapshot) => TOUR_STEPS[at(id)]?.body(snapshot);
  it.each([
    ['connect', demo, /^You are connected to the demo device/],
    ['connect', tester, /^Pick the VX40B port here/],
    ['keys', { ...demo, seen: 2, expected: 12 }, /markers turn green as they are seen \(2 \/ 12 so far\)\. An unknown key/],
    ['keys', { ...demo, seen: 0, expected: 0 }, /as they are seen\. An unknown key/],
    ['result', { ...demo, lastVerdict: 'PASS' }, /^PASS — the tester beeped OK\. Every keypad/],
    ['result', { ...demo, lastVerdict: 'FAIL' }, /^FAIL — the tester beeped an error\. Every keypad/],
    ['result', demo, /^Each keypad gets PASS or FAIL\. Every keypad/],
    ['finish', tester, /^The demo device was disconnected — reconnect it from Help → Demo mode to try again\. Projects are saved/],
    ['finish', base, /^Projects are saved/],
    ['finish', demo, /^Projects are saved/],
  ] as const)('%s for %o', (id, snapshot, pattern) => {
    expect(body(id, snapshot)).toMatch(pattern);
  });
});
