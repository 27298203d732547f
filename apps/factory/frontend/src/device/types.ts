// The records of the native side as the page receives them: command results
// and event payloads. Keys are the native side's snake_case keys.

export const PIN_COUNT = 25;

/** The state byte of one tester pin, carried by its name. */
export type PinState =
  | 'NOT_CONNECTED'
  | 'LED_A'
  | 'LED_C'
  | 'LED_AC'
  | 'SHORT'
  | 'COM'
  | 'BUT0'
  | 'BUT1'
  | 'TCH0'
  | 'TCH1';

/** One measured pin pair; pins are 0..24 (DB25 pins 1..25). */
export interface PinPair {
  pin_a: number;
  state_a: string;
  pin_b: number;
  state_b: string;
  vdrop_ab: number;
  vdrop_ba: number;
}

/** One capacitive pin report. */
export interface PinReading {
  pin: number;
  state: string;
}

/** A decoded tester event ("device-event"), tagged by `kind`. */
export type DeviceEvent =
  | { kind: 'insert' }
  | { kind: 'remove' }
  | { kind: 'calib_done' }
  | { kind: 'static_measure'; payload: { pairs: PinPair[] } }
  | { kind: 'button_mech'; payload: { pairs: PinPair[] } }
  | { kind: 'button_cap'; payload: { pins: PinReading[] } }
  | { kind: 'ack'; payload: { endpoint: string } }
  | { kind: 'unknown'; payload: { endpoint: number; data: number[] } };

export type DeviceEventKind = DeviceEvent['kind'];

export interface FirmwareVersion {
  major: number;
  minor: number;
  patch: number;
}

/** One serial port as `list_ports` lists it. */
export interface PortInfo {
  path: string;
  vid: number | null;
  pid: number | null;
  serial_number: string | null;
  manufacturer: string | null;
  product: string | null;
  interface: number | null;
  is_vx40b: boolean;
}

/** The open connection: the port, the tester's firmware and its USB serial number. */
export interface ConnectionInfo {
  port: string;
  firmware: FirmwareVersion;
  serial_number: string | null;
}

/** The payload of "connection-state", tagged by `state`. */
export type ConnectionState =
  | { state: 'disconnected'; reason?: string }
  | { state: 'connecting'; port?: string }
  | { state: 'connected'; info: ConnectionInfo };

/** The result of `firmware_info`. */
export interface FirmwareInfo {
  bundled: FirmwareVersion;
  /** Absent while no tester is connected. */
  current?: FirmwareVersion;
  update_available: boolean;
  can_self_update: boolean;
}

/** The payload of "fw-update". */
export interface FwUpdateProgress {
  phase: 'entering' | 'flashing' | 'verifying' | 'done' | 'error';
  /** A fraction 0..1, only while flashing. */
  progress?: number;
  message?: string;
}

/** The payload of "device-error". */
export interface DeviceErrorRecord {
  message: string;
}

/** The result of `read_file_base64`. */
export interface Base64File {
  data_url: string;
  mime: string;
  size: number;
}
