// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DeviceProvider, useDevice } from '../device/DeviceProvider';
import type { DeviceActions } from '../device/deviceStore';
import { createProject } from '../project/model';
import { ProjectProvider, useProject } from '../project/ProjectProvider';
import type { ProjectActions } from '../project/projectStore';
import type { Project } from '../project/types';
import { DemoPanel } from './DemoPanel';
import { createDemoDevice, type DemoDevice } from './demoDevice';
import { defaultDemoKeypad } from './demoKeypad';

let device: DemoDevice;
let deviceActions: DeviceActions;
let projectActions: ProjectActions;

function Grab() {
  deviceActions = useDevice().actions;
  projectActions = useProject();
  return null;
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function connectDemo() {
  await act(async () => {
    const done = deviceActions.connectDemo();
    await vi.advanceTimersByTimeAsync(250);
    await done;
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  device = createDemoDevice();
  render(
    <DeviceProvider demo={device} inShell={false}>
      <ProjectProvider options={{ setTitle: () => {} }}>
        <Grab />
        <DemoPanel />
      </ProjectProvider>
    </DeviceProvider>,
  );
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const keyButtons = () =>
  within(screen.getByTestId('demo-panel').querySelector('[data-tour="demo-keys"]') as HTMLElement).getAllByRole(
    'button',
  ) as HTMLButtonElement[];

async function scanningMech() {
  await act(async () => {
    const scan = device.mesButtonMech();
    await vi.advanceTimersByTimeAsync(5);
    await scan;
  });
}

describe('DemoPanel', () => {
  it('shows only while the demo device is the connected source', async () => {
    expect(screen.queryByTestId('demo-panel')).toBeNull();
    await connectDemo();
    expect(screen.getByTestId('demo-panel')).toBeTruthy();
    await act(() => deviceActions.disconnect());
    expect(screen.queryByTestId('demo-panel')).toBeNull();
  });

  it('inserts and removes the keypad, enabling what fits', async () => {
    await connectDemo();
    expect([button('Insert keypad').disabled, button('Remove').disabled]).toEqual([false, true]);
    expect(keyButtons().every((b) => b.disabled)).toBe(true);
    fireEvent.click(button('Insert keypad'));
    expect(device.inserted).toBe(true);
    expect([button('Insert keypad').disabled, button('Remove').disabled]).toEqual([true, false]);
    expect(keyButtons().map((b) => b.textContent)).toEqual([...'123456789*0#']);
    expect(keyButtons().some((b) => b.disabled)).toBe(false);
    expect(button('Press an unknown key').disabled).toBe(true);
    fireEvent.click(button('Remove'));
    expect(device.inserted).toBe(false);
  });

  it('taps a key while scanning and shows the scan in the title', async () => {
    await connectDemo();
    const seen: string[] = [];
    await device.onDeviceEvent((e) => {
      if (e.kind === 'button_mech') seen.push(e.payload.pairs.map((p) => `${p.pin_a}-${p.pin_b}:${p.state_a}`).join());
    });
    fireEvent.click(button('Insert keypad'));
    await scanningMech();
    expect(screen.getByText(/scanning \(mech\)/)).toBeTruthy();
    fireEvent.click(keyButtons()[4]!);
    expect(keyButtons()[4]!.className).toMatch(/contained/i);
    await advance(150);
    expect(keyButtons()[4]!.className).not.toMatch(/contained/i);
    fireEvent.click(button('Press an unknown key'));
    await advance(150);
    expect(seen).toEqual(['7-3:BUT1', '7-3:BUT0', '9-10:BUT1', '9-10:BUT0']);
  });

  it('switches faults and shows the buzzer', async () => {
    await connectDemo();
    expect(screen.getByText('—')).toBeTruthy();
    fireEvent.click(screen.getByRole('switch', { name: 'Stuck key' }));
    expect(device.faults).toEqual(['stuckKey']);
    await act(async () => {
      const buzz = device.buzErr();
      await vi.advanceTimersByTimeAsync(5);
      await buzz;
    });
    expect(screen.getByText('Beep: ERROR')).toBeTruthy();
    await act(async () => {
      const buzz = device.buzOk();
      await vi.advanceTimersByTimeAsync(5);
      await buzz;
    });
    expect(screen.getByText('Beep: OK')).toBeTruthy();
  });

  describe('sync with the project', () => {
    const withReferenceOnly = (): Project => ({
      ...createProject(),
      reference: { static: [{ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 }] },
    });
    const withTouchKey = (): Project => ({
      ...createProject(),
      markers: [{ id: 'a', kind: 'button', name: 'OK', x: 0.5, y: 0.5, contact: { kind: 'touch', pin: 11 } }],
    });

    it('rewires the keypad when a project is loaded, not on edits', async () => {
      await connectDemo();
      expect(device.dut).toBe(defaultDemoKeypad);
      act(() => projectActions.loadProject(withReferenceOnly(), null));
      expect(screen.getByText('No keys: the project has no mapped keys yet.')).toBeTruthy();
      act(() => projectActions.loadProject(withTouchKey(), null));
      expect(keyButtons().map((b) => b.textContent)).toEqual(['OK']);
      act(() => projectActions.assignContact('a', { kind: 'touch', pin: 12 }));
      expect(device.dut.keys[0]!.contact).toEqual({ kind: 'touch', pin: 11 });
      fireEvent.click(button('Sync'));
      expect(device.dut.keys[0]!.contact).toEqual({ kind: 'touch', pin: 12 });
    });

    it('keeps its keypad and the keys held down when the demo device connects again', async () => {
      act(() => projectActions.loadProject(withTouchKey(), null));
      await connectDemo();
      act(() => projectActions.assignContact('a', { kind: 'touch', pin: 12 }));
      fireEvent.click(button('Insert keypad'));
      act(() => device.setKey(0, true));
      await act(() => deviceActions.disconnect());
      await connectDemo();
      expect(device.dut.keys[0]!.contact).toEqual({ kind: 'touch', pin: 11 });
      expect(device.pressed).toEqual([0]);
    });

    it('syncs when it is first shown', async () => {
      act(() => projectActions.loadProject(withTouchKey(), null));
      expect(device.dut).toBe(defaultDemoKeypad);
      await connectDemo();
      expect(device.dut.keys.map((k) => k.label)).toEqual(['OK']);
    });
  });
});
