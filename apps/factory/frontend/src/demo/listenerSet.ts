import type { Unsubscribe } from '../device/DeviceBackend';

export interface ListenerSet<T> {
  add(listener: (value: T) => void): Unsubscribe;
  /** Calls the listeners over a copy of the set, so a listener may remove itself meanwhile. */
  emit(value: T): void;
  readonly size: number;
}

export function createListenerSet<T>(): ListenerSet<T> {
  const listeners = new Set<(value: T) => void>();
  return {
    add(listener) {
      // A wrapper per registration: the same function added twice is called twice.
      const entry = (value: T) => listener(value);
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
    emit(value) {
      for (const listener of [...listeners]) listener(value);
    },
    get size() {
      return listeners.size;
    },
  };
}
