// Port records and a tester connection as the native side reports them, for tests.

import type { ConnectionInfo, PortInfo } from './types';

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
