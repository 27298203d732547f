// The device interface that the screens and the state machines drive. Two
// implementations exist: the native commands (nativeBackend) and the demo
// device; both run their requests one at a time through serializeDeviceCalls.

import type {
  ConnectionInfo,
  ConnectionState,
  DeviceErrorRecord,
  DeviceEvent,
  FirmwareInfo,
  FirmwareVersion,
  FwUpdateProgress,
  PortInfo,
} from './types';

/** Removes a handler registered by one of the `on…` subscriptions. */
export type Unsubscribe = () => void;

export type Handler<T> = (value: T) => void;

export interface DeviceBackend {
  listPorts(): Promise<PortInfo[]>;
  /** Without a port the tester is detected automatically; fails with a ConnectError. */
  connect(port?: string): Promise<ConnectionInfo>;
  disconnect(): Promise<void>;
  getConnection(): Promise<ConnectionInfo | null>;
  ping(): Promise<FirmwareVersion>;
  setConfig(sensitivity: number, buzzer: number): Promise<void>;
  detectInsert(): Promise<void>;
  detectRemove(): Promise<void>;
  mesStatic(): Promise<void>;
  mesButtonMech(): Promise<void>;
  mesButtonCap(pins: number[]): Promise<void>;
  buzErr(): Promise<void>;
  buzOk(): Promise<void>;
  idle(): Promise<void>;
  firmwareInfo(): Promise<FirmwareInfo>;
  updateFirmware(): Promise<FirmwareVersion>;
  onDeviceEvent(handler: Handler<DeviceEvent>): Promise<Unsubscribe>;
  onConnectionState(handler: Handler<ConnectionState>): Promise<Unsubscribe>;
  onDeviceError(handler: Handler<DeviceErrorRecord>): Promise<Unsubscribe>;
  onFwUpdate(handler: Handler<FwUpdateProgress>): Promise<Unsubscribe>;
}

/** The tester requests: the tester accepts one pending request at a time, so these are queued. */
export const SERIALIZED_CALLS = [
  'ping',
  'setConfig',
  'detectInsert',
  'detectRemove',
  'mesStatic',
  'mesButtonMech',
  'mesButtonCap',
  'buzErr',
  'buzOk',
  'idle',
  'updateFirmware',
] as const satisfies readonly (keyof DeviceBackend)[];

export type SerializedCall = (typeof SERIALIZED_CALLS)[number];
