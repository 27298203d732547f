// @vitest-environment jsdom
import { act, configure, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pinPair } from '../checks/testReference';
import type { DemoDevice } from '../demo/demoDevice';
import { useDemoDevice, useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { renderFrame } from '../frame/testRig';
import { createProject } from '../project/model';
import type { Marker, Project } from '../project/types';
import { ProjectTab } from './ProjectTab';

// Generous waits: the machine may be busy with other builds.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
});

function renderTab() {
  let device: DeviceContextValue | null = null;
  let demo: DemoDevice | null = null;
  function DeviceProbe() {
    device = useDevice();
    demo = useDemoDevice();
    return null;
  }
  const rig = renderFrame(
    <>
      <ProjectTab />
      <DeviceProbe />
    </>,
  );
  return {
    ...rig,
    device: () => device as unknown as DeviceContextValue,
    demo: () => demo as unknown as DemoDevice,
    async connectDemo() {
      await act(() => (device as unknown as DeviceContextValue).actions.connectDemo());
      await waitFor(() => expect((device as unknown as DeviceContextValue).connected).toBe(true));
    },
  };
}

const notification = () => screen.getByTestId('notification').textContent;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

const marker = (id: string, kind: Marker['kind'], name: string, contact: Marker['contact'] = null): Marker => ({
  id,
  kind,
  name,
  x: 0.5,
  y: 0.5,
  contact,
});

function projectWith(markers: Marker[], pairs = [pinPair(0, 'LED_A', 1, 'LED_C'), pinPair(1, 'LED_A', 2, 'LED_C'), pinPair(20, 'SHORT', 21, 'SHORT'), pinPair(22, 'LED_C', 23, 'LED_A')]): Project {
  return { ...createProject(new Date('2026-12-14T09:00:00.000Z')), markers, reference: { static: pairs } };
}

describe('the static reference scan', () => {
  it('is refused until connected, then replaces the reference with the first measurement', async () => {
    const rig = renderTab();
    expect(button('Scan static reference').disabled).toBe(true);
    fireEvent.mouseOver(button('Scan static reference').parentElement as HTMLElement);
    expect((await screen.findByRole('tooltip')).textContent).toBe('Connect the tester first');

    await rig.connectDemo();
    act(() => rig.demo().insert());
    fireEvent.click(button('Scan static reference'));
    expect(button('Scanning…').disabled).toBe(true);
    await waitFor(() => expect(notification()).toBe('Static reference updated: 3 pair(s)'));
    expect(rig.project().project.reference.static.map((p) => `${p.pin_a}-${p.pin_b}`)).toEqual(['0-1', '22-23', '20-21']);
    expect(screen.getByTestId('static-summary').textContent).toBe('3 pair(s) — LEDs and shorts of a good keypad.');
    expect(button('Scan static reference').disabled).toBe(false);
  });

  it('takes an empty measurement too', async () => {
    const rig = renderTab();
    act(() => rig.project().loadProject(projectWith([])));
    await rig.connectDemo();
    fireEvent.click(button('Scan static reference'));
    await waitFor(() => expect(notification()).toBe('Static reference updated: 0 pair(s)'));
    expect(rig.project().project.reference.static).toEqual([]);
    expect(screen.getByTestId('static-summary').textContent).toMatch(/^Not scanned yet\./);
  });

  it('gives up after 4 s without a measurement, and takes none later', async () => {
    const rig = renderTab();
    await rig.connectDemo();
    const silent = vi.spyOn(rig.demo(), 'mesStatic').mockResolvedValue(undefined);
    vi.useFakeTimers();
    fireEvent.click(button('Scan static reference'));
    await act(() => vi.advanceTimersByTimeAsync(3_990));
    expect(silent).toHaveBeenCalledOnce();
    expect(screen.queryByRole('button', { name: 'Scanning…' })).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(notification()).toBe('No static measurement received from the device');
    expect(rig.device().state.snackbar?.severity).toBe('error');
    expect(button('Scan static reference').disabled).toBe(false);
    vi.useRealTimers();
    silent.mockRestore();

    const before = rig.project().project;
    act(() => rig.demo().insert());
    await act(() => rig.device().backend.mesStatic());
    await waitFor(() => expect(rig.device().state.lastStatic).toHaveLength(3));
    expect(rig.project().project).toBe(before);
  });

  it('reports a refused command and sends nothing after it', async () => {
    const rig = renderTab();
    await rig.connectDemo();
    vi.spyOn(rig.demo(), 'idle').mockRejectedValue(new Error('tester busy'));
    const measure = vi.spyOn(rig.demo(), 'mesStatic');
    fireEvent.click(button('Scan static reference'));
    await waitFor(() => expect(notification()).toBe('Static scan: Error: tester busy'));
    expect(measure).not.toHaveBeenCalled();
    expect(button('Scan static reference').disabled).toBe(false);
    expect(rig.project().state.dirty).toBe(false);
  });
});

describe('the marker list and editor', () => {
  const markers = [
    marker('k1', 'button', 'K1', { kind: 'mech', pin_a: 6, pin_b: 2 }),
    marker('k2', 'button', 'K2'),
    marker('pwr', 'led', 'PWR', { kind: 'led', pin_a: 0, pin_b: 1 }),
  ];

  it('lists keys then LEDs with their contacts, and without markers says how to add one', () => {
    const rig = renderTab();
    expect(screen.getByText('No markers yet. Choose “Add key” or “Add LED” and click on the image.')).toBeTruthy();
    act(() => rig.project().loadProject(projectWith(markers)));
    const list = screen.getByTestId('marker-list');
    expect(within(list).getByText('Keys (2)')).toBeTruthy();
    expect(within(list).getByText('LEDs (1)')).toBeTruthy();
    const rows = [...list.querySelectorAll('[data-marker-row]')].map((row) => row.textContent);
    expect(rows).toEqual(['K17-3', 'K2unmapped', 'PWR1-2']);
  });

  it('renames, clears the contact and removes the selected marker', () => {
    const rig = renderTab();
    act(() => rig.project().loadProject(projectWith(markers)));
    fireEvent.click(screen.getByText('K1'));
    const name = screen.getByLabelText('Key name') as HTMLInputElement;
    fireEvent.change(name, { target: { value: '' } });
    expect(rig.project().project.markers[0]?.name).toBe('');
    fireEvent.change(name, { target: { value: ' Enter ' } });
    expect(rig.project().project.markers[0]?.name).toBe(' Enter ');
    expect(screen.getByText('Keys are mapped in the Discovery tab.')).toBeTruthy();
    expect(screen.getByTestId('contact-text').textContent).toBe('7-3');

    fireEvent.click(button('Clear contact mapping'));
    expect(rig.project().project.markers[0]?.contact).toBeNull();
    expect(screen.getByTestId('contact-text').textContent).toBe('—');
    expect(screen.queryByRole('button', { name: 'Clear contact mapping' })).toBeNull();

    fireEvent.click(button('Remove marker'));
    expect(rig.project().project.markers.map((m) => m.id)).toEqual(['k2', 'pwr']);
    expect(screen.queryByTestId('marker-editor')).toBeNull();
  });

  it('keeps the selection over a new project only when it holds the id', () => {
    const rig = renderTab();
    act(() => rig.project().loadProject(projectWith(markers)));
    fireEvent.click(screen.getByText('K2'));
    act(() => rig.project().loadProject(projectWith([marker('k2', 'button', 'Other')])));
    expect((screen.getByLabelText('Key name') as HTMLInputElement).value).toBe('Other');
    act(() => rig.project().loadProject(projectWith([marker('k9', 'button', 'K9')])));
    expect(screen.queryByTestId('marker-editor')).toBeNull();
  });

  it('keeps one tool chosen: pressing the chosen tool again keeps it', () => {
    renderTab();
    const tool = (name: string) => screen.getByRole('button', { name });
    fireEvent.click(tool('Add LED'));
    fireEvent.click(tool('Add LED'));
    expect(tool('Add LED').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByTestId('membrane-canvas').dataset.mode).toBe('add-led');
  });
});

describe('the LED mapper', () => {
  const leds = [
    marker('pwr', 'led', 'PWR', { kind: 'led', pin_a: 0, pin_b: 1 }),
    marker('err', 'led', 'ERR'),
    marker('dup', 'led', 'DUP', { kind: 'led', pin_a: 1, pin_b: 0 }),
  ];

  const chips = () => [...screen.getByTestId('led-pairs').querySelectorAll('.MuiChip-root')];
  const pin = (i: number) => screen.getByTestId('led-mapper').querySelector(`g[data-pin="${i}"]`) as Element;

  it('names each pair by its last owner and fills the chip of the marker being mapped', () => {
    const rig = renderTab();
    act(() => rig.project().loadProject(projectWith(leds)));
    fireEvent.click(screen.getByText('DUP'));
    expect(screen.getByText('Map LED “DUP”')).toBeTruthy();
    expect(chips().map((c) => c.textContent)).toEqual(['1-2', '2-3', '23-24']);
    expect(chips()[0]?.className).toMatch(/MuiChip-filled/);
    expect(chips()[1]?.className).toMatch(/MuiChip-outlined/);

    fireEvent.click(screen.getByText('ERR'));
    expect(chips().map((c) => c.textContent)).toEqual(['1-2 · DUP', '2-3', '23-24']);
  });

  it('assigns a chip, a pin of one pair, and nothing for a pin of two pairs', () => {
    const rig = renderTab();
    act(() => rig.project().loadProject(projectWith(leds)));
    fireEvent.click(screen.getByText('ERR'));
    const contact = () => rig.project().project.markers[1]?.contact;

    fireEvent.click(pin(1)); // pins 0-1 and 1-2 both hold it
    expect(contact()).toBeNull();
    fireEvent.click(pin(20)); // a short, not an LED
    expect(contact()).toBeNull();
    fireEvent.click(pin(23));
    expect(contact()).toEqual({ kind: 'led', pin_a: 22, pin_b: 23 });
    expect([...screen.getByTestId('led-mapper').querySelectorAll('[data-selection]')].map((c) => c.closest('g')?.getAttribute('data-pin'))).toEqual(['22', '23']);
    fireEvent.click(chips()[1] as Element);
    expect(contact()).toEqual({ kind: 'led', pin_a: 1, pin_b: 2 });
  });

  it.each([
    [[], 'Scan the static reference first (needs a connected tester with a good keypad inserted).'],
    [[pinPair(20, 'SHORT', 21, 'SHORT')], 'The static scan found no LED pairs.'],
  ])('with the reference %j says %s', (pairs, text) => {
    const rig = renderTab();
    act(() => rig.project().loadProject(projectWith(leds, pairs)));
    fireEvent.click(screen.getByText('ERR'));
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByTestId('led-pairs')).toBeNull();
  });
});

describe('while a series runs', () => {
  it('locks the fields, the tools, the image and the scan; the list still selects', async () => {
    const rig = renderTab();
    act(() => rig.project().loadProject(projectWith([marker('pwr', 'led', 'PWR')])));
    fireEvent.click(screen.getByText('Add key'));
    fireEvent.click(screen.getByText('PWR'));
    expect(screen.getByTestId('led-mapper')).toBeTruthy();
    await rig.connectDemo();

    await act(() => rig.session().actions.start());
    expect(rig.session().session.active).toBe(true);
    for (const label of ['Project name', 'Client', 'Operator', 'Lot', 'Notes']) {
      expect((screen.getByLabelText(label) as HTMLInputElement).disabled).toBe(true);
    }
    expect((screen.getByRole('button', { name: 'Add key' }) as HTMLButtonElement).disabled).toBe(true);
    expect(button('Load image…').disabled).toBe(true);
    expect(button('Scan static reference').disabled).toBe(true);
    expect(screen.getByTestId('membrane-canvas').dataset.mode).toBe('view');
    const placeholderButton = () => within(screen.getByTestId('canvas-placeholder')).queryByRole('button');
    expect(placeholderButton()).toBeNull();
    expect(screen.queryByTestId('marker-editor')).toBeNull();
    expect(screen.queryByTestId('led-mapper')).toBeNull();
    fireEvent.click(screen.getByText('PWR'));
    expect(screen.queryByTestId('marker-editor')).toBeNull();
    // Each locked control says why.
    for (const control of [screen.getByLabelText('Project name'), button('Load image…'), button('Scan static reference')]) {
      fireEvent.mouseOver(control.closest('span') as HTMLElement);
      await waitFor(() => expect(screen.getByRole('tooltip').textContent).toBe('End the running series first'));
      fireEvent.mouseLeave(control.closest('span') as HTMLElement);
      await waitFor(() => expect(screen.queryByRole('tooltip')).toBeNull());
    }

    act(() => rig.session().actions.stop());
    expect(screen.getByTestId('membrane-canvas').dataset.mode).toBe('add-button');
    expect(screen.getByTestId('led-mapper')).toBeTruthy();
    expect(placeholderButton()?.textContent).toBe('Load image…');
  });
});
