// A stand-in for the native shell in the page's tests: it installs a bridge
// object shaped like the real one, records every call, answers commands from
// per-test handlers and lets the test deliver events.

import type { EventHandler, ShellBridge } from './shell';

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
}

/** Answers one command: return the result, or throw / return a rejected promise to fail. */
export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShellOptions {
  version?: string;
  commands?: Record<string, CommandHandler>;
}

export interface FakeShell {
  readonly bridge: ShellBridge;
  /** Every invoke, in call order. */
  readonly calls: RecordedCall[];
  /** The calls of one command, in call order. */
  callsOf(name: string): RecordedCall[];
  /** Sets (or replaces) the answer of a command. */
  answer(name: string, handler: CommandHandler): void;
  /** Makes a command reject with exactly this value. */
  fail(name: string, error: unknown): void;
  /** Delivers an event to its handlers, in the order they registered. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Removes the bridge again, so the page is back in a plain browser. */
  uninstall(): void;
}

export function installFakeShell(options: FakeShellOptions = {}): FakeShell {
  const handlers = new Map<string, CommandHandler>(Object.entries(options.commands ?? {}));
  const listeners = new Map<string, Set<EventHandler<unknown>>>();
  const calls: RecordedCall[] = [];

  const bridge: ShellBridge = Object.freeze({
    inShell: true as const,
    version: options.version ?? '0.1.7',
    invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push({ name, args });
      const handler = handlers.get(name);
      if (handler === undefined) return Promise.reject(`command ${name} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event: string, handler: EventHandler<unknown>): Promise<() => void> {
      // A wrapper per registration, so one handler registered twice is two listeners.
      const entry: EventHandler<unknown> = (e) => handler(e);
      let set = listeners.get(event);
      if (set === undefined) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(entry);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(entry);
      });
    },
  });

  Object.defineProperty(globalThis, '__VX40B_SHELL__', { value: bridge, configurable: true, writable: false });

  return {
    bridge,
    calls,
    callsOf: (name) => calls.filter((c) => c.name === name),
    answer: (name, handler) => {
      handlers.set(name, handler);
    },
    fail: (name, error) => {
      handlers.set(name, () => Promise.reject(error));
    },
    emit: (event, payload) => {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    uninstall: () => {
      if (globalThis.__VX40B_SHELL__ === bridge) Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
    },
  };
}
