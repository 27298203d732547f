// The executor of the effects both machines share: device calls, timers and
// notifications. Other effect types belong to the machine's own executor.

import { errorText } from '../shell/shell';
import type { IpcCall, MachineEffect, NotifySeverity } from './machineEffect';

/** The device calls runEffect makes; every device backend offers them. */
export interface DeviceCalls {
  idle(): Promise<unknown>;
  setConfig(sensitivity: number, buzzer: number): Promise<unknown>;
  detectInsert(): Promise<unknown>;
  detectRemove(): Promise<unknown>;
  mesStatic(): Promise<unknown>;
  mesButtonMech(): Promise<unknown>;
  mesButtonCap(pins: number[]): Promise<unknown>;
  buzOk(): Promise<unknown>;
  buzErr(): Promise<unknown>;
}

export type TimerHandle = ReturnType<typeof setTimeout>;

/** Pending one-shot timers of one owner, by id. */
export type TimerMap = Map<string, TimerHandle>;

export interface EffectHost {
  /** The backend to use at this moment. */
  backend: () => DeviceCalls;
  /** The project's test settings at this moment. */
  config: () => { sensitivity: number; buzzer: number };
  timers: TimerMap;
  onTimer: (id: string) => void;
  onIpcError: (call: IpcCall, message: string) => void;
  notify: (message: string, severity: NotifySeverity) => void;
}

/**
 * The longest delay a browser timer holds. A longer one overflows and fires at
 * once, which would fail every keypad with a time-out.
 */
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

export function timerDelay(ms: number): number {
  if (Number.isNaN(ms)) return 0;
  return Math.min(Math.max(ms, 0), MAX_TIMER_DELAY_MS);
}

function startCall(effect: Extract<MachineEffect, { type: 'ipc' }>, host: EffectHost): Promise<unknown> {
  const backend = host.backend();
  switch (effect.call) {
    case 'idle':
      return backend.idle();
    case 'set_config': {
      const { sensitivity, buzzer } = host.config();
      return backend.setConfig(sensitivity, buzzer);
    }
    case 'detect_insert':
      return backend.detectInsert();
    case 'detect_remove':
      return backend.detectRemove();
    case 'mes_static':
      return backend.mesStatic();
    case 'mes_button_mech':
      return backend.mesButtonMech();
    case 'mes_button_cap':
      return backend.mesButtonCap(effect.pins);
    case 'buz_ok':
      return backend.buzOk();
    case 'buz_err':
      return backend.buzErr();
  }
}

export function cancelTimer(timers: TimerMap, id: string): void {
  const pending = timers.get(id);
  if (pending === undefined) return;
  clearTimeout(pending);
  timers.delete(id);
}

/** Cancels every pending timer of an owner, when the owner goes away. */
export function cancelAllTimers(timers: TimerMap): void {
  for (const pending of timers.values()) clearTimeout(pending);
  timers.clear();
}

export function runEffect(effect: MachineEffect, host: EffectHost): void {
  switch (effect.type) {
    case 'ipc': {
      let call: Promise<unknown>;
      try {
        call = startCall(effect, host);
      } catch (error) {
        call = Promise.reject(error);
      }
      // Not awaited: the backend keeps its calls in order, and later events
      // must be handled while this one is pending.
      call.then(undefined, (error: unknown) => host.onIpcError(effect.call, errorText(error)));
      return;
    }
    case 'timer': {
      const { id } = effect;
      cancelTimer(host.timers, id);
      const handle = setTimeout(() => {
        if (host.timers.get(id) === handle) host.timers.delete(id);
        host.onTimer(id);
      }, timerDelay(effect.ms));
      host.timers.set(id, handle);
      return;
    }
    case 'cancelTimer':
      cancelTimer(host.timers, effect.id);
      return;
    case 'notify':
      host.notify(effect.message, effect.severity);
      return;
    default:
      return;
  }
}
