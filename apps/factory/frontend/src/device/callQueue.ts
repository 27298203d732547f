// Device requests run strictly one at a time in call order: the tester refuses
// a second request while one is pending.

import { SERIALIZED_CALLS, type DeviceBackend } from './DeviceBackend';

export interface CallQueue {
  /** Runs `call` once every call enqueued before it has settled; settles as `call` does. */
  enqueue<T>(call: () => Promise<T>): Promise<T>;
}

export function createCallQueue(): CallQueue {
  let tail: Promise<unknown> = Promise.resolve();
  return {
    enqueue<T>(call: () => Promise<T>): Promise<T> {
      const result = tail.then(call);
      // A failed call must not stop the ones behind it; its caller sees the failure.
      tail = result.catch(() => undefined);
      return result;
    },
  };
}

/** A view of `backend` whose tester requests go through one queue of its own. */
export function serializeDeviceCalls(backend: DeviceBackend): DeviceBackend {
  const queue = createCallQueue();
  const view: DeviceBackend = {
    listPorts: () => backend.listPorts(),
    connect: (port) => backend.connect(port),
    disconnect: () => backend.disconnect(),
    getConnection: () => backend.getConnection(),
    firmwareInfo: () => backend.firmwareInfo(),
    onDeviceEvent: (handler) => backend.onDeviceEvent(handler),
    onConnectionState: (handler) => backend.onConnectionState(handler),
    onDeviceError: (handler) => backend.onDeviceError(handler),
    onFwUpdate: (handler) => backend.onFwUpdate(handler),
    // Replaced by their queued forms below.
    ping: () => backend.ping(),
    setConfig: (sensitivity, buzzer) => backend.setConfig(sensitivity, buzzer),
    detectInsert: () => backend.detectInsert(),
    detectRemove: () => backend.detectRemove(),
    mesStatic: () => backend.mesStatic(),
    mesButtonMech: () => backend.mesButtonMech(),
    mesButtonCap: (pins) => backend.mesButtonCap(pins),
    buzErr: () => backend.buzErr(),
    buzOk: () => backend.buzOk(),
    idle: () => backend.idle(),
    updateFirmware: () => backend.updateFirmware(),
  };
  const queued = view as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
  for (const name of SERIALIZED_CALLS) {
    const direct = queued[name]!;
    queued[name] = (...args) => queue.enqueue(() => direct(...args));
  }
  return view;
}

export { SERIALIZED_CALLS };
