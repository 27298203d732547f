// @vitest-environment jsdom
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UPDATER_PROGRESS_EVENT } from '../shell/shell';
import { installFakeShell, type CommandHandler, type FakeShell } from '../shell/testing';
import { CHECK_FAILED, LATEST_VERSION, useAppUpdater, type AppUpdaterOptions } from './useAppUpdater';

const OFFER = { version: '0.2.0', current_version: '0.1.7', date: '2026-11-02T10:00:00Z', body: '- fix: faster' };
const UPDATE = { version: '0.2.0', currentVersion: '0.1.7', date: '2026-11-02T10:00:00Z', body: '- fix: faster' };

let shell: FakeShell | null = null;
afterEach(() => {
  cleanup();
  shell?.uninstall();
  shell = null;
});

function setUp(commands: Record<string, CommandHandler>, autoCheck = true) {
  shell = installFakeShell({ commands: { 'plugin:updater|close': () => null, 'plugin:process|restart': () => null, ...commands } });
  const notify = vi.fn<AppUpdaterOptions['notify']>();
  const hook = renderHook((props: AppUpdaterOptions) => useAppUpdater(props), { initialProps: { autoCheck, notify } });
  return { hook, notify, shell };
}

/** Lets every pending promise of the flow settle. */
const settle = () => act(async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
});

describe('the start-up check', () => {
  it.each<[string, () => unknown, boolean]>([
    ['the policy says boot', () => 'boot', true],
    ['the policy says none', () => 'none', false],
    ['the policy cannot be read', () => Promise.reject('command update_check_policy not found'), false],
  ])('when %s', async (_what, policy, checks) => {
    const { hook, shell } = setUp({ update_check_policy: policy, 'plugin:updater|check': () => OFFER });
    await settle();
    expect(shell.callsOf('update_check_policy')).toHaveLength(1);
    expect(shell.callsOf('plugin:updater|check')).toHaveLength(checks ? 1 : 0);
    expect(hook.result.current.update).toEqual(checks ? UPDATE : null);
  });

  it('is not asked for outside the desktop shell', async () => {
    const { shell } = setUp({ update_check_policy: () => 'boot' }, false);
    await settle();
    expect(shell.calls).toEqual([]);
  });

  it.each<[string, () => unknown]>([
    ['finds nothing', () => null],
    ['fails', () => Promise.reject('could not reach the update server')],
  ])('stays silent when it %s', async (_what, answer) => {
    const { hook, notify } = setUp({ update_check_policy: () => 'boot', 'plugin:updater|check': answer });
    await settle();
    expect(notify).not.toHaveBeenCalled();
    expect(hook.result.current).toMatchObject({ update: null, checking: false, error: null });
  });

  it('is dropped when the hook is gone before the policy answers', async () => {
    let answer!: (policy: string) => void;
    const { hook, shell } = setUp({ update_check_policy: () => new Promise((done) => (answer = done)) });
    hook.unmount();
    answer('boot');
    await settle();
    expect(shell.callsOf('plugin:updater|check')).toEqual([]);
  });
});

describe('a manual check', () => {
  it.each<[string, () => unknown, [string, string] | null]>([
    ['finds an update', () => OFFER, null],
    ['finds nothing', () => null, [LATEST_VERSION, 'success']],
    ['fails with a text', () => Promise.reject('manifest has no entry for linux-x86_64'), [`${CHECK_FAILED}manifest has no entry for linux-x86_64`, 'warning']],
    ['fails with an error', () => Promise.reject(new Error('timed out')), [`${CHECK_FAILED}timed out`, 'warning']],
  ])('that %s', async (_what, answer, notified) => {
    let finish!: () => void;
    const { hook, notify } = setUp({
      update_check_policy: () => 'none',
      'plugin:updater|check': () => new Promise<void>((done) => (finish = done)).then(answer),
    });
    let checked!: Promise<void>;
    act(() => {
      checked = hook.result.current.checkNow();
    });
    expect(hook.result.current.checking).toBe(true);
    await act(async () => {
      finish();
      await checked;
    });
    expect(hook.result.current.checking).toBe(false);
    expect(notify.mock.calls).toEqual(notified === null ? [] : [notified]);
    expect(hook.result.current.update).toEqual(notified === null ? UPDATE : null);
  });
});

describe('installing', () => {
  async function offered(install: () => unknown, restart: () => unknown = () => null) {
    const rig = setUp({
      update_check_policy: () => 'boot',
      'plugin:updater|check': () => OFFER,
      'plugin:updater|download_and_install': install,
      'plugin:process|restart': restart,
    });
    await waitFor(() => expect(rig.hook.result.current.update).not.toBeNull());
    return rig;
  }

  it('shows the download, then restarts', async () => {
    let finish!: () => void;
    const { hook, shell } = await offered(() => new Promise<null>((done) => (finish = () => done(null))));
    let installed!: Promise<void>;
    act(() => {
      installed = hook.result.current.install();
    });
    await settle();
    expect(hook.result.current).toMatchObject({ installing: true, progress: null });
    const progress = () => hook.result.current.progress;
    const shown: Array<number | null> = [];
    for (const event of [
      { event: 'Started', data: { contentLength: 4000 } },
      { event: 'Progress', data: { chunkLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 3000 } },
      { event: 'Finished' },
    ]) {
      act(() => shell.emit(UPDATER_PROGRESS_EVENT, event));
      shown.push(progress());
    }
    expect(shown).toEqual([0, 25, 100, 100]);
    expect(shell.callsOf('plugin:process|restart')).toEqual([]);
    await act(async () => {
      finish();
      await installed;
    });
    expect(shell.callsOf('plugin:process|restart')).toHaveLength(1);
    // Nothing between the installation and the restart may close the dialog.
    expect(hook.result.current).toMatchObject({ installing: true, error: null });
  });

  it.each<[string, () => unknown, () => unknown, string]>([
    ['the download fails', () => Promise.reject('signature verification failed: wrong key id'), () => null, 'signature verification failed: wrong key id'],
    ['the restart fails', () => null, () => Promise.reject(new Error('cannot restart')), 'cannot restart'],
  ])('keeps the dialog with the failure when %s', async (_what, install, restart, error) => {
    const { hook, shell } = await offered(install, restart);
    await act(() => hook.result.current.install());
    expect(hook.result.current).toMatchObject({ update: UPDATE, installing: false, progress: null, error });
    // A second attempt clears the failure and runs again.
    shell.answer('plugin:updater|download_and_install', () => new Promise(() => {}));
    act(() => void hook.result.current.install());
    expect(hook.result.current).toMatchObject({ installing: true, error: null });
    await settle();
    expect(shell.callsOf('plugin:updater|download_and_install')).toHaveLength(2);
  });

  it('starts once however often it is asked', async () => {
    const { hook, shell } = await offered(() => new Promise(() => {}));
    act(() => {
      void hook.result.current.install();
      void hook.result.current.install();
    });
    await settle();
    expect(shell.callsOf('plugin:updater|download_and_install')).toHaveLength(1);
  });

  it('cannot be dismissed while it runs', async () => {
    const { hook, shell } = await offered(() => new Promise(() => {}));
    act(() => void hook.result.current.install());
    act(() => hook.result.current.dismiss());
    expect(hook.result.current.update).toEqual(UPDATE);
    expect(shell.callsOf('plugin:updater|close')).toEqual([]);
  });
});

describe('dismissing', () => {
  it.each<[string, () => unknown]>([
    ['the updater closes the update', () => null],
    ['closing the update fails', () => Promise.reject('updater is gone')],
  ])('forgets the update when %s', async (_what, close) => {
    const { hook, shell } = setUp({ update_check_policy: () => 'boot', 'plugin:updater|check': () => OFFER, 'plugin:updater|close': close });
    await waitFor(() => expect(hook.result.current.update).not.toBeNull());
    act(() => hook.result.current.dismiss());
    await settle();
    expect(hook.result.current).toMatchObject({ update: null, error: null });
    expect(shell.callsOf('plugin:updater|close')).toHaveLength(1);
    // Nothing left to install.
    await act(() => hook.result.current.install());
    expect(shell.callsOf('plugin:updater|download_and_install')).toEqual([]);
  });
});
