import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NOT_IN_SHELL,
  UPDATER_PROGRESS_EVENT,
  appVersion,
  checkForUpdate,
  closeUpdate,
  closeWindow,
  holdClose,
  downloadAndInstall,
  errorText,
  exitApp,
  inShell,
  invoke,
  listen,
  logError,
  logInfo,
  logWarn,
  messageDialog,
  openFileDialog,
  openUrl,
  restartApp,
  revealItemInDir,
  saveFileDialog,
  type DownloadEvent,
  type ShellEvent,
} from './shell';
import { installFakeShell, type FakeShell } from './testing';

let fake: FakeShell | null = null;
const shell = (options?: Parameters<typeof installFakeShell>[0]): FakeShell => {
  fake = installFakeShell(options);
  return fake;
};

afterEach(() => {
  fake?.uninstall();
  fake = null;
});

const outsideCalls: Array<[string, () => Promise<unknown>]> = [
  ['invoke', () => invoke('firmware_info')],
  ['openFileDialog', () => openFileDialog({ title: 'Open project' })],
  ['saveFileDialog', () => saveFileDialog()],
  ['messageDialog', () => messageDialog('Saved')],
  ['openUrl', () => openUrl('https://example.com')],
  ['revealItemInDir', () => revealItemInDir('/tmp/results.csv')],
  ['restartApp', () => restartApp()],
  ['exitApp', () => exitApp(0)],
  ['logError', () => logError('boom')],
  ['logWarn', () => logWarn('careful')],
  ['logInfo', () => logInfo('hello')],
  ['closeWindow', () => closeWindow()],
  ['holdClose', () => holdClose()],
  ['appVersion', () => appVersion()],
  ['checkForUpdate', () => checkForUpdate()],
  ['downloadAndInstall', () => downloadAndInstall(() => {})],
  ['closeUpdate', () => closeUpdate()],
];

describe('outside the shell', () => {
  it.each(outsideCalls)('%s rejects with the not-in-shell error', async (_name, call) => {
    const outcome = call();
    await expect(outcome).rejects.toBeInstanceOf(Error);
    await expect(outcome).rejects.toThrow(NOT_IN_SHELL);
  });

  it('reports not being in the shell and still lets pages subscribe', async () => {
    expect(inShell()).toBe(false);
    const handler = vi.fn();
    const unlisten = await listen('device-event', handler);
    expect(() => {
      unlisten();
      unlisten();
    }).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });

  it.each([
    ['an empty object', {}],
    ['a bridge without inShell', { version: '1', invoke: () => Promise.resolve(), listen: () => Promise.resolve(() => {}) }],
    ['a bridge whose invoke is not a function', { inShell: true, version: '1', invoke: 1, listen: () => {} }],
  ])('does not take %s for the shell', async (_what, value) => {
    Object.defineProperty(globalThis, '__VX40B_SHELL__', { value, configurable: true });
    try {
      expect(inShell()).toBe(false);
      await expect(invoke('ping')).rejects.toThrow(NOT_IN_SHELL);
    } finally {
      Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
    }
  });

  it('knows the shell once it is there and forgets it when it goes', () => {
    const f = shell();
    expect(inShell()).toBe(true);
    f.uninstall();
    expect(inShell()).toBe(false);
  });
});

describe('invoke', () => {
  it.each([
    ['firmware_info', undefined, {}],
    ['connect', { port: null }, { port: null }],
    ['mes_button_cap', { pins: [0, 24] }, { pins: [0, 24] }],
  ])('sends %s with its arguments as given', async (name, args, sent) => {
    const f = shell({ commands: { [name]: () => 'ok' } });
    await expect(invoke(name, args)).resolves.toBe('ok');
    expect(f.calls).toStrictEqual([{ name, args: sent }]);
  });

  it('resolves with the JSON result of the command', async () => {
    const info = { bundled: { major: 1, minor: 2, patch: 0 }, update_available: false, can_self_update: false };
    shell({ commands: { firmware_info: () => info } });
    await expect(invoke('firmware_info')).resolves.toEqual(info);
  });

  it.each([
    ['a text', 'device is not connected'],
    ['a structured record', { message: 'permission denied', kind: 'permission', path: '/dev/ttyACM0', can_fix: true }],
    ['a number', 7],
  ])('rejects with the native error exactly, here %s', async (_what, error) => {
    const f = shell();
    f.fail('connect', error);
    await expect(invoke('connect', { port: null })).rejects.toBe(error);
  });

  it('rejects with the shell text for unknown commands', async () => {
    shell();
    await expect(invoke('no_such_command')).rejects.toBe('command no_such_command not found');
  });
});

describe('listen', () => {
  it('hands each handler its events in order and stops after unlisten', async () => {
    const f = shell();
    const seen: Array<ShellEvent<number>> = [];
    const other = vi.fn();
    const unlisten = await listen<number>('device-event', (e) => seen.push(e));
    await listen('connection-state', other);

    f.emit('device-event', 1);
    f.emit('device-event', 2);
    unlisten();
    f.emit('device-event', 3);

    expect(seen).toEqual([
      { event: 'device-event', payload: 1 },
      { event: 'device-event', payload: 2 },
    ]);
    expect(other).not.toHaveBeenCalled();
    expect(f.listenerCount('device-event')).toBe(0);
  });

  it('an unlisten removes only its own registration, even when called twice', async () => {
    const f = shell();
    const handler = vi.fn();
    const first = await listen('fw-update', handler);
    await listen('fw-update', handler);
    first();
    first();
    f.emit('fw-update', { phase: 'done' });
    expect(f.listenerCount('fw-update')).toBe(1);
    expect(handler).toHaveBeenCalledTimes(1);
  });
});

describe('plugin calls', () => {
  // [what, call, command, arguments sent, native answer, expected result]
  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>, unknown, unknown]> = [
    [
      'open dialog with options',
      () =>
        openFileDialog({
          title: 'Open project',
          filters: [{ name: 'Keypad project', extensions: ['json'] }],
          defaultPath: '/home/op/projects',
        }),
      'plugin:dialog|open',
      {
        title: 'Open project',
        filters: [{ name: 'Keypad project', extensions: ['json'] }],
        default_path: '/home/op/projects',
      },
      '/home/op/projects/a.json',
      '/home/op/projects/a.json',
    ],
    ['open dialog cancelled', () => openFileDialog(), 'plugin:dialog|open', {}, null, null],
    [
      'open dialog for several files',
      () => openFileDialog({ multiple: true, directory: false }),
      'plugin:dialog|open',
      { multiple: true, directory: false },
      ['/a', '/b'],
      ['/a', '/b'],
    ],
    [
      'save dialog',
      () => saveFileDialog({ title: 'Export results', defaultPath: 'results.csv' }),
      'plugin:dialog|save',
      { title: 'Export results', default_path: 'results.csv' },
      '/home/op/results.csv',
      '/home/op/results.csv',
    ],
    ['save dialog cancelled', () => saveFileDialog(), 'plugin:dialog|save', {}, null, null],
    [
      'message dialog',
      () => messageDialog('Project saved', { title: 'VX40B Factory', kind: 'warning' }),
      'plugin:dialog|message',
      { message: 'Project saved', title: 'VX40B Factory', kind: 'warning' },
      null,
      undefined,
    ],
    ['open a URL', () => openUrl('https://example.com/help'), 'plugin:opener|open_url', { url: 'https://example.com/help' }, null, undefined],
    ['reveal a file', () => revealItemInDir('/tmp/r.csv'), 'plugin:opener|reveal_item_in_dir', { path: '/tmp/r.csv' }, null, undefined],
    ['restart', () => restartApp(), 'plugin:process|restart', {}, null, undefined],
    ['exit without a code', () => exitApp(), 'plugin:process|exit', {}, null, undefined],
    ['exit with code 0', () => exitApp(0), 'plugin:process|exit', { code: 0 }, null, undefined],
    ['exit with code 3', () => exitApp(3), 'plugin:process|exit', { code: 3 }, null, undefined],
    ['close the window', () => closeWindow(), 'plugin:window|close', {}, null, undefined],
    ['hold a close request', () => holdClose(), 'plugin:window|hold_close', {}, null, undefined],
    ['log an error', () => logError('boom'), 'plugin:log|log', { level: 'error', message: 'boom' }, null, undefined],
    ['log a warning', () => logWarn('careful'), 'plugin:log|log', { level: 'warn', message: 'careful' }, null, undefined],
    ['log information', () => logInfo('hello'), 'plugin:log|log', { level: 'info', message: 'hello' }, null, undefined],
  ];

  it.each(cases)('%s', async (_what, call, command, sent, answer, expected) => {
    const f = shell({ commands: { [command]: () => answer } });
    await expect(call()).resolves.toEqual(expected);
    expect(f.calls).toStrictEqual([{ name: command, args: sent }]);
  });

  it('passes a refusal of the permission set on unchanged', async () => {
    const f = shell();
    f.fail('plugin:opener|open_url', 'URL file:///etc/passwd not allowed');
    await expect(openUrl('file:///etc/passwd')).rejects.toBe('URL file:///etc/passwd not allowed');
  });
});

describe('appVersion', () => {
  it('uses the version the shell put on its bridge without a round trip', async () => {
    const f = shell({ version: '0.1.7' });
    await expect(appVersion()).resolves.toBe('0.1.7');
    expect(f.calls).toEqual([]);
  });

  it('asks the shell when the bridge carries no version', async () => {
    const f = shell({ version: '', commands: { 'plugin:app|version': () => '0.2.0' } });
    await expect(appVersion()).resolves.toBe('0.2.0');
    expect(f.calls.map((c) => c.name)).toEqual(['plugin:app|version']);
  });
});

describe('updater', () => {
  it.each([
    ['no update', null, null],
    [
      'an update with notes',
      { version: '0.2.0', current_version: '0.1.7', date: '2026-11-02T10:00:00Z', body: '- faster discovery' },
      { version: '0.2.0', currentVersion: '0.1.7', date: '2026-11-02T10:00:00Z', body: '- faster discovery' },
    ],
    ['an update without date or notes', { version: '0.2.0' }, { version: '0.2.0', currentVersion: '0.1.6' }],
    ['an update with a null date', { version: '0.2.0', date: null, body: null }, { version: '0.2.0', currentVersion: '0.1.6' }],
  ])('check answers %s', async (_what, answer, expected) => {
    const f = shell({ version: '0.1.6', commands: { 'plugin:updater|check': () => answer } });
    const update = await checkForUpdate();
    expect(update).toStrictEqual(expected);
    expect(f.callsOf('plugin:updater|check')).toHaveLength(1);
  });

  it.each([
    ['a record without version', { body: 'x' }],
    ['a text', 'yes'],
  ])('check refuses %s from the updater', async (_what, answer) => {
    shell({ commands: { 'plugin:updater|check': () => answer } });
    await expect(checkForUpdate()).rejects.toThrow(/unexpected answer from the updater/);
  });

  it('check passes the updater failure on', async () => {
    const f = shell();
    f.fail('plugin:updater|check', 'could not fetch a valid release JSON from the remote');
    await expect(checkForUpdate()).rejects.toBe('could not fetch a valid release JSON from the remote');
  });

  const progress: DownloadEvent[] = [
    { event: 'Started', data: { contentLength: 300 } },
    { event: 'Progress', data: { chunkLength: 100 } },
    { event: 'Progress', data: { chunkLength: 200 } },
    { event: 'Finished' },
  ];

  it('download and install reports progress while the command runs, then stops listening', async () => {
    const f = shell();
    f.answer('plugin:updater|download_and_install', () => {
      for (const p of progress) f.emit(UPDATER_PROGRESS_EVENT, p);
      return null;
    });
    const seen: DownloadEvent[] = [];
    await expect(downloadAndInstall((e) => seen.push(e))).resolves.toBeUndefined();
    expect(seen).toEqual(progress);
    expect(f.listenerCount(UPDATER_PROGRESS_EVENT)).toBe(0);
    f.emit(UPDATER_PROGRESS_EVENT, { event: 'Finished' });
    expect(seen).toHaveLength(progress.length);
  });

  it('download and install stops listening when it fails', async () => {
    const f = shell();
    f.fail('plugin:updater|download_and_install', 'signature verification failed');
    const onProgress = vi.fn();
    await expect(downloadAndInstall(onProgress)).rejects.toBe('signature verification failed');
    expect(f.listenerCount(UPDATER_PROGRESS_EVENT)).toBe(0);
  });

  it('download and install without a progress handler does not subscribe', async () => {
    const f = shell();
    let listenersDuringCall = -1;
    f.answer('plugin:updater|download_and_install', () => {
      listenersDuringCall = f.listenerCount(UPDATER_PROGRESS_EVENT);
      return null;
    });
    await downloadAndInstall();
    expect(listenersDuringCall).toBe(0);
    expect(f.calls.map((c) => c.name)).toEqual(['plugin:updater|download_and_install']);
  });

  it('close tells the updater to forget the update, and passes its failure on', async () => {
    const f = shell({ commands: { 'plugin:updater|close': () => null } });
    await expect(closeUpdate()).resolves.toBeUndefined();
    expect(f.calls).toEqual([{ name: 'plugin:updater|close', args: {} }]);
    f.fail('plugin:updater|close', 'updater is gone');
    await expect(closeUpdate()).rejects.toBe('updater is gone');
  });
});

describe('errorText', () => {
  it.each([
    ['a native text', 'no acknowledge for IDLE within timeout', 'no acknowledge for IDLE within timeout'],
    ['a page error', new Error(NOT_IN_SHELL), `Error: ${NOT_IN_SHELL}`],
    ['a record with a message', { message: 'no VX40B tester found', kind: 'not_found', can_fix: false }, 'no VX40B tester found'],
    ['a record without a message', { code: 5 }, '{"code":5}'],
    ['a number', 42, '42'],
    ['nothing', undefined, 'undefined'],
  ])('gives the text of %s', (_what, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
