import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PinPair } from '../device/types';
import type { DeviceCalls } from '../machine/runEffect';
import { fakeDeviceCalls, fakeDeviceSource } from '../machine/testing';
import { createProject } from '../project/model';
import type { Marker, Project } from '../project/types';
import { csvHeaderBlock, resultsCsv } from '../results/resultsCsv';
import type { SaveDialogOptions } from '../shell/shell';
import { lastResult } from './sessionMachine';
import { createSessionStore, type SessionStoreOptions } from './sessionStore';

vi.stubEnv('TZ', 'Europe/Berlin');

const T = Date.UTC(2026, 11, 14, 8, 5, 0);
const ledPair: PinPair = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 1.9, vdrop_ba: 0 };
const key = (id: string, pin_a: number, pin_b: number): Marker => ({ id, kind: 'button', name: id.toUpperCase(), x: 0.5, y: 0.5, contact: { kind: 'mech', pin_a, pin_b } });

function keypadProject(over: Partial<Project> = {}): Project {
  const base = createProject(new Date(T));
  return {
    ...base,
    meta: { ...base.meta, name: 'Panel 7', client: 'ACME', operator: 'op1', lot: 'L42' },
    markers: [key('b1', 2, 6), key('b2', 3, 7)],
    reference: { static: [ledPair] },
    ...over,
  };
}

function harness(over: Partial<SessionStoreOptions> = {}, projectOver: Partial<Project> = {}, filePath: string | null = null) {
  const tester = fakeDeviceCalls();
  const device = fakeDeviceSource<{ backend: DeviceCalls; connected: boolean; isDemo: boolean }>({
    backend: tester.backend,
    connected: true,
    isDemo: false,
  });
  let project = keypadProject(projectOver);
  const appended: Array<[string, string]> = [];
  const saved: Array<[string, string]> = [];
  const dialogs: SaveDialogOptions[] = [];
  let clock = T;
  const store = createSessionStore({
    device: device.source,
    project: { getState: () => ({ project, filePath, dirty: false, loadId: 0 }) },
    inShell: () => true,
    saveFileDialog: async (o) => {
      dialogs.push(o);
      return '/data/live.csv';
    },
    appendTextFile: async (path, text) => {
      appended.push([path, text]);
    },
    saveTextFile: async (path, text) => {
      saved.push([path, text]);
    },
    now: () => clock,
    ...over,
  });
  const stop = store.start();
  return {
    store,
    stop,
    tester,
    notes: device.notes,
    appended,
    saved,
    dialogs,
    emit: device.emit,
    setDevice: device.change,
    setProject: (change: (p: Project) => Project) => {
      project = change(project);
    },
    tick: (ms: number) => {
      clock += ms;
    },
    listeners: device.listeners,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('createSessionStore', () => {
  it('runs a keypad against the backend of the moment with the settings of the moment', async () => {
    const h = harness();
    h.setProject((p) => ({ ...p, config: { ...p.config, sensitivity: 12, buzzer: 34 } }));
    await h.store.actions.start();
    h.emit({ kind: 'insert' });
    h.tick(1500);
    h.emit({ kind: 'static_measure', payload: { pairs: [ledPair] } });
    h.emit({ kind: 'button_mech', payload: { pairs: [{ ...ledPair, pin_a: 2, pin_b: 6, state_a: 'BUT1', state_b: 'BUT1' }] } });
    h.emit({ kind: 'button_mech', payload: { pairs: [{ ...ledPair, pin_a: 7, pin_b: 3, state_a: 'BUT0', state_b: 'BUT1' }] } });
    expect(h.tester.calls).toEqual([
      ['idle'],
      ['setConfig', 12, 34],
      ['detectInsert'],
      ['mesStatic'],
      ['mesButtonMech'],
      ['idle'],
      ['buzOk'],
      ['detectRemove'],
    ]);
    expect(lastResult(h.store.getState())).toMatchObject({ verdict: 'PASS', durationMs: 1500, buttons: { b1: 'ok', b2: 'ok' } });
    h.stop();
  });

  it('ends a running series when the connection goes, and says so once', async () => {
    const h = harness();
    h.setDevice({ connected: false });
    h.setDevice({ connected: true });
    expect(h.notes).toEqual([]);
    await h.store.actions.start();
    h.setDevice({ connected: false });
    h.setDevice({ connected: false, isDemo: true });
    expect(h.store.getState().active).toBe(false);
    expect(h.notes).toEqual([['Session stopped: device disconnected', 'error']]);
    h.stop();
  });

  it('ends the series on a failed device call with its text, and calls the tester no more', async () => {
    const h = harness();
    h.tester.failing.set('mesStatic', 'no acknowledge for MES_STATIC within timeout (device busy? send IDLE)');
    await h.store.actions.start();
    h.emit({ kind: 'insert' });
    await vi.waitFor(() => expect(h.store.getState().active).toBe(false));
    expect(h.notes).toEqual([
      ['Session stopped: mes_static failed (no acknowledge for MES_STATIC within timeout (device busy? send IDLE))', 'error'],
    ]);
    expect(h.tester.calls.map((c) => c[0])).toEqual(['idle', 'setConfig', 'detectInsert', 'mesStatic']);
    h.stop();
  });

  it('ignores a late failure of an ended series in the series that follows it', async () => {
    const h = harness();
    await h.store.actions.start();
    // End series: its idle is still pending when the next series starts.
    h.tester.holding.add('idle');
    h.store.actions.stop();
    h.tester.holding.delete('idle');
    await h.store.actions.start();
    expect(h.tester.held.map((c) => c.name)).toEqual(['idle']);
    h.tester.held[0]!.fail('no acknowledge for IDLE within timeout (device busy? send IDLE)');
    await settle();
    expect(h.store.getState().active).toBe(true);
    expect(h.notes).toEqual([]);
    // A failure of the running series' own calls still ends it.
    h.tester.failing.set('mesStatic', 'device is not connected');
    h.emit({ kind: 'insert' });
    await vi.waitFor(() => expect(h.store.getState().active).toBe(false));
    expect(h.notes).toEqual([['Session stopped: mes_static failed (device is not connected)', 'error']]);
    h.stop();
  });

  it('takes the demo flag from the device store', async () => {
    const h = harness();
    h.setDevice({ isDemo: true });
    await h.store.actions.start();
    expect(h.store.getState().demo).toBe(true);
    h.stop();
  });

  it('refuses to start while another run drives the tester, asking for no file either', async () => {
    let refusal: string | null = 'Finish the running key discovery first';
    const h = harness({ startRefusal: () => refusal });
    await h.store.actions.start(true);
    expect([h.store.getState().active, h.tester.calls, h.dialogs]).toEqual([false, [], []]);
    expect(h.notes).toEqual([['Finish the running key discovery first', 'warning']]);
    refusal = null;
    await h.store.actions.start();
    expect(h.store.getState().active).toBe(true);
    h.stop();
  });

  it('forwards no event once stopped', async () => {
    const h = harness();
    await h.store.actions.start();
    h.stop();
    expect(h.listeners()).toBe(0);
  });
});

describe('createSessionStore timers', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('lets the detect timer stand in for insertion and removal without a static reference', async () => {
    const h = harness({}, { reference: { static: [] }, config: { ...createProject().config, detectAutoSkipMs: 700, dutTimeoutS: 0 } });
    await h.store.actions.start();
    vi.advanceTimersByTime(699);
    expect(h.store.getState().phase.name).toBe('waiting_insert');
    vi.advanceTimersByTime(1);
    expect(h.store.getState().phase.name).toBe('static_scan');
    expect(h.tester.calls.slice(3).map((c) => c[0])).toEqual(['idle', 'mesStatic']);
    h.stop();
  });

  it('fails a keypad that never reports after its time-out', async () => {
    const h = harness({}, { config: { ...createProject().config, dutTimeoutS: 5 } });
    await h.store.actions.start();
    h.emit({ kind: 'insert' });
    vi.advanceTimersByTime(5000);
    expect(lastResult(h.store.getState())?.failures).toEqual([{ kind: 'timeout', detail: 'timeout waiting for static scan' }]);
    h.stop();
  });

  it('cancels its pending timers when it stops', async () => {
    const h = harness({}, { config: { ...createProject().config, dutTimeoutS: 5 } });
    await h.store.actions.start();
    h.emit({ kind: 'insert' });
    h.stop();
    vi.advanceTimersByTime(60_000);
    expect(h.store.getState().phase.name).toBe('static_scan');
    expect(h.store.getState().results.length).toBe(0);
  });
});

describe('createSessionStore live log and export', () => {
  it('asks for the live log file inside the desktop app and appends the header, then each row', async () => {
    const h = harness();
    await h.store.actions.start(true);
    expect(h.dialogs).toEqual([
      { title: 'Live CSV log for this series', defaultPath: 'Panel_7-2026-12-14-08-05.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
    ]);
    h.store.actions.setSerial('SN-1');
    h.emit({ kind: 'insert' });
    h.emit({ kind: 'static_measure', payload: { pairs: [] } });
    await settle();
    const header = csvHeaderBlock(keypadProject().meta, new Date(T).toISOString(), false);
    expect(h.appended.map(([path]) => path)).toEqual(['/data/live.csv', '/data/live.csv']);
    expect(h.appended[0]?.[1]).toBe(header);
    expect(h.appended[1]?.[1]).toBe('1;2026-12-14;09:05:00;SN-1;FAIL;missing 1-2 LED_A/LED_C;0\r\n');
    h.stop();
  });

  it('suggests the live log and the export beside the open project file', async () => {
    const h = harness({}, {}, '/srv/line-3/keypads/panel-7.json');
    await h.store.actions.start(true);
    h.emit({ kind: 'insert' });
    h.store.actions.nextDut();
    await h.store.actions.exportCsv();
    expect(h.dialogs.map((d) => d.defaultPath)).toEqual([
      '/srv/line-3/keypads/Panel_7-2026-12-14-08-05.csv',
      '/srv/line-3/keypads/Panel_7-results.csv',
    ]);
    h.stop();
  });

  it.each<[string, boolean, 'none' | 'before the last keypad' | 'after the end', boolean]>([
    ['without a file', false, 'none', true],
    ['with a live log', true, 'none', false],
    ['exported after the end', false, 'after the end', false],
    ['exported before its last keypad', false, 'before the last keypad', true],
  ])('tells whether an ended series holds results that went to no file: %s', async (_what, live, exportAt, unsaved) => {
    const h = harness({ saveFileDialog: async () => '/data/file.csv' });
    await h.store.actions.start(live);
    h.emit({ kind: 'insert' });
    h.store.actions.nextDut();
    expect(h.store.actions.resultsUnsaved()).toBe(false);
    if (exportAt === 'before the last keypad') {
      expect(await h.store.actions.exportCsv()).toBe(true);
      h.emit({ kind: 'remove' });
      h.emit({ kind: 'insert' });
      h.store.actions.nextDut();
    }
    h.store.actions.stop();
    if (exportAt === 'after the end') expect(await h.store.actions.exportCsv()).toBe(true);
    expect(h.store.actions.resultsUnsaved()).toBe(unsaved);
    h.stop();
  });

  const cancelled = async (): Promise<string | null> => null;
  const broken = async (): Promise<string | null> => Promise.reject('dialog broke');
  it.each<[string, Partial<SessionStoreOptions>, boolean, Array<[string, string]>]>([
    ['a cancelled file dialog starts nothing', { saveFileDialog: cancelled }, false, []],
    ['a failing file dialog starts nothing and says why', { saveFileDialog: broken }, false, [['CSV log: dialog broke', 'error']]],
    ['outside the desktop app the series runs without a log', { inShell: () => false }, true, []],
  ])('%s', async (_what, over, active, notes) => {
    const h = harness(over);
    await h.store.actions.start(true);
    expect(h.store.getState().active).toBe(active);
    expect(h.store.getState().csvPath).toBeNull();
    expect(h.notes).toEqual(notes);
    expect(h.appended).toEqual([]);
    h.stop();
  });

  it('checks again once the live log dialog returns: a link lost meanwhile starts nothing and writes nothing', async () => {
    let refusal: string | null = null;
    const h = harness({
      startRefusal: () => refusal,
      saveFileDialog: async () => {
        refusal = 'Connect the VX40B (or the demo device) first';
        return '/data/live.csv';
      },
    });
    await h.store.actions.start(true);
    await settle();
    expect([h.store.getState().active, h.tester.calls, h.appended]).toEqual([false, [], []]);
    expect(h.notes).toEqual([['Connect the VX40B (or the demo device) first', 'warning']]);
    h.stop();
  });

  it('exports the keypads tested while its file dialog was open', async () => {
    let choose!: (path: string) => void;
    const h = harness({ saveFileDialog: () => new Promise((done) => (choose = done)) });
    await h.store.actions.start();
    h.emit({ kind: 'insert' });
    h.store.actions.nextDut();
    const exported = h.store.actions.exportCsv();
    await settle();
    h.emit({ kind: 'remove' });
    h.emit({ kind: 'insert' });
    h.store.actions.nextDut();
    choose('/data/export.csv');
    await exported;
    const state = h.store.getState();
    expect(state.results.length).toBe(2);
    expect(h.saved).toEqual([['/data/export.csv', resultsCsv(keypadProject().meta, state.startedAt ?? '', false, state.results)]]);
    h.stop();
  });

  it('exports with the metadata of the export moment while the live log kept that of the start', async () => {
    const h = harness();
    await h.store.actions.start(true);
    h.emit({ kind: 'insert' });
    h.emit({ kind: 'static_measure', payload: { pairs: [ledPair] } });
    h.store.actions.nextDut();
    h.setProject((p) => ({ ...p, meta: { ...p.meta, lot: 'L43' } }));
    await h.store.actions.exportCsv();
    const state = h.store.getState();
    expect(h.saved).toEqual([['/data/live.csv', resultsCsv({ ...keypadProject().meta, lot: 'L43' }, state.startedAt ?? '', false, state.results)]]);
    expect(h.appended[0]?.[1]).toContain('Lot;L42\r\n');
    expect(h.notes).toEqual([['Results exported to /data/live.csv', 'success']]);
    h.stop();
  });
});
