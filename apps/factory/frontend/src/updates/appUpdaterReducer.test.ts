import { describe, expect, it } from 'vitest';
import type { DownloadEvent, Update } from '../shell/shell';
import { appUpdaterReducer, initialAppUpdaterState, type AppUpdaterAction, type AppUpdaterState } from './appUpdaterReducer';

const UPDATE: Update = { version: '0.2.0', currentVersion: '0.1.7' };

const run = (actions: AppUpdaterAction[], from: AppUpdaterState = initialAppUpdaterState) =>
  actions.reduce(appUpdaterReducer, from);

const installing = run([{ type: 'checkStarted' }, { type: 'checkFinished', update: UPDATE }, { type: 'installStarted' }]);

const started = (contentLength?: number): DownloadEvent =>
  contentLength === undefined ? { event: 'Started', data: {} } : { event: 'Started', data: { contentLength } };
const chunk = (chunkLength: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength } });
const finished: DownloadEvent = { event: 'Finished' };

describe('download progress', () => {
  it.each<[string, DownloadEvent[], Array<number | null>]>([
    ['a known length', [started(300), chunk(100), chunk(100), chunk(100), finished], [0, 33, 67, 100, 100]],
    ['rounding to the nearest percent', [started(200), chunk(1), chunk(2)], [0, 1, 2]],
    ['more bytes than announced', [started(100), chunk(80), chunk(80)], [0, 80, 100]],
    ['no content length', [started(), chunk(500), chunk(500), finished], [null, null, null, 100]],
    ['a content length of 0', [started(0), chunk(10), finished], [null, null, 100]],
    ['a second start counts afresh', [started(100), chunk(60), started(200), chunk(50)], [0, 60, 0, 25]],
  ])('with %s', (_what, events, shown) => {
    const seen: Array<number | null> = [];
    events.reduce((state, event) => {
      const next = appUpdaterReducer(state, { type: 'download', event });
      seen.push(next.progress);
      return next;
    }, installing);
    expect(seen).toEqual(shown);
  });

  it('starts unknown and ignores events while nothing installs', () => {
    expect(installing).toMatchObject({ installing: true, progress: null, error: null });
    const idle = run([{ type: 'checkFinished', update: UPDATE }]);
    expect(appUpdaterReducer(idle, { type: 'download', event: started(10) })).toBe(idle);
  });
});

describe('the update flow', () => {
  it.each<[string, AppUpdaterAction[], Partial<AppUpdaterState>]>([
    ['a check that found nothing', [{ type: 'checkStarted' }, { type: 'checkFinished' }], { update: null, checks: 0 }],
    ['overlapping checks', [{ type: 'checkStarted' }, { type: 'checkStarted' }, { type: 'checkFinished' }], { checks: 1 }],
    ['a surplus end of a check', [{ type: 'checkFinished' }], { checks: 0 }],
  ])('%s', (_what, actions, expected) => {
    expect(run(actions)).toMatchObject(expected);
  });

  it.each<[string, AppUpdaterAction[], Partial<AppUpdaterState>]>([
    [
      'a failed installation',
      [{ type: 'download', event: started(100) }, { type: 'download', event: chunk(50) }, { type: 'installFailed', error: 'signature mismatch' }],
      { update: UPDATE, installing: false, progress: null, error: 'signature mismatch' },
    ],
    [
      'a new attempt after a failure',
      [{ type: 'installFailed', error: 'x' }, { type: 'installStarted' }],
      { installing: true, error: null, progress: null },
    ],
    [
      'a found update clears an old failure',
      [{ type: 'installFailed', error: 'x' }, { type: 'checkStarted' }, { type: 'checkFinished', update: { ...UPDATE, version: '0.2.1' } }],
      { update: { ...UPDATE, version: '0.2.1' }, error: null },
    ],
    ['dismissing while installing', [{ type: 'dismissed' }], { update: UPDATE, installing: true }],
    [
      'a check finishing while installing',
      [{ type: 'checkStarted' }, { type: 'checkFinished', update: { ...UPDATE, version: '9.0.0' } }],
      { update: UPDATE, checks: 0 },
    ],
    ['dismissing after a failure', [{ type: 'installFailed', error: 'x' }, { type: 'dismissed' }], { update: null, error: null }],
  ])('while installing, %s', (_what, actions, expected) => {
    expect(run(actions, installing)).toMatchObject(expected);
  });

  it('does not install without an update', () => {
    expect(appUpdaterReducer(initialAppUpdaterState, { type: 'installStarted' })).toBe(initialAppUpdaterState);
  });
});
