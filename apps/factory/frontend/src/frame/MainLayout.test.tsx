// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { sampleProject } from '../demo/sampleProject';
import { createProject } from '../project/model';
import type { Project } from '../project/types';
import { MainLayout } from './MainLayout';
import { renderFrame, type Rig } from './testRig';

beforeEach(() => {
  // The canvas and the results table measure their boxes; jsdom lays nothing out.
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
});
// The whole window renders in jsdom: slow on a loaded machine.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
});

function start(stored: Record<string, string> = {}, inShell = false) {
  const storage = new Map(Object.entries(stored));
  const memory = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) };
  const rig = renderFrame(<MainLayout storage={memory} />, { inShell, storage });
  return rig;
}

const welcome = () => screen.queryByRole('dialog', { name: /Welcome to VX40B Factory/ });
const offer = () => screen.queryByRole('dialog', { name: 'Load the sample project?' });
const shownTab = () => document.querySelector('[role="tabpanel"]:not([hidden])')?.id;
const notification = () => document.querySelector('output[data-testid="notification"]')?.textContent;
const DONE = { 'factory-onboarding': 'done' };

describe('start-up', () => {
  const bodies = () =>
    [...document.querySelectorAll('[role="tabpanel"]')].map((panel) => `${panel.id}:${panel.childElementCount}`);

  it('draws the current tab first, the others right after the first paint, and keeps them all', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    try {
      start(DONE);
      expect(bodies()).toEqual(['tabpanel-project:1', 'tabpanel-discovery:0', 'tabpanel-test:0', 'tabpanel-settings:0']);
      // Two animation frames: the first one drew the tab.
      act(() => void vi.advanceTimersToNextFrame());
      expect(bodies()).toContain('tabpanel-test:0');
      act(() => void vi.advanceTimersToNextFrame());
      expect(bodies()).toEqual(['tabpanel-project:1', 'tabpanel-discovery:1', 'tabpanel-test:1', 'tabpanel-settings:1']);
      expect(performance.getEntriesByName('vx40b:painted')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('brings the other tabs also when no frame comes (a window not shown)', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    vi.stubGlobal('requestAnimationFrame', () => 1);
    try {
      start(DONE);
      await act(() => vi.advanceTimersByTimeAsync(249));
      expect(bodies()).toContain('tabpanel-settings:0');
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(bodies()).toContain('tabpanel-settings:1');
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it('keeps a tab chosen before the first paint mounted when the operator moves on', async () => {
    start(DONE);
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Test' }));
    await waitFor(() => expect(bodies()).toEqual(['tabpanel-project:1', 'tabpanel-discovery:1', 'tabpanel-test:1', 'tabpanel-settings:1']));
    expect(shownTab()).toBe('tabpanel-test');
  });

  it('draws no closed dialog, and keeps one that was opened for its closing', async () => {
    start(DONE);
    expect(document.querySelector('[aria-labelledby="about-title"]')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'About' }));
    const about = await screen.findByRole('dialog', { name: 'About VX40B Factory' });
    fireEvent.click(within(about).getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'About VX40B Factory' })).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'About' }));
    expect(await screen.findByRole('dialog', { name: 'About VX40B Factory' })).toBeTruthy();
  });
});

describe('the welcome dialog', () => {
  it.each([
    ['opens at the first start', {}, true],
    ['stays closed once dealt with', DONE, false],
  ])('%s', (_name, stored, open) => {
    start(stored);
    expect(welcome() !== null).toBe(open);
  });

  it.each([
    ['its skip button', () => fireEvent.click(screen.getByRole('button', { name: 'I have an VX40B, skip' }))],
    ['Escape', () => fireEvent.keyDown(welcome() as HTMLElement, { key: 'Escape' })],
  ])('remembers being dismissed by %s', async (_name, dismiss) => {
    const rig = start();
    dismiss();
    await waitFor(() => expect(welcome()).toBeNull());
    expect(rig.storage.get('factory-onboarding')).toBe('done');
  });

  it('opens again from Help, and starts the tour on the demo with the sample project', async () => {
    const rig = start(DONE);
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Welcome tour…' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Take the tour with the demo keypad' }));
    expect(await screen.findByRole('button', { name: 'Connecting the demo…' })).toBeTruthy();
    const card = await screen.findByRole('dialog', { name: 'The tester' });
    expect(within(card).getByText('Step 1 / 10')).toBeTruthy();
    expect(within(card).getByText(/^You are connected to the demo device/)).toBeTruthy();
    expect(rig.project().project.meta.name).toBe('Demo keypad 4x3');
    expect(rig.project().state).toMatchObject({ filePath: null, dirty: false });
    await waitFor(() => expect(welcome()).toBeNull());
    // The tour counts as the offer: it never comes in this run.
    expect(offer()).toBeNull();

    fireEvent.click(within(card).getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(shownTab()).toBe('tabpanel-project'));
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(shownTab()).toBe('tabpanel-discovery'));
    expect(screen.getByRole('dialog', { name: 'Discovery' })).toBeTruthy();

    fireEvent.keyDown(document.body, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Discovery' })).toBeNull());
    expect(rig.storage.get('factory-onboarding')).toBe('done');
  });

  it('asks before the tour replaces unsaved changes; Cancel keeps them and stores nothing', async () => {
    const rig = start();
    act(() => rig.project().setMeta({ name: 'Mine' }));
    fireEvent.click(screen.getByRole('button', { name: 'Take the tour with the demo keypad' }));
    expect(screen.getByText(/The current project has unsaved changes\. The tour replaces it/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Take the tour with the demo keypad' })).toBeTruthy();
    expect(rig.project().project.meta.name).toBe('Mine');
    expect(rig.storage.has('factory-onboarding')).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Take the tour with the demo keypad' }));
    fireEvent.click(screen.getByRole('button', { name: 'Discard and start the tour' }));
    await screen.findByRole('dialog', { name: 'The tester' });
    expect(rig.project().project.meta.name).toBe('Demo keypad 4x3');
  });

  it('refuses to start the tour while a series runs', async () => {
    const rig = start(DONE);
    act(() => rig.project().loadProject(sampleProject(new Date(0)), '/p/k.json'));
    await act(() => rig.device().actions.connectDemo());
    await act(() => rig.session().actions.start());
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Welcome tour…' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Take the tour with the demo keypad' }));
    expect(notification()).toBe('End the running series first');
    expect(rig.project().state.filePath).toBe('/p/k.json');
    expect(screen.queryByRole('dialog', { name: 'The tester' })).toBeNull();
  });
});

describe('the sample-project offer', () => {
  const withPicture = (): Project => ({ ...createProject(), image: { dataUrl: 'data:image/png;base64,AAAA', width: 1, height: 1 } });

  it('comes once when the demo connects to an empty project, and loads the sample into the Test tab', async () => {
    const rig = start(DONE);
    await act(() => rig.device().actions.connectDemo());
    expect(offer()).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Load sample' }));
    await waitFor(() => expect(offer()).toBeNull());
    expect(rig.project().project.meta.name).toBe('Demo keypad 4x3');
    expect(shownTab()).toBe('tabpanel-test');

    act(() => rig.project().newProject());
    await act(() => rig.device().actions.disconnect());
    await act(() => rig.device().actions.connectDemo());
    expect(offer()).toBeNull();
  });

  it.each([
    ['a project with a picture', (rig: ReturnType<typeof start>) => rig.project().loadProject(withPicture())],
    ['unsaved changes', (rig: ReturnType<typeof start>) => rig.project().setMeta({ notes: 'x' })],
  ])('does not come for %s', async (_name, arrange) => {
    const rig = start(DONE);
    act(() => arrange(rig));
    await act(() => rig.device().actions.connectDemo());
    expect(offer()).toBeNull();
  });

  it('waits for the welcome dialog to close', async () => {
    const rig = start();
    await act(() => rig.device().actions.connectDemo());
    expect(offer()).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'I have an VX40B, skip' }));
    await waitFor(() => expect(offer()).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Start empty' }));
    await waitFor(() => expect(offer()).toBeNull());
    expect(rig.project().project.markers).toEqual([]);
  });

  it('refuses to load the sample while a series runs', async () => {
    const rig = start(DONE);
    // A project file with a reference only counts as empty and can run a series.
    const referenceOnly = { ...createProject(), reference: sampleProject(new Date(0)).reference };
    act(() => rig.project().loadProject(referenceOnly, '/p/ref.json'));
    await act(() => rig.device().actions.connectDemo());
    await act(() => rig.session().actions.start());
    expect(rig.session().session.active).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Load sample' }));
    expect(notification()).toBe('End the running series first');
    expect(rig.project().state.filePath).toBe('/p/ref.json');
  });
});

describe('installing an application update', () => {
  const OFFER = { version: '0.2.0', current_version: '0.1.7', date: '2026-11-02T10:00:00Z', body: '- fix: faster' };

  /** The window in the shell, with an update offered from Help ▸ Check for updates…. */
  async function offered(): Promise<Rig> {
    const rig = start(DONE, true);
    rig.shell.answer('plugin:updater|check', () => OFFER);
    rig.shell.answer('plugin:updater|download_and_install', () => null);
    rig.shell.answer('plugin:process|restart', () => null);
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Check for updates…' }));
    await screen.findByRole('dialog', { name: /0\.2\.0 is available/ });
    return rig;
  }
  const installNow = () => fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
  const restarts = (rig: Rig) => rig.shell.callsOf('plugin:process|restart').length;

  const unsaved = async (rig: Rig) => act(() => rig.project().setMeta({ name: 'Mine' }));
  const inSeries = async (rig: Rig) => {
    act(() => rig.project().loadProject(sampleProject(new Date(0)), '/p/k.json'));
    await act(() => rig.device().actions.connectDemo());
    await act(() => rig.session().actions.start());
  };

  it.each<[string, (rig: Rig) => Promise<void>, string | null, boolean, string]>([
    ['with nothing unsaved', async () => {}, null, true, ''],
    ['with unsaved changes, once they are discarded', unsaved, 'Discard', true, ''],
    ['with unsaved changes, not when the operator cancels', unsaved, 'Cancel', false, ''],
    ['while a series runs, not at all', inSeries, null, false, 'End the running series first'],
  ])('restarts into the new version %s', async (_what, arrange, answer, installs, warning) => {
    const rig = await offered();
    await arrange(rig);
    installNow();
    if (answer !== null) {
      const dialog = await screen.findByRole('dialog', { name: 'Unsaved changes' });
      fireEvent.click(within(dialog).getByRole('button', { name: answer }));
    }
    if (installs) {
      await waitFor(() => expect(restarts(rig)).toBe(1));
    } else {
      await act(async () => {});
      expect(rig.shell.callsOf('plugin:updater|download_and_install')).toEqual([]);
      expect(restarts(rig)).toBe(0);
    }
    expect(notification()).toBe(warning);
  });

  it('restarts only once the live log\'s rows on their way are in their file', async () => {
    const rig = await offered();
    act(() => rig.project().loadProject(sampleProject(new Date(0)), '/p/k.json'));
    await act(() => rig.device().actions.connectDemo());
    rig.files.saveFileDialog.mockResolvedValue('/p/live.csv');
    let finish!: () => void;
    rig.files.appendTextFile.mockImplementation(() => new Promise<void>((done) => (finish = done)));
    await act(() => rig.session().actions.start(true));
    // The header block is on its way when the operator ends the series and installs.
    await waitFor(() => expect(rig.files.appendTextFile).toHaveBeenCalledOnce());
    act(() => rig.session().actions.stop());
    installNow();
    await waitFor(() => expect(rig.shell.callsOf('plugin:updater|download_and_install')).toHaveLength(1));
    await act(async () => {});
    expect(restarts(rig)).toBe(0);
    await act(async () => finish());
    await waitFor(() => expect(restarts(rig)).toBe(1));
  });
});
