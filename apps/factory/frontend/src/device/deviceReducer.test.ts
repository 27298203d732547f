import { describe, expect, it } from 'vitest';
import { deviceReducer, initialDeviceState, mergeCapPins, MergedList, mergeMechPairs, type DeviceState } from './deviceReducer';
import type { ConnectionState, DeviceEvent, PinPair } from './types';

const pair = (a: number, b: number, state: string): PinPair => ({
  pin_a: a,
  state_a: state,
  pin_b: b,
  state_b: state,
  vdrop_ab: 0,
  vdrop_ba: 0,
});
const keys = (pairs: PinPair[]) => pairs.map((p) => `${p.pin_a}-${p.pin_b}:${p.state_a}`);

describe('mergeMechPairs', () => {
  it.each<[string, PinPair[], PinPair[], string[]]>([
    ['appends a new pair', [pair(6, 2, 'BUT1')], [pair(7, 2, 'BUT1')], ['6-2:BUT1', '7-2:BUT1']],
    ['replaces a pair in its place', [pair(6, 2, 'BUT1'), pair(7, 2, 'BUT1')], [pair(6, 2, 'BUT0')], ['6-2:BUT0', '7-2:BUT1']],
    ['matches a pair whatever the order of its pins', [pair(6, 2, 'BUT1')], [pair(2, 6, 'BUT0')], ['2-6:BUT0']],
    ['takes the last of two reports in one event', [], [pair(6, 3, 'BUT1'), pair(3, 6, 'BUT0')], ['3-6:BUT0']],
    ['keeps the old list for an empty report', [pair(6, 2, 'BUT1')], [], ['6-2:BUT1']],
  ])('%s', (_what, old, reported, expected) => {
    const before = keys(old);
    expect(keys(mergeMechPairs(old, reported))).toEqual(expected);
    expect(keys(old)).toEqual(before);
  });
});

describe('MergedList', () => {
  // Each step merges one report into the list the state holds then, or
  // replaces that list (as a clear or a static measurement does).
  type Step = PinPair[] | { replace: PinPair[] };
  it.each<[string, Step[]]>([
    ['presses and releases of two keys', [[pair(6, 2, 'BUT1')], [pair(6, 2, 'BUT0')], [pair(7, 2, 'BUT1')], [pair(2, 7, 'BUT0')]]],
    ['two reports of one pair in one event', [[pair(6, 3, 'BUT1'), pair(3, 6, 'BUT0')]]],
    ['a list replaced between reports', [[pair(6, 2, 'BUT1')], { replace: [] }, [pair(7, 2, 'BUT1')], { replace: [pair(8, 2, 'BUT1')] }, [pair(2, 8, 'BUT0'), pair(9, 2, 'BUT1')]]],
    ['a state list holding a pair twice', [{ replace: [pair(6, 2, 'BUT1'), pair(2, 6, 'BUT1')] }, [pair(6, 2, 'BUT0')]]],
    ['pins that are no small integers', [[pair(1.5, 2, 'BUT1')], [pair(2, 1.5, 'BUT0')], [pair(-1, 5000, 'BUT1')]]],
    ['an empty report', [[pair(6, 2, 'BUT1')], []]],
  ])('merges as mergeMechPairs does: %s', (_what, steps) => {
    const list = MergedList.ofPairs();
    let expected: PinPair[] = [];
    let held: PinPair[] = [];
    const taken: Array<[PinPair[], string[]]> = [];
    for (const step of steps) {
      if (Array.isArray(step)) {
        expected = mergeMechPairs(expected, step);
        list.merge(held, step);
        held = list.take() ?? held;
        taken.push([held, keys(held)]);
      } else {
        expected = step.replace;
        held = step.replace;
      }
      expect(keys(held)).toEqual(keys(expected));
    }
    // What it handed out is never changed afterwards.
    for (const [list, asTaken] of taken) expect(keys(list)).toEqual(asTaken);
  });

  it('hands out a list only when a report changed it, and leaves the lists it started from alone', () => {
    const list = MergedList.ofReadings();
    const start = [{ pin: 9, state: 'TCH1' }];
    expect(list.take()).toBeNull();
    list.merge(start, [{ pin: 9, state: 'TCH0' }]);
    list.merge(start, [{ pin: 4, state: 'TCH1' }]);
    const merged = list.take();
    expect(merged).toEqual([
      { pin: 9, state: 'TCH0' },
      { pin: 4, state: 'TCH1' },
    ]);
    expect(start).toEqual([{ pin: 9, state: 'TCH1' }]);
    expect(list.take()).toBeNull();
    list.merge(merged!, []);
    expect(list.take()).toBeNull();
  });
});

describe('mergeCapPins', () => {
  it('keeps the latest reading per pin in first-seen order', () => {
    const merged = mergeCapPins(
      [
        { pin: 9, state: 'TCH1' },
        { pin: 4, state: 'TCH0' },
      ],
      [
        { pin: 4, state: 'TCH1' },
        { pin: 11, state: 'TCH1' },
        { pin: 9, state: 'TCH0' },
      ],
    );
    expect(merged).toEqual([
      { pin: 9, state: 'TCH0' },
      { pin: 4, state: 'TCH1' },
      { pin: 11, state: 'TCH1' },
    ]);
  });
});

describe('deviceReducer', () => {
  it.each([
    [true, '__auto__'],
    [false, '__demo__'],
  ])('starts disconnected with the selector at the right entry (in the shell: %s)', (shell, selected) => {
    const state = initialDeviceState(shell);
    expect(state.connection).toEqual({ state: 'disconnected' });
    expect(state.selectedPort).toBe(selected);
  });

  const measured = (): DeviceState => {
    let state = initialDeviceState(true);
    const events: DeviceEvent[] = [
      { kind: 'static_measure', payload: { pairs: [pair(0, 1, 'SHORT')] } },
      { kind: 'button_mech', payload: { pairs: [pair(6, 2, 'BUT1')] } },
      { kind: 'button_mech', payload: { pairs: [pair(6, 2, 'BUT0')] } },
      { kind: 'button_cap', payload: { pins: [{ pin: 9, state: 'TCH1' }] } },
    ];
    for (const event of events) state = deviceReducer(state, { type: 'event', event });
    return state;
  };

  it.each<[ConnectionState, number]>([
    [{ state: 'disconnected', reason: 'read error' }, 0],
    [{ state: 'disconnected' }, 0],
    [{ state: 'connecting', port: '/dev/ttyACM0' }, 3],
  ])('on %o keeps %i of the last readings', (connection, kept) => {
    const state = deviceReducer(measured(), { type: 'connection', connection });
    expect(state.lastStatic.length + state.lastMech.length + state.lastCap.length).toBe(kept);
  });

  it('keeps one entry per pair and per pin from the key reports', () => {
    const state = measured();
    expect(keys(state.lastStatic)).toEqual(['0-1:SHORT']);
    expect(keys(state.lastMech)).toEqual(['6-2:BUT0']);
    expect(state.lastCap).toEqual([{ pin: 9, state: 'TCH1' }]);
  });

  it('empties the key reports with a new static measurement', () => {
    const state = deviceReducer(measured(), {
      type: 'event',
      event: { kind: 'static_measure', payload: { pairs: [pair(2, 3, 'SHORT')] } },
    });
    expect(keys(state.lastStatic)).toEqual(['2-3:SHORT']);
    expect(state.lastMech).toEqual([]);
    expect(state.lastCap).toEqual([]);
  });

  it.each<DeviceEvent>([{ kind: 'insert' }, { kind: 'calib_done' }, { kind: 'ack', payload: { endpoint: 'IDLE' } }])(
    'leaves the state as it is for a %o event',
    (event) => {
      const state = measured();
      expect(deviceReducer(state, { type: 'event', event })).toBe(state);
    },
  );

  it('clears exactly the three measurement lists', () => {
    const before = deviceReducer(measured(), { type: 'selectPort', port: '/dev/ttyACM0' });
    const after = deviceReducer(before, { type: 'clearResults' });
    expect(after).toEqual({ ...before, lastStatic: [], lastMech: [], lastCap: [] });
  });
});
