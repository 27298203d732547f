// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { sampleProject } from '../demo/sampleProject';
import { renderFrame, type Rig } from '../frame/testRig';
import type { Project } from '../project/types';
import { SeriesPanel } from '../testScreen/SeriesPanel';
import { startRefusal } from '../testScreen/testTabModel';
import { useProject } from '../project/ProjectProvider';
import { useSession } from '../series/SessionProvider';
import { useDevice } from '../device/DeviceProvider';
import { useDiscoveryRunning } from './DiscoveryProvider';
import { DiscoveryTab } from './DiscoveryTab';
import { DISCOVERY_RUNNING_REFUSAL } from './discoveryStore';

// The whole tab renders in jsdom: slow on a loaded machine.
configure({ asyncUtilTimeout: 5000 });

afterEach(cleanup);

const prompt = () => screen.getByTestId('discovery-prompt').textContent;
// The sample keypad's markers are key-1 (K1), key-2 (K2), …
const keyChip = (id: string) => {
  const chip = document.querySelector<HTMLElement>(`[data-key-row="${id}"] .MuiChip-root`);
  if (chip === null) throw new Error(`no key row ${id}`);
  return chip;
};

// The sample keypad with K1 not mapped yet; K2 keeps its stored contact.
function unmappedK1(): Project {
  const project = sampleProject(new Date(0));
  return { ...project, markers: project.markers.map((m) => (m.name === 'K1' ? { ...m, contact: null } : m)) };
}

async function connected(rig: Rig, project: Project) {
  act(() => rig.project().loadProject(project));
  await act(() => rig.device().actions.connectDemo());
  act(() => rig.demo.insert());
}

async function startRun(rig: Rig) {
  fireEvent.click(screen.getByRole('button', { name: 'Start discovery' }));
  await waitFor(() => expect(prompt()).toBe('Press key “K1” on the keypad'));
  // The scan request reaches the demo a moment after the prompt.
  await waitFor(() => expect(rig.demo.isStreaming).toBe('mech'));
}

describe('DiscoveryTab on the demo device', () => {
  it('maps a key, asks before it moves a contact and keeps the dialog open until the operator decides', async () => {
    const rig = renderFrame(<DiscoveryTab />, { inShell: false });
    await connected(rig, unmappedK1());
    await startRun(rig);
    expect(screen.getByTestId('discovery-progress').textContent).toBe('1 / 12');
    expect(keyChip('key-1').textContent).toBe('unmapped');

    // Key "2" of the demo keypad closes 3-8, which K2 holds.
    act(() => rig.demo.tapKey(1));
    const dialog = await screen.findByRole('dialog', { name: 'Key already mapped' });
    expect(within(dialog).getByText('Contact 3-8 is already assigned to “K2”. Move it to “K1”?')).toBeTruthy();

    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.click(document.querySelector('.MuiBackdrop-root') as HTMLElement);
    act(() => rig.demo.tapKey(2));
    expect(screen.getByRole('dialog', { name: 'Key already mapped' })).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Keep, press another key' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(prompt()).toBe('Press key “K1” on the keypad');

    act(() => rig.demo.tapKey(1));
    fireEvent.click(await screen.findByRole('button', { name: 'Move it here' }));
    await waitFor(() => expect(prompt()).toBe('Press key “K2” on the keypad'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(screen.getByTestId('discovery-progress').textContent).toBe('2 / 12');
    const markers = rig.project().project.markers;
    expect(markers.find((m) => m.name === 'K1')?.contact).toEqual({ kind: 'mech', pin_a: 2, pin_b: 7 });
    expect(markers.find((m) => m.name === 'K2')?.contact).toBeNull();
    expect(rig.project().state.dirty).toBe(true);
    expect(keyChip('key-1').className).toMatch(/colorSuccess/);
    expect(keyChip('key-2').textContent).toBe('unmapped');

    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(prompt()).toBe('Press key “K1” on the keypad');
    fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    expect(prompt()).toBe('Discovery finished. Check the mapping in the list, then save the project.');
    expect(screen.getByRole('button', { name: 'Run again' })).toBeTruthy();
    // Finish keeps the assignment.
    expect(rig.project().project.markers.find((m) => m.name === 'K1')?.contact).toEqual({ kind: 'mech', pin_a: 2, pin_b: 7 });
  });

  it('ends the run when the demo device goes, with what was assigned kept', async () => {
    const rig = renderFrame(<DiscoveryTab />, { inShell: false });
    await connected(rig, unmappedK1());
    await startRun(rig);
    await act(() => rig.device().actions.disconnect());
    await waitFor(() => expect(screen.getByTestId('notification').textContent).toBe('Discovery stopped: connection failed (device disconnected)'));
    expect(prompt()).toMatch(/^Insert a known-good keypad/);
    expect(screen.getByText('Connect the VX40B (or the demo device) to run discovery.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Start discovery' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('DiscoveryTab start button', () => {
  it.each([
    ['not connected', false, sampleProject(new Date(0)), true, 'Connect the VX40B (or the demo device) to run discovery.'],
    ['no key markers', true, { ...sampleProject(new Date(0)), markers: [] }, true, 'Place key markers on the image in the Project tab first.'],
    ['connected with keys', true, sampleProject(new Date(0)), false, null],
  ])('%s', async (_name, connect, project, disabled, note) => {
    const rig = renderFrame(<DiscoveryTab />, { inShell: false });
    act(() => rig.project().loadProject(project));
    if (connect) await act(() => rig.device().actions.connectDemo());
    const button = screen.getByRole('button', { name: 'Start discovery' }) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(button.getAttribute('data-tour')).toBe('discovery-start');
    if (note !== null) expect(screen.getByText(note)).toBeTruthy();
  });

  it('stays disabled while a series runs', async () => {
    const rig = renderFrame(<DiscoveryTab />, { inShell: false });
    await connected(rig, sampleProject(new Date(0)));
    await act(() => rig.session().actions.start());
    expect(rig.session().session.active).toBe(true);
    expect((screen.getByRole('button', { name: 'Start discovery' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

function SeriesStart() {
  const { session, actions } = useSession();
  const { connected } = useDevice();
  const { reference, project } = useProject();
  const refusal = startRefusal(connected, reference, project.config.capacitive, useDiscoveryRunning());
  return <SeriesPanel session={session} actions={actions} canStart={refusal === null} refusal={refusal} />;
}

describe('a series during a key discovery', () => {
  it('cannot be started from the buttons or the action, with the reason given', async () => {
    const rig = renderFrame(
      <>
        <DiscoveryTab />
        <SeriesStart />
      </>,
      { inShell: false },
    );
    await connected(rig, unmappedK1());
    await startRun(rig);
    const start = screen.getByRole('button', { name: 'Start series' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    expect(screen.getByLabelText(DISCOVERY_RUNNING_REFUSAL)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Start with live CSV…' }) as HTMLButtonElement).disabled).toBe(true);

    await act(() => rig.session().actions.start());
    expect(rig.session().session.active).toBe(false);
    expect(screen.getByTestId('notification').textContent).toBe(DISCOVERY_RUNNING_REFUSAL);

    fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    expect((screen.getByRole('button', { name: 'Start series' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
