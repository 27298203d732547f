import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IpcEffect, MachineEffect } from './machineEffect';
import { fakeDeviceCalls, type RecordedCall } from './testing';
import { MAX_TIMER_DELAY_MS, cancelAllTimers, runEffect, type DeviceCalls, type EffectHost, type TimerMap } from './runEffect';

// The recording backend, with its calls beside its methods.
function fakeBackend(): DeviceCalls & { calls: RecordedCall[] } {
  const { backend, calls } = fakeDeviceCalls();
  return { ...backend, calls };
}

function host(overrides: Partial<EffectHost> = {}) {
  const backend = fakeBackend();
  const fired: string[] = [];
  const errors: Array<[string, string]> = [];
  const notes: Array<[string, string]> = [];
  const timers: TimerMap = new Map();
  const h: EffectHost = {
    backend: () => backend,
    config: () => ({ sensitivity: 64, buzzer: 100 }),
    timers,
    onTimer: (id) => fired.push(id),
    onIpcError: (call, message) => errors.push([call, message]),
    notify: (message, severity) => notes.push([message, severity]),
    ...overrides,
  };
  return { h, backend, fired, errors, notes, timers };
}

describe('runEffect: device calls', () => {
  const cases: Array<[IpcEffect, unknown[]]> = [
    [{ type: 'ipc', call: 'idle' }, ['idle']],
    [{ type: 'ipc', call: 'set_config' }, ['setConfig', 64, 100]],
    [{ type: 'ipc', call: 'detect_insert' }, ['detectInsert']],
    [{ type: 'ipc', call: 'detect_remove' }, ['detectRemove']],
    [{ type: 'ipc', call: 'mes_static' }, ['mesStatic']],
    [{ type: 'ipc', call: 'mes_button_mech' }, ['mesButtonMech']],
    [{ type: 'ipc', call: 'mes_button_cap', pins: [3, 0, 24] }, ['mesButtonCap', [3, 0, 24]]],
    [{ type: 'ipc', call: 'buz_ok' }, ['buzOk']],
    [{ type: 'ipc', call: 'buz_err' }, ['buzErr']],
  ];
  it.each(cases)('%o calls %o', (effect, expected) => {
    const { h, backend } = host();
    runEffect(effect, h);
    expect(backend.calls).toEqual([expected]);
  });

  it('asks the host for the backend and the settings at the moment of each call', () => {
    const first = fakeBackend();
    const second = fakeBackend();
    let backend = first;
    let config = { sensitivity: 10, buzzer: 20 };
    const { h } = host({ backend: () => backend, config: () => config });
    runEffect({ type: 'ipc', call: 'set_config' }, h);
    backend = second;
    config = { sensitivity: 11, buzzer: 0 };
    runEffect({ type: 'ipc', call: 'set_config' }, h);
    expect(first.calls).toEqual([['setConfig', 10, 20]]);
    expect(second.calls).toEqual([['setConfig', 11, 0]]);
  });

  it.each([
    ['a native error text as it is', 'device is not connected', 'device is not connected'],
    ['an error raised in the page with its prefix', new Error('keypad jammed'), 'Error: keypad jammed'],
  ])('reports a failed call with %s', async (_what, outcome, text) => {
    const { h, errors } = host();
    const backend = fakeBackend();
    backend.mesStatic = () => Promise.reject(outcome);
    runEffect({ type: 'ipc', call: 'mes_static' }, { ...h, backend: () => backend });
    expect(errors).toEqual([]);
    await vi.waitFor(() => expect(errors).toEqual([['mes_static', text]]));
  });

  it('reports a call that throws before it starts, without throwing itself', async () => {
    const { h, errors } = host({
      backend: () => {
        throw new Error('no backend');
      },
    });
    expect(() => runEffect({ type: 'ipc', call: 'buz_ok' }, h)).not.toThrow();
    await vi.waitFor(() => expect(errors).toEqual([['buz_ok', 'Error: no backend']]));
  });

  it('does nothing for the effects of the machines own executors', () => {
    const { h, backend, notes, timers } = host();
    const others: MachineEffect[] = [
      { type: 'appendCsv', text: 'x' },
      { type: 'setStatic', pairs: [] },
      { type: 'assign', markerId: 'm1', contact: { kind: 'touch', pin: 1 } },
      { type: 'unassign', markerId: 'm1' },
    ];
    for (const effect of others) runEffect(effect, h);
    expect([backend.calls, notes, timers.size]).toEqual([[], [], 0]);
  });

  it('hands notifications to the host', () => {
    const { h, notes } = host();
    runEffect({ type: 'notify', message: 'Careful', severity: 'warning' }, h);
    expect(notes).toEqual([['Careful', 'warning']]);
  });
});

describe('runEffect: timers', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('fires once after its delay and leaves the map before the host hears of it', () => {
    const { h, timers } = host();
    const seen: Array<[string, boolean]> = [];
    h.onTimer = (id) => seen.push([id, timers.has(id)]);
    runEffect({ type: 'timer', id: 'dut', ms: 1000 }, h);
    vi.advanceTimersByTime(999);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([['dut', false]]);
    vi.advanceTimersByTime(10_000);
    expect(seen.length).toBe(1);
  });

  it('re-arming an id replaces its pending timer', () => {
    const { h, fired, timers } = host();
    runEffect({ type: 'timer', id: 'detect', ms: 1000 }, h);
    vi.advanceTimersByTime(600);
    runEffect({ type: 'timer', id: 'detect', ms: 1000 }, h);
    expect(timers.size).toBe(1);
    vi.advanceTimersByTime(999);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fired).toEqual(['detect']);
  });

  it('cancels a pending timer, and cancelling an unknown id is harmless', () => {
    const { h, fired, timers } = host();
    runEffect({ type: 'timer', id: 'calib', ms: 5000 }, h);
    runEffect({ type: 'cancelTimer', id: 'calib' }, h);
    runEffect({ type: 'cancelTimer', id: 'never' }, h);
    vi.advanceTimersByTime(60_000);
    expect([fired, timers.size]).toEqual([[], 0]);
  });

  it('keeps the timers of two owners apart', () => {
    const series = host();
    const discovery = host();
    runEffect({ type: 'timer', id: 'calib', ms: 5000 }, series.h);
    runEffect({ type: 'timer', id: 'calib', ms: 5000 }, discovery.h);
    runEffect({ type: 'cancelTimer', id: 'calib' }, discovery.h);
    vi.advanceTimersByTime(5000);
    expect([series.fired, discovery.fired]).toEqual([['calib'], []]);
  });

  it('cancelAllTimers drops every pending timer of its owner', () => {
    const { h, fired, timers } = host();
    runEffect({ type: 'timer', id: 'a', ms: 10 }, h);
    runEffect({ type: 'timer', id: 'b', ms: 20 }, h);
    cancelAllTimers(timers);
    vi.advanceTimersByTime(1000);
    expect([fired, timers.size]).toEqual([[], 0]);
  });

  // A delay beyond what a timer holds must wait as long as it can, never fire at once.
  it.each([
    ['2^31 ms', 2 ** 31],
    ['a keypad time-out of 30 days', 30 * 24 * 3600 * 1000],
    ['an endless delay', Number.POSITIVE_INFINITY],
  ])('clamps %s to the longest timer', (_what, ms) => {
    const { h, fired } = host();
    runEffect({ type: 'timer', id: 'dut', ms }, h);
    vi.advanceTimersByTime(MAX_TIMER_DELAY_MS - 1);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fired).toEqual(['dut']);
  });

  it.each([
    ['a negative delay', -5],
    ['a delay that is not a number', Number.NaN],
  ])('fires %s on the next turn', (_what, ms) => {
    const { h, fired } = host();
    runEffect({ type: 'timer', id: 'detect', ms }, h);
    vi.advanceTimersByTime(0);
    expect(fired).toEqual(['detect']);
  });
});
