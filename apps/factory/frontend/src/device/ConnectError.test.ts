import { describe, expect, it } from 'vitest';
import { ConnectError, failureText, toConnectError } from './ConnectError';

describe('toConnectError', () => {
  it('keeps a ConnectError as it is', () => {
    const error = new ConnectError('no VX40B device found (x)', 'not_found', false);
    expect(toConnectError(error)).toBe(error);
  });

  it.each<[string, unknown, { message: string; kind: string; can_fix: boolean; path?: string }]>([
    [
      'the native record of a refused port',
      {
        can_fix: true,
        kind: 'permission',
        message: 'permission denied opening /dev/ttyACM0 (Linux: …)',
        path: '/dev/ttyACM0',
      },
      { message: 'permission denied opening /dev/ttyACM0 (Linux: …)', kind: 'permission', can_fix: true, path: '/dev/ttyACM0' },
    ],
    [
      'a record without path and can_fix',
      { message: 'no VX40B device found (no serial port with USB id 1fc9:82a3)', kind: 'not_found' },
      { message: 'no VX40B device found (no serial port with USB id 1fc9:82a3)', kind: 'not_found', can_fix: false },
    ],
    ['a plain text', 'command connect not found', { message: 'command connect not found', kind: 'other', can_fix: false }],
    [
      'a page failure',
      new Error('not running inside the VX40B Factory window'),
      { message: 'Error: not running inside the VX40B Factory window', kind: 'other', can_fix: false },
    ],
    [
      'a record whose kind is not a text',
      { message: 'odd', kind: 3 },
      { message: 'odd', kind: 'other', can_fix: false },
    ],
    ['nothing at all', undefined, { message: 'undefined', kind: 'other', can_fix: false }],
  ])('turns %s into a ConnectError', (_what, value, expected) => {
    const error = toConnectError(value);
    expect(error).toBeInstanceOf(ConnectError);
    expect({ message: error.message, kind: error.kind, can_fix: error.can_fix, ...(error.path ? { path: error.path } : {}) }).toEqual(
      expected,
    );
    if (expected.path === undefined) expect('path' in error).toBe(false);
  });
});

describe('failureText', () => {
  it.each<[string, unknown, string]>([
    ['a native error text as it came', 'no acknowledge for CFG within timeout (device busy? send IDLE)', 'no acknowledge for CFG within timeout (device busy? send IDLE)'],
    ['a ConnectError by its message alone', new ConnectError('no VX40B device found (x)', 'not_found', false), 'no VX40B device found (x)'],
    ['a page failure with its prefix', new Error('demo device is not connected'), 'Error: demo device is not connected'],
  ])('gives %s', (_what, error, text) => {
    expect(failureText(error)).toBe(text);
  });
});
