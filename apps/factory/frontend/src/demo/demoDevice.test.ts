import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionState, DeviceEvent } from '../device/types';
import { createDemoDevice, type DemoDevice } from './demoDevice';

let device: DemoDevice;
let events: string[];
let states: ConnectionState[];
let changes: number;

/** A compact form of an event: its kind, and for key reports the pairs or pins with their states. */
function brief(event: DeviceEvent): string {
  switch (event.kind) {
    case 'button_mech':
    case 'static_measure':
      return `${event.kind} ${event.payload.pairs.map((p) => `${p.pin_a}-${p.pin_b}:${p.state_a}`).join(',')}`.trim();
    case 'button_cap':
      return `${event.kind} ${event.payload.pins.map((p) => `${p.pin}:${p.state}`).join(',')}`;
    default:
      return event.kind;
  }
}

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

async function connected(): Promise<void> {
  const done = device.connect();
  await advance(200);
  await done;
  await advance(50);
  events.length = 0;
}

beforeEach(async () => {
  vi.useFakeTimers();
  device = createDemoDevice();
  events = [];
  states = [];
  changes = 0;
  await device.onDeviceEvent((e) => events.push(brief(e)));
  await device.onConnectionState((s) => states.push(s));
  device.onChange(() => (changes += 1));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('connecting', () => {
  it('reports connecting, then connected after 200 ms, then the calibration 50 ms later', async () => {
    const done = device.connect();
    expect(states).toEqual([{ state: 'connecting', port: 'DEMO' }]);
    await advance(199);
    expect(device.connected).toBe(false);
    await advance(1);
    const info = { port: 'DEMO', firmware: { major: 1, minor: 1, patch: 0 }, serial_number: 'DEMO0001' };
    await expect(done).resolves.toEqual(info);
    expect(states.at(-1)).toEqual({ state: 'connected', info });
    expect(changes).toBe(1);
    expect(events).toEqual([]);
    await advance(50);
    expect(events).toEqual(['calib_done']);
    await expect(device.getConnection()).resolves.toEqual(info);
  });

  it('repeats the whole sequence when connected again', async () => {
    await connected();
    states.length = 0;
    const again = device.connect();
    await advance(250);
    await again;
    expect(states.map((s) => s.state)).toEqual(['connecting', 'connected']);
    expect(events).toEqual(['calib_done']);
  });

  it('cancels delayed actions on disconnect and keeps the keypad, faults and buzzer', async () => {
    await connected();
    device.insert();
    device.setFault('extraShort', true);
    const buzz = device.buzOk();
    await advance(5);
    await buzz;
    const detect = device.detectInsert();
    await advance(5);
    await detect;
    const scan = device.mesButtonCap([1]);
    await advance(5);
    await scan;
    await device.disconnect();
    expect(states.at(-1)).toEqual({ state: 'disconnected' });
    expect([device.connected, device.inserted, device.faults, device.lastBuzz]).toEqual([
      false,
      true,
      ['extraShort'],
      'ok',
    ]);
    // Connected again before the cancelled actions were due: they must not fire now.
    const again = device.connect();
    await advance(1000);
    await again;
    expect(events).toEqual(['calib_done']);
  });
});

describe('requests', () => {
  it.each([
    ['buzOk', (d: DemoDevice) => d.buzOk(), 'ok'],
    ['buzErr', (d: DemoDevice) => d.buzErr(), 'err'],
  ] as const)('%s works without a connection', async (_what, call, buzz) => {
    const done = call(device);
    await advance(5);
    await done;
    expect(device.lastBuzz).toBe(buzz);
    // The beep belongs to the keypad under test: it goes with it.
    device.insert();
    device.remove();
    expect(device.lastBuzz).toBeNull();
  });

  it.each([
    ['ping', (d: DemoDevice) => d.ping()],
    ['setConfig', (d: DemoDevice) => d.setConfig(64, 100)],
    ['detectInsert', (d: DemoDevice) => d.detectInsert()],
    ['detectRemove', (d: DemoDevice) => d.detectRemove()],
    ['mesStatic', (d: DemoDevice) => d.mesStatic()],
    ['mesButtonMech', (d: DemoDevice) => d.mesButtonMech()],
    ['mesButtonCap', (d: DemoDevice) => d.mesButtonCap([1])],
  ] as const)('%s fails without a connection', async (_what, call) => {
    const failure = call(device).catch((e: unknown) => e);
    await advance(5);
    expect(String(await failure)).toBe('Error: demo device is not connected');
  });

  it('answers after 5 ms and refuses a second request meanwhile', async () => {
    await connected();
    let answered = false;
    const ping = device.ping().then((v) => {
      answered = true;
      return v;
    });
    await expect(device.idle()).rejects.toThrow('another request (Id) is still pending');
    await advance(4);
    expect(answered).toBe(false);
    await advance(1);
    await expect(ping).resolves.toEqual({ major: 1, minor: 1, patch: 0 });
    const next = device.idle();
    await advance(5);
    await expect(next).resolves.toBeUndefined();
  });

  it('lets a request issued just before a disconnect fail after it', async () => {
    await connected();
    const pending = device.mesStatic().catch((e: unknown) => String(e));
    await device.disconnect();
    await advance(5);
    expect(await pending).toBe('Error: demo device is not connected');
  });

  it('cannot update its firmware', async () => {
    await expect(device.updateFirmware()).rejects.toThrow('The demo device cannot be updated over USB.');
  });

  it.each([
    [false, { bundled: { major: 1, minor: 2, patch: 0 }, update_available: false, can_self_update: false }],
    [
      true,
      {
        bundled: { major: 1, minor: 2, patch: 0 },
        current: { major: 1, minor: 1, patch: 0 },
        update_available: true,
        can_self_update: false,
      },
    ],
  ])('reports its firmware at once (connected: %s)', async (isConnected, expected) => {
    if (isConnected) await connected();
    await expect(device.firmwareInfo()).resolves.toEqual(expected);
  });
});

describe('detection', () => {
  it('reports a keypad already inserted 300 ms after detectInsert', async () => {
    await connected();
    device.insert();
    await advance(100);
    expect(events).toEqual([]);
    const armed = device.detectInsert();
    await advance(5);
    await armed;
    await advance(299);
    expect(events).toEqual([]);
    await advance(1);
    expect(events).toEqual(['insert']);
  });

  it('reports an insertion 100 ms after the panel’s insert while armed, once', async () => {
    await connected();
    const armed = device.detectInsert();
    await advance(5);
    await armed;
    await advance(1000);
    expect(events).toEqual([]);
    device.insert();
    await advance(99);
    expect(events).toEqual([]);
    await advance(1);
    expect(events).toEqual(['insert']);
    device.remove();
    device.insert();
    await advance(200);
    expect(events).toEqual(['insert']);
  });

  it('reports a removal the same ways', async () => {
    await connected();
    const armed = device.detectRemove();
    await advance(305);
    await armed;
    expect(events).toEqual(['remove']);
    device.insert();
    const again = device.detectRemove();
    await advance(5);
    await again;
    await advance(500);
    expect(events).toEqual(['remove']);
    device.remove();
    await advance(100);
    expect(events).toEqual(['remove', 'remove']);
  });

  it('stops detecting on idle', async () => {
    await connected();
    const armed = device.detectInsert();
    await advance(5);
    await armed;
    const idle = device.idle();
    await advance(5);
    await idle;
    device.insert();
    await advance(500);
    expect(events).toEqual([]);
  });
});

describe('measurements', () => {
  it('reports the static pairs 120 ms after the request, as they are then', async () => {
    await connected();
    device.insert();
    const first = device.mesStatic();
    await advance(5);
    await first;
    await advance(119);
    expect(events).toEqual([]);
    await advance(1);
    expect(events).toEqual(['static_measure 0-1:LED_A,22-23:LED_A,20-21:SHORT']);

    const second = device.mesStatic();
    await advance(5);
    await second;
    device.remove();
    await advance(120);
    expect(events.at(-1)).toBe('static_measure');
  });

  it('calibrates 300 ms after a touch scan starts', async () => {
    await connected();
    const scan = device.mesButtonCap([1, 2]);
    await advance(5);
    await scan;
    expect(device.isStreaming).toBe('cap');
    await advance(299);
    expect(events).toEqual([]);
    await advance(1);
    expect(events).toEqual(['calib_done']);
  });
});

describe('keys', () => {
  async function scanning(): Promise<void> {
    await connected();
    device.insert();
    const scan = device.mesButtonMech();
    await advance(5);
    await scan;
    events.length = 0;
  }

  it('taps key "5" as a press of 7-3 and its release 150 ms later', async () => {
    await scanning();
    device.tapKey(4);
    expect(events).toEqual(['button_mech 7-3:BUT1']);
    expect(device.pressed).toEqual([4]);
    await advance(149);
    expect(events).toHaveLength(1);
    await advance(1);
    expect(events).toEqual(['button_mech 7-3:BUT1', 'button_mech 7-3:BUT0']);
    expect(device.pressed).toEqual([]);
  });

  it('marks a key pressed without a report while not scanning', async () => {
    await connected();
    device.insert();
    device.setKey(0, true);
    expect(device.pressed).toEqual([0]);
    expect(events).toEqual([]);
  });

  it.each([
    ['no keypad is inserted', (d: DemoDevice) => d.remove(), 0],
    ['the key does not exist', () => {}, 12],
  ])('ignores a key while %s', async (_what, prepare, index) => {
    await scanning();
    prepare(device);
    device.setKey(index, true);
    expect(device.pressed).toEqual([]);
    expect(events).toEqual([]);
  });

  it('presses an unknown key on pins 9-10 without touching the pressed keys', async () => {
    await scanning();
    device.tapUnknownKey();
    await advance(150);
    expect(events).toEqual(['button_mech 9-10:BUT1', 'button_mech 9-10:BUT0']);
    expect(device.pressed).toEqual([]);
  });

  it('empties the pressed keys with a new keypad', async () => {
    await scanning();
    device.setKey(1, true);
    device.setDut({ static: [], keys: [{ label: 'T', contact: { kind: 'touch', pin: 5 } }] });
    expect(device.pressed).toEqual([]);
    expect(device.dut.keys).toHaveLength(1);
  });

  it('tells the panel about every change it shows', async () => {
    await connected();
    const before = changes;
    device.insert();
    device.setFault('stuckKey', true);
    device.setKey(0, true);
    device.setKey(0, false);
    device.remove();
    expect(changes - before).toBe(5);
  });
});
