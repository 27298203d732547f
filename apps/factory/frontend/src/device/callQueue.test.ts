import { describe, expect, it } from 'vitest';
import { SERIALIZED_CALLS, type DeviceBackend } from './DeviceBackend';
import { createCallQueue, serializeDeviceCalls } from './callQueue';

/** A promise with its settle functions, to hold a call open as long as a test wants. */
function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise<void>((done) => setTimeout(done, 0));

describe('createCallQueue', () => {
  it('starts each call only after every earlier one has settled, in call order', async () => {
    const queue = createCallQueue();
    const log: string[] = [];
    const first = deferred<string>();
    const second = deferred<string>();
    const a = queue.enqueue(() => {
      log.push('start a');
      return first.promise;
    });
    const b = queue.enqueue(() => {
      log.push('start b');
      return second.promise;
    });
    const c = queue.enqueue(async () => {
      log.push('start c');
      return 'c';
    });
    await settle();
    expect(log).toEqual(['start a']);
    first.resolve('a');
    await settle();
    expect(log).toEqual(['start a', 'start b']);
    second.resolve('b');
    expect(await Promise.all([a, b, c])).toEqual(['a', 'b', 'c']);
    expect(log).toEqual(['start a', 'start b', 'start c']);
  });

  it.each([
    ['rejects', () => Promise.reject(new Error('no acknowledge'))],
    [
      'throws before returning a promise',
      () => {
        throw new Error('no acknowledge');
      },
    ],
  ])('hands a failure to its caller and goes on when a call %s', async (_how, failing) => {
    const queue = createCallQueue();
    const failed = queue.enqueue(failing);
    const next = queue.enqueue(async () => 'next');
    await expect(failed).rejects.toThrow('no acknowledge');
    await expect(next).resolves.toBe('next');
  });
});

/** A backend whose every operation records its name and arguments and waits for the test. */
function recordingBackend() {
  const started: string[] = [];
  const holds = new Map<string, ReturnType<typeof deferred<unknown>>>();
  const operation =
    (name: string) =>
    (...args: unknown[]) => {
      started.push(args.length > 0 ? `${name}(${args.join(',')})` : name);
      const hold = deferred<unknown>();
      holds.set(name, hold);
      return hold.promise;
    };
  const names = [
    'listPorts',
    'connect',
    'disconnect',
    'getConnection',
    'firmwareInfo',
    'onDeviceEvent',
    'onConnectionState',
    'onDeviceError',
    'onFwUpdate',
    ...SERIALIZED_CALLS,
  ];
  const backend = Object.fromEntries(names.map((n) => [n, operation(n)])) as unknown as DeviceBackend;
  return { backend, started, release: (name: string, value?: unknown) => holds.get(name)!.resolve(value), holds };
}

describe('serializeDeviceCalls', () => {
  it('makes every tester request wait behind a running firmware update', async () => {
    const { backend, started, release } = recordingBackend();
    const view = serializeDeviceCalls(backend);
    void view.updateFirmware();
    void view.mesStatic();
    void view.setConfig(64, 100);
    void view.mesButtonCap([3, 4]);
    await settle();
    expect(started).toEqual(['updateFirmware']);
    release('updateFirmware', { major: 1, minor: 2, patch: 0 });
    await settle();
    expect(started).toEqual(['updateFirmware', 'mesStatic']);
    release('mesStatic');
    await settle();
    release('setConfig');
    await settle();
    expect(started).toEqual(['updateFirmware', 'mesStatic', 'setConfig(64,100)', 'mesButtonCap(3,4)']);
  });

  it.each(SERIALIZED_CALLS.filter((name) => name !== 'updateFirmware'))('queues %s', async (name) => {
    const { backend, started, release } = recordingBackend();
    const view = serializeDeviceCalls(backend);
    void view.updateFirmware();
    void (view[name] as (...args: unknown[]) => Promise<unknown>)();
    await settle();
    expect(started).toEqual(['updateFirmware']);
    release('updateFirmware');
    await settle();
    expect(started.map((s) => s.replace(/\(.*/, ''))).toEqual(['updateFirmware', name]);
  });

  it.each([
    ['listPorts', (v: DeviceBackend) => v.listPorts()],
    ['connect', (v: DeviceBackend) => v.connect('/dev/ttyACM0')],
    ['disconnect', (v: DeviceBackend) => v.disconnect()],
    ['getConnection', (v: DeviceBackend) => v.getConnection()],
    ['firmwareInfo', (v: DeviceBackend) => v.firmwareInfo()],
    ['onDeviceEvent', (v: DeviceBackend) => v.onDeviceEvent(() => {})],
    ['onConnectionState', (v: DeviceBackend) => v.onConnectionState(() => {})],
    ['onDeviceError', (v: DeviceBackend) => v.onDeviceError(() => {})],
    ['onFwUpdate', (v: DeviceBackend) => v.onFwUpdate(() => {})],
  ])('runs %s at once, past a pending request', async (name, call) => {
    const { backend, started } = recordingBackend();
    const view = serializeDeviceCalls(backend);
    void view.updateFirmware();
    void call(view);
    await settle();
    expect(started.map((s) => s.replace(/\(.*/, '')).sort()).toEqual([name, 'updateFirmware'].sort());
  });

  it('does not let a failed request hold back the next one', async () => {
    const { backend, started, holds } = recordingBackend();
    const view = serializeDeviceCalls(backend);
    const failed = view.setConfig(200, 100);
    const next = view.detectInsert();
    await settle();
    holds.get('setConfig')!.reject('sensitivity must be 0..128');
    await expect(failed).rejects.toBe('sensitivity must be 0..128');
    await settle();
    expect(started).toEqual(['setConfig(200,100)', 'detectInsert']);
    holds.get('detectInsert')!.resolve(undefined);
    await expect(next).resolves.toBeUndefined();
  });

  it('keeps one queue per view', async () => {
    const a = recordingBackend();
    const b = recordingBackend();
    void serializeDeviceCalls(a.backend).updateFirmware();
    void serializeDeviceCalls(b.backend).mesStatic();
    await settle();
    expect(b.started).toEqual(['mesStatic']);
  });
});
