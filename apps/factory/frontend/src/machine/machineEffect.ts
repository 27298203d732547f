// The effects that the page's state machines return as data. A machine never
// performs them; its store's executor does (runEffect for the shared kinds).

import type { PinPair } from '../device/types';
import type { Contact } from '../project/types';

/** Device calls a machine may ask for, by their native command names. */
export type IpcCall =
  | 'idle'
  | 'set_config'
  | 'detect_insert'
  | 'detect_remove'
  | 'mes_static'
  | 'mes_button_mech'
  | 'mes_button_cap'
  | 'buz_ok'
  | 'buz_err';

export type NotifySeverity = 'info' | 'success' | 'warning' | 'error';

export type IpcEffect =
  | { type: 'ipc'; call: Exclude<IpcCall, 'mes_button_cap'> }
  | { type: 'ipc'; call: 'mes_button_cap'; pins: number[] };

export type MachineEffect =
  | IpcEffect
  | { type: 'timer'; id: string; ms: number }
  | { type: 'cancelTimer'; id: string }
  | { type: 'notify'; message: string; severity: NotifySeverity }
  | { type: 'appendCsv'; text: string }
  | { type: 'setStatic'; pairs: PinPair[] }
  | { type: 'assign'; markerId: string; contact: Contact }
  | { type: 'unassign'; markerId: string };

/** The tester's capacitive calibration is given this long before a scan goes on without it. */
export const CALIB_TIMEOUT_MS = 5000;
