import { describe, expect, it } from 'vitest';
import { createMachineStore, type Machine } from './createMachineStore';

// A machine that counts events and, for each event, returns the effects the
// event names, so the tests can script what the executor does.
interface Ev {
  name: string;
  effects?: string[];
  throws?: boolean;
}
interface St {
  count: number;
  seen: string[];
}

const machine: Machine<St, Ev, string> = (state, event) => {
  if (event.throws) throw new Error(`machine refused ${event.name}`);
  return { state: { count: state.count + 1, seen: [...state.seen, event.name] }, effects: event.effects ?? [] };
};

const initial: St = { count: 0, seen: [] };

function harness(onEffect: (effect: string, send: (e: Ev) => void) => void = () => {}) {
  const log: string[] = [];
  const store = createMachineStore<St, Ev, string>(machine, initial, (effect, send) => {
    log.push(`effect ${effect}`);
    onEffect(effect, send);
  });
  store.subscribe((state) => log.push(`state ${state.seen.join(',')}`));
  return { store, log };
}

describe('createMachineStore', () => {
  it('starts from the initial state and publishes each new state before running its effects', () => {
    const { store, log } = harness();
    expect(store.getState()).toBe(initial);
    store.send({ name: 'a', effects: ['a1', 'a2'] });
    expect(log).toEqual(['state a', 'effect a1', 'effect a2']);
    expect(store.getState().count).toBe(1);
  });

  it('calls listeners also when the machine returns the same state', () => {
    const same: Machine<St, Ev, string> = (state) => ({ state, effects: [] });
    const store = createMachineStore(same, initial, () => {});
    const states: St[] = [];
    store.subscribe((s) => states.push(s));
    store.send({ name: 'x' });
    expect(states).toEqual([initial]);
  });

  it('handles an event sent by the executor after every effect of the current event', () => {
    const { store, log } = harness((effect, send) => {
      if (effect === 'a1') send({ name: 'b', effects: ['b1'] });
    });
    store.send({ name: 'a', effects: ['a1', 'a2'] });
    expect(log).toEqual(['state a', 'effect a1', 'effect a2', 'state a,b', 'effect b1']);
  });

  it('handles an event sent by a listener after the current effects, in first-in first-out order', () => {
    const { store, log } = harness();
    let sent = false;
    store.subscribe(() => {
      if (sent) return;
      sent = true;
      store.send({ name: 'b' });
      store.send({ name: 'c', effects: ['c1'] });
    });
    store.send({ name: 'a', effects: ['a1'] });
    expect(log).toEqual(['state a', 'effect a1', 'state a,b', 'state a,b,c', 'effect c1']);
  });

  it('stops calling a listener once it is removed', () => {
    const store = createMachineStore(machine, initial, () => {});
    const counts: number[] = [];
    const remove = store.subscribe((s) => counts.push(s.count));
    store.send({ name: 'a' });
    remove();
    store.send({ name: 'b' });
    expect(counts).toEqual([1]);
    expect(store.getState().count).toBe(2);
  });

  it('passes a throwing machine to the caller and stays usable, keeping queued events', () => {
    const { store, log } = harness((effect, send) => {
      if (effect === 'a1') {
        send({ name: 'bad', throws: true });
        send({ name: 'c' });
      }
    });
    expect(() => store.send({ name: 'a', effects: ['a1', 'a2'] })).toThrow('machine refused bad');
    expect(store.getState().seen).toEqual(['a']);
    // "c" waited behind the failing event and goes before the new one.
    store.send({ name: 'd' });
    expect(store.getState().seen).toEqual(['a', 'c', 'd']);
    expect(log).toEqual(['state a', 'effect a1', 'effect a2', 'state a,c', 'state a,c,d']);
  });

  it.each(['executor', 'listener'])('passes a throw of the %s to the caller and handles the next send normally', (where) => {
    let armed = true;
    const { store } = harness(() => {
      if (where === 'executor' && armed) {
        armed = false;
        throw new Error('boom');
      }
    });
    store.subscribe(() => {
      if (where === 'listener' && armed) {
        armed = false;
        throw new Error('boom');
      }
    });
    expect(() => store.send({ name: 'a', effects: ['a1'] })).toThrow('boom');
    const effects: string[] = [];
    store.subscribe((s) => effects.push(s.seen.join(',')));
    store.send({ name: 'b', effects: ['b1'] });
    expect(store.getState().seen).toEqual(['a', 'b']);
    expect(effects).toEqual(['a,b']);
  });

  // A nested implementation would overflow the stack long before this.
  it('keeps a long chain of fed-back events in order without nesting', () => {
    const order: number[] = [];
    type N = { n: number };
    const counter: Machine<number, N, number> = (_state, event) => ({
      state: event.n,
      effects: event.n < 100_000 ? [event.n + 1] : [],
    });
    const store = createMachineStore<number, N, number>(counter, 0, (next, send) => send({ n: next }));
    store.subscribe((s) => order.push(s));
    store.send({ n: 1 });
    expect(order.length).toBe(100_000);
    expect(order.every((v, i) => v === i + 1)).toBe(true);
  });
});
