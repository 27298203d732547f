// Port records, a tester connection and its events as the native side reports them, for tests.

import type { ConnectionInfo, DeviceEvent, DeviceEventKind, PortInfo } from './types';

/** A port with nothing known about it but `path`, unless `more` says otherwise. */
export const portInfo = (path: string, more: Partial<PortInfo> = {}): PortInfo => ({
  path,
  vid: null,
  pid: null,
  serial_number: null,
  manufacturer: null,
  product: null,
  interface: null,
  is_vx40b: false,
  ...more,
});

/** A tester on its USB port, as udev describes it. */
export const TESTER_PORT: PortInfo = portInfo('/dev/ttyACM0', {
  vid: 8137,
  pid: 33443,
  serial_number: '0001A2',
  manufacturer: 'NXP',
  product: 'VX40B',
  interface: 0,
  is_vx40b: true,
});

/** The connection to that tester, on firmware 1.2.0. */
export const TESTER_INFO: ConnectionInfo = {
  port: '/dev/ttyACM0',
  firmware: { major: 1, minor: 2, patch: 0 },
  serial_number: '0001A2',
};

/** One event of each kind, so that a new kind must be added here. */
const ONE_EVENT_OF_EACH_KIND: { [K in DeviceEventKind]: Extract<DeviceEvent, { kind: K }> } = {
  insert: { kind: 'insert' },
  remove: { kind: 'remove' },
  calib_done: { kind: 'calib_done' },
  static_measure: { kind: 'static_measure', payload: { pairs: [] } },
  button_mech: { kind: 'button_mech', payload: { pairs: [{ pin_a: 3, state_a: 'BUT1', pin_b: 7, state_b: 'BUT1', vdrop_ab: 0, vdrop_ba: 0 }] } },
  button_cap: { kind: 'button_cap', payload: { pins: [{ pin: 9, state: 'TCH1' }] } },
  ack: { kind: 'ack', payload: { endpoint: 'IDLE' } },
  unknown: { kind: 'unknown', payload: { endpoint: 0x7e, data: [1, 2] } },
};

/** Every kind of device event the native side sends, one of each. */
export const EVERY_DEVICE_EVENT: DeviceEvent[] = Object.values(ONE_EVENT_OF_EACH_KIND);
