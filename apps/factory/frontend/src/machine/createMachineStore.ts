// Runs a pure state machine one event at a time. Events sent while an event
// is being handled (from a listener or from the executor) wait in the queue,
// so every listener sees a state before that event's effects run, and effects
// never nest inside each other.

export interface Transition<S, F> {
  state: S;
  effects: readonly F[];
}

export type Machine<S, E, F> = (state: S, event: E) => Transition<S, F>;

export type Send<E> = (event: E) => void;

/** Runs one effect; may feed events back through `send`. */
export type Executor<E, F> = (effect: F, send: Send<E>) => void;

export type Listener<S> = (state: S) => void;

export interface MachineStore<S, E> {
  send: Send<E>;
  getState: () => S;
  subscribe: (listener: Listener<S>) => () => void;
}

export function createMachineStore<S, E, F>(
  machine: Machine<S, E, F>,
  initial: S,
  executor: Executor<E, F>,
): MachineStore<S, E> {
  let state = initial;
  // Replaced, never changed, on each subscription: an event's listeners are
  // those there were when it was handled, without a copy per event (device
  // events come by the thousand).
  let listeners: readonly Listener<S>[] = [];
  // A queue with a moving head, so a burst of events costs no re-indexing.
  let queue: E[] = [];
  let head = 0;
  let draining = false;

  const send = (event: E): void => {
    queue.push(event);
    if (draining) return;
    draining = true;
    try {
      while (head < queue.length) {
        const next = queue[head] as E;
        head += 1;
        const result = machine(state, next);
        state = result.state;
        for (const listener of listeners) listener(state);
        for (const effect of result.effects) executor(effect, send);
      }
      queue = [];
      head = 0;
    } finally {
      // On a throw the events still queued stay for the next send.
      draining = false;
      if (head > 0) {
        queue = queue.slice(head);
        head = 0;
      }
    }
  };

  return {
    send,
    getState: () => state,
    subscribe: (listener) => {
      // As in a set: a listener added twice is called once.
      if (!listeners.includes(listener)) listeners = [...listeners, listener];
      return () => {
        listeners = listeners.filter((kept) => kept !== listener);
      };
    },
  };
}
