// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createProject } from '../project/model';
import { serializeProject } from '../project/projectFile';
import { LOG_WAIT_MS } from '../series/untilLogWritten';
import { MenuBar, projectCaption } from './MenuBar';
import { renderFrame, type Rig } from './testRig';

afterEach(() => {
  cleanup();
  Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
});

const choose = async (menu: 'File' | 'Help', item: string) => {
  fireEvent.click(screen.getByRole('button', { name: menu }));
  fireEvent.click(await screen.findByRole('menuitem', { name: item }));
};

const notification = () => screen.getByTestId('notification').textContent;

function named(name: string) {
  const project = createProject();
  project.meta.name = name;
  return project;
}

function withChanges(rig: Rig, name = 'Changed') {
  act(() => rig.project().setMeta({ name }));
}

describe('the project caption', () => {
  it.each<[string, string, boolean, string | null, string]>([
    ['a new project', '', false, null, 'Untitled project'],
    ['a changed nameless project', '  ', true, null, '• Untitled project'],
    ['a saved project', ' Keypad ', false, '/p/k.json', 'Keypad — /p/k.json'],
    ['a changed saved project', 'Keypad', true, '/p/k.json', '• Keypad — /p/k.json'],
  ])('of %s', (_what, name, dirty, filePath, caption) => {
    expect(projectCaption({ project: named(name), dirty, filePath })).toBe(caption);
  });

  it('follows the project store', () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    expect(screen.getByTestId('project-caption').textContent).toBe('Untitled project');
    withChanges(rig, 'K7');
    expect(screen.getByTestId('project-caption').textContent).toBe('• K7');
    expect(document.title).toBe('• K7 — VX40B Factory');
  });
});

describe('the File menu', () => {
  it('opens a project at once when nothing is unsaved', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    rig.files.openFileDialog.mockResolvedValue('/p/a.json');
    rig.files.readTextFile.mockResolvedValue(serializeProject(named('From disk')));
    await choose('File', 'Open project…');
    await waitFor(() => expect(rig.project().project.meta.name).toBe('From disk'));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(notification()).toBe('Opened /p/a.json');
  });

  it('asks about unsaved changes; Cancel runs nothing', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    withChanges(rig);
    await choose('File', 'New project');
    const dialog = await screen.findByRole('dialog', { name: 'Unsaved changes' });
    expect(within(dialog).getByText('The current project has unsaved changes. Save them first?')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(rig.project().project.meta.name).toBe('Changed');
    expect(rig.project().state.dirty).toBe(true);
  });

  it('Discard runs the command without saving', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    withChanges(rig);
    await choose('File', 'New project');
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(rig.project().project.meta.name).toBe(''));
    expect(rig.project().state).toMatchObject({ dirty: false, loadId: 1 });
    expect(rig.files.saveTextFile).not.toHaveBeenCalled();
  });

  it('Save runs the command once the project is written', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    withChanges(rig, 'Keep me');
    rig.files.saveFileDialog.mockResolvedValue('/p/keep.json');
    let finish!: () => void;
    rig.files.saveTextFile.mockImplementation(() => new Promise<void>((done) => (finish = done)));
    await choose('File', 'New project');
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    await waitFor(() => expect(rig.files.saveTextFile).toHaveBeenCalledOnce());
    expect(rig.files.saveFileDialog.mock.calls[0]![0].defaultPath).toBe('Keep_me.json');
    // Not before the write has finished.
    expect(rig.project().project.meta.name).toBe('Keep me');
    await act(async () => finish());
    await waitFor(() => expect(rig.project().project.meta.name).toBe(''));
    expect(rig.files.saveTextFile.mock.calls[0]![1]).toContain('"name": "Keep me"');
  });

  it.each<[string, (rig: Rig) => void]>([
    ['a cancelled save dialog', (rig) => rig.files.saveFileDialog.mockResolvedValue(null)],
    ['a failed write', (rig) => {
      rig.files.saveFileDialog.mockResolvedValue('/p/x.json');
      rig.files.saveTextFile.mockRejectedValue('Permission denied (os error 13)');
    }],
  ])('Save followed by %s does not run the command', async (_what, arrange) => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    withChanges(rig);
    arrange(rig);
    await choose('File', 'New project');
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    await waitFor(() => expect(rig.files.saveFileDialog).toHaveBeenCalled());
    await act(async () => {});
    expect(rig.project().project.meta.name).toBe('Changed');
    expect(rig.project().state.loadId).toBe(0);
  });

  it('Quit with unsaved changes: Discard closes the window without saving', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    withChanges(rig);
    await choose('File', 'Quit');
    expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(0);
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(1));
    expect(rig.files.saveTextFile).not.toHaveBeenCalled();
  });

  it('Quit with unsaved changes: Save closes the window only after the project was written', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    withChanges(rig);
    rig.files.saveFileDialog.mockResolvedValue('/p/q.json');
    let finish!: () => void;
    rig.files.saveTextFile.mockImplementation(() => new Promise<void>((done) => (finish = done)));
    await choose('File', 'Quit');
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    await waitFor(() => expect(rig.files.saveTextFile).toHaveBeenCalled());
    expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(0);
    await act(async () => finish());
    await waitFor(() => expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(1));
  });

  it('Quit reports a window that cannot be closed', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    rig.shell.fail('plugin:window|close', 'command plugin:window|close not allowed by main-capability');
    await choose('File', 'Quit');
    await waitFor(() =>
      expect(notification()).toBe('Could not close the window: command plugin:window|close not allowed by main-capability'),
    );
    expect(screen.getByTestId('notification').dataset.severity).toBe('error');
  });

  it.each<[string, boolean, number]>([
    // Sooner than the wait's end: the window goes as soon as the file has answered.
    ['once the rows on their way are in the file', true, LOG_WAIT_MS * 0.75],
    ['after a while when the file does not answer', false, LOG_WAIT_MS + 2000],
  ])('Quit after a series with a live CSV closes the window %s', async (_when, answers, within) => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    await act(() => rig.device().actions.connectDemo());
    act(() => rig.project().setStatic([{ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 0, vdrop_ba: 0 }]));
    rig.files.saveFileDialog.mockResolvedValue('/p/live.csv');
    let finish!: () => void;
    rig.files.appendTextFile.mockImplementation(() => new Promise<void>((done) => (finish = done)));
    await act(() => rig.session().actions.start(true));
    expect(rig.session().session.active).toBe(true);
    // The header block is on its way when the operator ends the series and quits.
    await waitFor(() => expect(rig.files.appendTextFile).toHaveBeenCalledOnce());
    act(() => rig.session().actions.stop());
    await choose('File', 'Quit');
    // The reference taught is a change of the project.
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await act(async () => {});
    expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(0);
    if (answers) await act(async () => finish());
    await waitFor(() => expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(1), { timeout: within });
    expect(rig.files.appendTextFile.mock.calls[0]![0]).toBe('/p/live.csv');
  });

  it('Quit outside the window asks the browser to close the page', async () => {
    const close = vi.spyOn(window, 'close').mockImplementation(() => {});
    renderFrame(<MenuBar onDemoMode={() => {}} />, { inShell: false });
    await choose('File', 'Quit');
    await waitFor(() => expect(close).toHaveBeenCalledOnce());
  });

  it('Save and Save as are not guarded', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    withChanges(rig);
    rig.files.saveFileDialog.mockResolvedValue('/p/s.json');
    await choose('File', 'Save project as…');
    await waitFor(() => expect(rig.project().state).toMatchObject({ dirty: false, filePath: '/p/s.json' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    withChanges(rig, 'Again');
    await choose('File', 'Save project');
    await waitFor(() => expect(rig.files.saveTextFile).toHaveBeenCalledTimes(2));
    expect(rig.files.saveFileDialog).toHaveBeenCalledOnce();
    expect(rig.files.saveTextFile.mock.calls[1]![0]).toBe('/p/s.json');
  });

  it('outside the window, saving only warns', async () => {
    renderFrame(<MenuBar onDemoMode={() => {}} />, { inShell: false });
    await choose('File', 'Save project');
    await waitFor(() => expect(notification()).toBe('Saving files is only available in the desktop app'));
    await choose('File', 'Open project…');
    await waitFor(() => expect(notification()).toBe('Opening files is only available in the desktop app'));
  });

  it('groups its items with separators, which the arrow keys pass over', async () => {
    renderFrame(<MenuBar onDemoMode={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'File' }));
    const menu = await screen.findByRole('menu');
    const entries = [...menu.children].map((el) => (el.getAttribute('role') === 'separator' ? '—' : el.textContent));
    expect(entries).toEqual(['New project', 'Open project…', 'Save project', 'Save project as…', '—', 'Export results as CSV…', '—', 'Quit']);
    // From the first group the keys go on to Quit: the export is disabled without results.
    await waitFor(() => expect(document.activeElement?.textContent).toBe('New project'));
    const steps: string[] = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp']) {
      fireEvent.keyDown(document.activeElement!, { key });
      steps.push(document.activeElement?.textContent ?? '');
    }
    expect(steps).toEqual(['Open project…', 'Save project', 'Save project as…', 'Quit', 'Save project as…']);
  });

  it('keeps the export disabled until a series has results', async () => {
    renderFrame(<MenuBar onDemoMode={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'File' }));
    const item = await screen.findByRole('menuitem', { name: 'Export results as CSV…' });
    expect(item.getAttribute('aria-disabled')).toBe('true');
  });
});

describe('the Help menu', () => {
  it('connects the demo device through the action it is given', async () => {
    const onDemoMode = vi.fn();
    renderFrame(<MenuBar onDemoMode={onDemoMode} />);
    await choose('Help', 'Demo mode (no hardware)');
    expect(onDemoMode).toHaveBeenCalledOnce();
  });

  it('opens the maker site through the shell', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    rig.shell.answer('plugin:opener|open_url', () => null);
    await choose('Help', 'Online help');
    await waitFor(() => expect(rig.shell.callsOf('plugin:opener|open_url')).toHaveLength(1));
    expect(rig.shell.callsOf('plugin:opener|open_url')[0]!.args.url).toMatch(/^https:\/\//);
  });

  it.each([
    ['without a tester', null, true],
    ['while a failed flash left the tester in its bootloader', { phase: 'error', message: 'write-memory failed' }, false],
    ['while a firmware update runs', { phase: 'flashing', progress: 0.4 }, true],
  ])('offers "Update device firmware…" %s: disabled %s', async (_what, progress, disabled) => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    await waitFor(() => expect(rig.shell.listenerCount('fw-update')).toBe(1));
    if (progress !== null) act(() => rig.shell.emit('fw-update', progress));
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    const item = await screen.findByRole('menuitem', { name: 'Update device firmware…' });
    expect(item.getAttribute('aria-disabled') === 'true').toBe(disabled);
  });

  it('shows the About dialog with the version and the device', async () => {
    renderFrame(<MenuBar onDemoMode={() => {}} />);
    await choose('Help', 'About');
    const dialog = await screen.findByRole('dialog', { name: 'About VX40B Factory' });
    expect(within(dialog).getByText('Version 0.1.7')).toBeTruthy();
    expect(within(dialog).getByText('No device connected')).toBeTruthy();
    expect(within(dialog).getByText('by QUORVANE')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it.each<[string, ((rig: Rig) => void), string | null]>([
    ['opens it through the shell', (rig) => rig.shell.answer('plugin:opener|open_url', () => null), null],
    [
      'reports a site that does not open',
      (rig) => rig.shell.fail('plugin:opener|open_url', 'no browser found'),
      'Could not open the web site: no browser found',
    ],
  ])('links the About dialog to the maker site, and %s', async (_what, arrange, failure) => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    arrange(rig);
    await choose('Help', 'About');
    const dialog = await screen.findByRole('dialog', { name: 'About VX40B Factory' });
    const link = within(dialog).getByRole('link', { name: 'www.quorvane.com' });
    expect(link.getAttribute('href')).toBe('https://www.quorvane.com/');
    // The window itself never follows it.
    expect(fireEvent.click(link)).toBe(false);
    await waitFor(() => expect(rig.shell.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(['https://www.quorvane.com/']));
    if (failure !== null) {
      await waitFor(() => expect(notification()).toBe(failure));
    } else {
      await act(async () => {});
      expect(screen.queryByTestId('notification')?.textContent ?? '').toBe('');
    }
  });
});

describe('the theme switch', () => {
  it('toggles the mode and stores it', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    const button = screen.getByTestId('theme-switch');
    expect(button.getAttribute('aria-label')).toBe('Switch to dark mode');
    fireEvent.click(button);
    await waitFor(() => expect(screen.getByTestId('theme-switch').getAttribute('aria-label')).toBe('Switch to light mode'));
    expect(rig.storage.get('theme-mode')).toBe('dark');
  });
});

describe('a close request of the window frame', () => {
  const request = (rig: Rig) => act(() => rig.shell.emit('close-requested', null));
  const listening = (rig: Rig) => waitFor(() => expect(rig.shell.listenerCount('close-requested')).toBe(1));

  it('is held, then closes the window at once when nothing is unsaved', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    await listening(rig);
    request(rig);
    await waitFor(() => expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(1));
    const names = rig.shell.calls.map((c) => c.name).filter((n) => n.startsWith('plugin:window'));
    expect(names).toEqual(['plugin:window|hold_close', 'plugin:window|close']);
  });

  it('keeps the window open with unsaved changes until the operator decides', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    await listening(rig);
    withChanges(rig);
    request(rig);
    const dialog = await screen.findByRole('dialog', { name: 'Unsaved changes' });
    expect(rig.shell.callsOf('plugin:window|hold_close')).toHaveLength(1);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(0);

    request(rig);
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(1));
  });

  it.each([
    ['a running firmware update', { phase: 'flashing', progress: 0.4 }, true],
    ['a firmware update that failed', { phase: 'error', message: 'x' }, false],
  ])('with %s', async (_name, progress, refused) => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    await listening(rig);
    act(() => rig.shell.emit('fw-update', progress));
    request(rig);
    if (refused) {
      await waitFor(() => expect(notification()).toBe('A firmware update is running: wait until it has finished'));
      expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(0);
      // File ▸ Quit refuses the same way.
      await choose('File', 'Quit');
      expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(0);
    } else {
      await waitFor(() => expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(1));
    }
  });

  it('is refused while a series runs, like Quit', async () => {
    const rig = renderFrame(<MenuBar onDemoMode={() => {}} />);
    await listening(rig);
    await act(() => rig.device().actions.connectDemo());
    act(() => rig.project().setStatic([{ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 0, vdrop_ba: 0 }]));
    await act(() => rig.session().actions.start());
    expect(rig.session().session.active).toBe(true);
    request(rig);
    await waitFor(() => expect(notification()).toBe('End the running series first'));
    expect(rig.shell.callsOf('plugin:window|hold_close')).toHaveLength(1);
    expect(rig.shell.callsOf('plugin:window|close')).toHaveLength(0);
  });
});

