export { createMachineStore } from './createMachineStore';
export type { Executor, Listener, Machine, MachineStore, Send, Transition } from './createMachineStore';
export { CALIB_TIMEOUT_MS } from './machineEffect';
export type { IpcCall, IpcEffect, MachineEffect, NotifySeverity } from './machineEffect';
export { MAX_TIMER_DELAY_MS, cancelAllTimers, cancelTimer, runEffect, timerDelay } from './runEffect';
export type { DeviceCalls, EffectHost, TimerHandle, TimerMap } from './runEffect';
