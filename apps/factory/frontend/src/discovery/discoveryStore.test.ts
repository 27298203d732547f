import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceEvent, PinPair } from '../device/types';
import type { DeviceCalls } from '../machine/runEffect';
import { fakeDeviceCalls, fakeDeviceSource } from '../machine/testing';
import { createProject } from '../project/model';
import type { Contact, Marker, Project } from '../project/types';
import { createDiscoveryStore } from './discoveryStore';

const pair = (a: number, sa: string, b: number, sb: string): PinPair => ({ pin_a: a, state_a: sa, pin_b: b, state_b: sb, vdrop_ab: 0, vdrop_ba: 0 });
const key = (id: string, contact: Contact | null = null): Marker => ({ id, kind: 'button', name: id.toUpperCase(), x: 0.5, y: 0.5, contact });

function harness(over: { capacitive?: boolean; markers?: Marker[] } = {}) {
  const { backend, calls, failing, holding, held } = fakeDeviceCalls();
  const base = createProject(new Date(0));
  let project: Project = {
    ...base,
    config: { ...base.config, capacitive: over.capacitive ?? false, sensitivity: 40, buzzer: 70 },
    markers: over.markers ?? [key('b1'), key('b2', { kind: 'mech', pin_a: 4, pin_b: 9 }), { ...key('l1'), kind: 'led' }],
  };
  const edits: unknown[][] = [];
  const device = fakeDeviceSource<{ backend: DeviceCalls; connected: boolean }>({ backend, connected: true });
  const store = createDiscoveryStore({
    device: device.source,
    project: {
      getState: () => ({ project, filePath: null, dirty: false, loadId: 0 }),
      actions: {
        setStatic: (pairs) => {
          edits.push(['setStatic', pairs]);
          project = { ...project, reference: { static: pairs } };
          return pairs.length;
        },
        assignContact: (id, contact) => {
          edits.push(['assignContact', id, contact]);
          project = { ...project, markers: project.markers.map((m) => (m.id === id ? { ...m, contact } : m)) };
        },
      },
    },
  });
  const stop = store.start();
  const setConnected = (connected: boolean) => device.change({ connected });
  const { notes, emit, listeners } = device;
  return { store, stop, calls, failing, holding, held, edits, notes, emit, setConnected, project: () => project, listeners };
}

const press = (a: number, b: number): DeviceEvent => ({ kind: 'button_mech', payload: { pairs: [pair(a, 'BUT1', b, 'BUT1')] } });
const staticPairs = [pair(0, 'LED_A', 1, 'LED_C')];
const measured: DeviceEvent = { kind: 'static_measure', payload: { pairs: staticPairs } };

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('discovery store', () => {
  it('runs the key markers in order, writing each assignment to the project at once', async () => {
    const h = harness();
    h.store.actions.start();
    expect(h.store.getState().queue).toEqual(['b1', 'b2']);
    h.emit(measured);
    h.emit(press(6, 2));
    expect(h.project().markers[0]?.contact).toEqual({ kind: 'mech', pin_a: 2, pin_b: 6 });
    // B2 presses its own stored contact: assigned again, no conflict.
    h.emit(press(4, 9));
    await vi.runAllTimersAsync();
    expect(h.store.getState().phase).toBe('done');
    expect(h.calls).toEqual([['idle'], ['setConfig', 40, 70], ['mesStatic'], ['mesButtonMech'], ['idle']]);
    expect(h.edits).toEqual([
      ['setStatic', staticPairs],
      ['assignContact', 'b1', { kind: 'mech', pin_a: 2, pin_b: 6 }],
      ['assignContact', 'b2', { kind: 'mech', pin_a: 4, pin_b: 9 }],
    ]);
    expect(h.notes).toEqual([]);
  });

  it('moves a contact from its owner after the operator agrees', () => {
    const h = harness();
    h.store.actions.start();
    h.emit(measured);
    h.emit(press(9, 4));
    expect(h.store.getState().conflict).toEqual({ contact: { kind: 'mech', pin_a: 4, pin_b: 9 }, ownerId: 'b2' });
    h.store.actions.acceptConflict();
    expect(h.project().markers.map((m) => m.contact)).toEqual([{ kind: 'mech', pin_a: 4, pin_b: 9 }, null, null]);
    expect(h.store.getState().current).toBe('b2');
  });

  it('scans the free pins of a capacitive run and goes on after the calibration time-out with a warning', async () => {
    const h = harness({ capacitive: true });
    h.store.actions.start();
    h.emit({ kind: 'static_measure', payload: { pairs: Array.from({ length: 12 }, (_, i) => pair(2 * i, 'SHORT', 2 * i + 1, 'SHORT')) } });
    await vi.advanceTimersByTimeAsync(4999);
    expect(h.store.getState().phase).toBe('calibrating');
    await vi.advanceTimersByTimeAsync(1);
    expect(h.store.getState()).toMatchObject({ phase: 'buttons', current: 'b1' });
    expect(h.calls).toContainEqual(['mesButtonCap', [24]]);
    expect(h.notes).toEqual([['No calibration acknowledge from the device, continuing', 'warning']]);
    // The timer fires once: a late acknowledge changes nothing.
    h.emit({ kind: 'calib_done' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.notes.length).toBe(1);
  });

  it.each([
    ['a failed device call', (h: ReturnType<typeof harness>) => h.failing.set('mesStatic', 'no acknowledge for MesStatic within timeout (device busy? send IDLE)'), 'Discovery stopped: mes_static failed (no acknowledge for MesStatic within timeout (device busy? send IDLE))'],
    ['a failure raised by the page', (h: ReturnType<typeof harness>) => h.failing.set('mesStatic', new Error('demo device is not connected')), 'Discovery stopped: mes_static failed (Error: demo device is not connected)'],
  ])('ends the run on %s, still sending idle', async (_name, arrange, message) => {
    const h = harness();
    arrange(h);
    h.store.actions.start();
    await vi.runAllTimersAsync();
    expect(h.store.getState().phase).toBe('idle');
    expect(h.notes).toEqual([[message, 'error']]);
    expect(h.calls.at(-1)).toEqual(['idle']);
  });

  it('ends a run that loses the connection, and leaves a finished run alone', async () => {
    const h = harness();
    h.store.actions.start();
    h.emit(measured);
    h.emit(press(2, 6));
    h.setConnected(false);
    await vi.runAllTimersAsync();
    expect(h.store.getState().phase).toBe('idle');
    expect(h.notes).toEqual([['Discovery stopped: connection failed (device disconnected)', 'error']]);
    // What was assigned before stays in the project.
    expect(h.project().markers[0]?.contact).toEqual({ kind: 'mech', pin_a: 2, pin_b: 6 });

    h.setConnected(true);
    h.store.actions.start();
    h.store.actions.finish();
    h.setConnected(false);
    expect(h.notes.length).toBe(1);
  });

  it('ignores a late failure of a finished run in the run that follows it', async () => {
    const h = harness();
    h.store.actions.start();
    // Finish: its idle is still pending when the next run starts.
    h.holding.add('idle');
    h.store.actions.finish();
    h.holding.delete('idle');
    h.store.actions.start();
    expect(h.held.map((c) => c.name)).toEqual(['idle']);
    h.held[0]!.fail('no acknowledge for IDLE within timeout (device busy? send IDLE)');
    await vi.runAllTimersAsync();
    expect(h.store.running()).toBe(true);
    expect(h.notes).toEqual([]);
  });

  it('stops listening and cancels its timer when it goes away', async () => {
    const h = harness({ capacitive: true });
    h.store.actions.start();
    h.emit(measured);
    h.stop();
    expect(h.listeners()).toBe(0);
    await vi.advanceTimersByTimeAsync(6000);
    expect(h.store.getState().phase).toBe('calibrating');
    expect(h.notes).toEqual([]);
  });

  it('tells whether a run is under way', () => {
    const h = harness();
    expect(h.store.running()).toBe(false);
    h.store.actions.start();
    expect(h.store.running()).toBe(true);
    h.store.actions.finish();
    expect(h.store.running()).toBe(false);
  });
});
