import { describe, expect, it } from 'vitest';
import type { ConnectionState } from '../device/types';
import { deviceLine } from './AboutDialog';

describe('the About dialog names the connected device', () => {
  it.each<[string, ConnectionState, string]>([
    [
      'a tester',
      { state: 'connected', info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: '0001A2' } },
      'Device firmware V1.2.0 on /dev/ttyACM0',
    ],
    [
      'the demo device',
      { state: 'connected', info: { port: 'DEMO', firmware: { major: 1, minor: 1, patch: 0 }, serial_number: 'DEMO0001' } },
      'Device firmware V1.1.0 on DEMO',
    ],
    ['nothing while connecting', { state: 'connecting', port: '/dev/ttyACM0' }, 'No device connected'],
    ['nothing after a loss', { state: 'disconnected', reason: 'read failed' }, 'No device connected'],
  ])('%s', (_what, connection, line) => {
    expect(deviceLine(connection)).toBe(line);
  });
});
