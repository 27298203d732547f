import { describe, expect, it, vi } from 'vitest';
import type { Severity } from '../device/deviceReducer';
import { createProject } from './model';
import { parseProject, serializeProject } from './projectFile';
import { OPEN_OUTSIDE_SHELL, SAVE_OUTSIDE_SHELL, createProjectStore, projectTitle, type ProjectStoreOptions } from './projectStore';
import type { Project } from './types';

const T0 = new Date(Date.UTC(2026, 0, 1, 8));
const T1 = new Date(Date.UTC(2026, 0, 1, 9));

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(overrides: Partial<ProjectStoreOptions> = {}) {
  const notes: Array<[string, Severity]> = [];
  const titles: string[] = [];
  const written: Array<[string, string]> = [];
  let clock = T0;
  const options: ProjectStoreOptions = {
    inShell: () => true,
    notify: (message, severity) => notes.push([message, severity]),
    openFileDialog: vi.fn(async () => '/projects/open.json'),
    saveFileDialog: vi.fn(async () => '/projects/saved.json'),
    readTextFile: vi.fn(async () => serializeProject(named('From file'))),
    saveTextFile: vi.fn(async (path: string, contents: string) => {
      written.push([path, contents]);
    }),
    readFileBase64: vi.fn(async () => ({ data_url: '', mime: '', size: 0 })),
    setTitle: (title) => titles.push(title),
    now: () => clock,
    ...overrides,
  };
  const store = createProjectStore(options);
  return {
    store,
    options,
    notes,
    titles,
    written,
    tick: (to: Date) => {
      clock = to;
    },
    get state() {
      return store.getState();
    },
  };
}

function named(name: string): Project {
  const project = createProject(T0);
  project.meta.name = name;
  return project;
}

describe('opening a project', () => {
  it('asks for one project file, loads it clean with its path and says so', async () => {
    const s = setup();
    await s.store.actions.open();
    expect(s.options.openFileDialog).toHaveBeenCalledWith({
      title: 'Open project',
      multiple: false,
      directory: false,
      filters: [{ name: 'VX40B Factory project', extensions: ['json'] }],
    });
    expect(s.options.readTextFile).toHaveBeenCalledWith('/projects/open.json');
    expect(s.state).toMatchObject({ filePath: '/projects/open.json', dirty: false, loadId: 1 });
    expect(s.state.project.meta.name).toBe('From file');
    expect(s.notes).toEqual([['Opened /projects/open.json', 'success']]);
    // The next dialog starts in the folder of the project now open.
    await s.store.actions.open();
    expect(vi.mocked(s.options.openFileDialog).mock.calls[1]?.[0]).toMatchObject({ defaultPath: '/projects' });
  });

  it.each<[string, Partial<ProjectStoreOptions>, string]>([
    ['an unreadable file', { readTextFile: () => Promise.reject('No such file or directory (os error 2)') }, 'No such file or directory (os error 2)'],
    ['a file that is not JSON', { readTextFile: async () => 'hello' }, 'not a JSON file'],
    ['a file with a bad marker', { readTextFile: async () => '{"schemaVersion":1,"markers":[1]}' }, 'marker #1: invalid marker'],
    ['a failing dialog', { openFileDialog: () => Promise.reject('dialog failed') }, 'dialog failed'],
  ])('reports %s and keeps the open project', async (_what, overrides, message) => {
    const s = setup(overrides);
    s.store.actions.setMeta({ name: 'Mine' });
    const before = s.state;
    await s.store.actions.open();
    expect(s.state).toBe(before);
    expect(s.notes).toEqual([[`Cannot open project: ${message}`, 'error']]);
  });

  it('does nothing when the dialog is cancelled', async () => {
    const s = setup({ openFileDialog: async () => null });
    const before = s.state;
    await s.store.actions.open();
    expect(s.state).toBe(before);
    expect(s.options.readTextFile).not.toHaveBeenCalled();
    expect(s.notes).toEqual([]);
  });

  it('outside the window only warns', async () => {
    const s = setup({ inShell: () => false });
    await s.store.actions.open();
    expect(s.options.openFileDialog).not.toHaveBeenCalled();
    expect(s.notes).toEqual([[OPEN_OUTSIDE_SHELL, 'warning']]);
  });
});

describe('saving a project', () => {
  it.each<[string, string | null, string, string]>([
    ['a new project by its name', null, 'Demo keypad 4x3', 'Demo_keypad_4x3.json'],
    ['a nameless project as keypad.json', null, '   ', 'keypad.json'],
    ['a name with other characters', null, 'Ünïcode/ä', '_n_code_.json'],
    ['a project with a file by that file', '/old/place.json', 'Demo', '/old/place.json'],
  ])('save as offers %s', async (_what, filePath, name, defaultPath) => {
    const s = setup();
    s.store.actions.loadProject(named(name), filePath);
    await s.store.actions.saveAs();
    expect(s.options.saveFileDialog).toHaveBeenCalledWith({
      title: 'Save project',
      filters: [{ name: 'VX40B Factory project', extensions: ['json'] }],
      defaultPath,
    });
  });

  it('writes exactly the serialised project, then marks it saved with its path', async () => {
    const s = setup();
    s.store.actions.setMeta({ name: 'K' });
    const project = s.state.project;
    expect(await s.store.actions.save()).toBe(true);
    expect(s.written).toEqual([['/projects/saved.json', serializeProject(project)]]);
    expect(s.state).toMatchObject({ filePath: '/projects/saved.json', dirty: false });
    expect(s.state.project).toBe(project);
    expect(s.notes).toEqual([['Project saved to /projects/saved.json', 'success']]);
  });

  it('save writes to the file it has without asking', async () => {
    const s = setup();
    s.store.actions.loadProject(named('K'), '/k.json');
    s.store.actions.setMeta({ lot: '7' });
    expect(await s.store.actions.save()).toBe(true);
    expect(s.options.saveFileDialog).not.toHaveBeenCalled();
    expect(s.written.map(([path]) => path)).toEqual(['/k.json']);
  });

  it('a cancelled dialog saves nothing and completes with false', async () => {
    const s = setup({ saveFileDialog: async () => null });
    s.store.actions.setMeta({ name: 'K' });
    expect(await s.store.actions.save()).toBe(false);
    expect(s.written).toEqual([]);
    expect(s.state.dirty).toBe(true);
    expect(s.notes).toEqual([]);
  });

  it('a failed write keeps the mark and the path', async () => {
    const s = setup({ saveTextFile: () => Promise.reject('No space left on device (os error 28)') });
    s.store.actions.loadProject(named('K'), '/k.json');
    s.store.actions.setMeta({ lot: '7' });
    const before = s.state;
    expect(await s.store.actions.save()).toBe(false);
    expect(s.state).toBe(before);
    expect(s.notes).toEqual([['Save failed: No space left on device (os error 28)', 'error']]);
  });

  it.each([['save' as const], ['saveAs' as const]])('%s outside the window only warns', async (action) => {
    const s = setup({ inShell: () => false });
    s.store.actions.loadProject(named('K'), '/k.json');
    expect(await s.store.actions[action]()).toBe(false);
    expect(s.options.saveTextFile).not.toHaveBeenCalled();
    expect(s.notes).toEqual([[SAVE_OUTSIDE_SHELL, 'warning']]);
  });

  it('an edit made while the file is being written stays marked as changed', async () => {
    const write = deferred<void>();
    const s = setup({ saveTextFile: vi.fn(() => write.promise) });
    s.store.actions.setMeta({ name: 'Before' });
    const saving = s.store.actions.save();
    await vi.waitFor(() => expect(s.options.saveTextFile).toHaveBeenCalled());
    s.store.actions.setMeta({ name: 'After' });
    write.resolve();
    expect(await saving).toBe(true);
    expect(s.state).toMatchObject({ filePath: '/projects/saved.json', dirty: true });
    expect(vi.mocked(s.options.saveTextFile).mock.calls[0]![1]).toContain('"name": "Before"');
    expect(s.titles.at(-1)).toBe('• After — VX40B Factory');
  });
});

describe('editing a project', () => {
  it('every edit stamps updatedAt, keeps createdAt and marks the project changed', () => {
    const s = setup();
    s.tick(T1);
    const { actions } = s.store;
    const id = actions.addMarker('button', 0.5, 0.5);
    const edits: Array<[string, () => void]> = [
      ['setMeta', () => actions.setMeta({ client: 'Q' })],
      ['setConfig', () => actions.setConfig({ buzzer: 10 })],
      ['setImage', () => actions.setImage(null)],
      ['updateMarker', () => actions.updateMarker(id, { name: 'K1' })],
      ['moveMarker', () => actions.moveMarker(id, 0.1, 0.2)],
      ['assignContact', () => actions.assignContact(id, { kind: 'touch', pin: 3 })],
      ['setStatic', () => actions.setStatic([])],
      ['removeMarker', () => actions.removeMarker(id)],
    ];
    for (const [name, edit] of edits) {
      s.store.actions.loadProject(s.state.project, null);
      const before = s.state.project;
      edit();
      expect([name, s.state.dirty, s.state.project !== before]).toEqual([name, true, true]);
      expect(s.state.project.meta).toMatchObject({ createdAt: T0.toISOString(), updatedAt: T1.toISOString() });
    }
  });

  it('places markers named by kind, limited to the picture, unmapped', () => {
    const s = setup();
    const { actions } = s.store;
    const a = actions.addMarker('button', 1.5, -0.5);
    const b = actions.addMarker('led', 0.3, 0.4);
    const c = actions.addMarker('button', 0.2, 0.2);
    expect(new Set([a, b, c]).size).toBe(3);
    expect(s.state.project.markers).toEqual([
      { id: a, kind: 'button', name: 'B1', x: 1, y: 0, contact: null },
      { id: b, kind: 'led', name: 'L1', x: 0.3, y: 0.4, contact: null },
      { id: c, kind: 'button', name: 'B2', x: 0.2, y: 0.2, contact: null },
    ]);
    actions.moveMarker(c, -1, 2);
    actions.updateMarker(a, { name: 'Enter', id: 'stolen' } as never);
    actions.assignContact(b, { kind: 'led', pin_a: 1, pin_b: 0 });
    actions.removeMarker('not-there');
    expect(s.state.project.markers).toEqual([
      { id: a, kind: 'button', name: 'Enter', x: 1, y: 0, contact: null },
      { id: b, kind: 'led', name: 'L1', x: 0.3, y: 0.4, contact: { kind: 'led', pin_a: 1, pin_b: 0 } },
      { id: c, kind: 'button', name: 'B2', x: 0, y: 1, contact: null },
    ]);
    actions.removeMarker(a);
    expect(s.state.project.markers.map((m) => m.name)).toEqual(['L1', 'B2']);
    expect(actions.addMarker('button', 0, 0)).not.toBe(a);
    expect(s.state.project.markers.map((m) => m.name)).toEqual(['L1', 'B2', 'B1']);
  });

  it('a static reference keeps only pairs the project file can hold again', () => {
    const s = setup();
    const pair = (pin_a: number, pin_b: number) => ({
      pin_a, state_a: 'LED_A', pin_b, state_b: 'LED_C', vdrop_ab: 20, vdrop_ba: -20,
    });
    const measured = [pair(2, 3), pair(-1, 4), pair(5, 25), pair(7, 8)];
    expect(s.store.actions.setStatic(measured)).toBe(2);
    expect(s.state.project.reference.static).toEqual([pair(2, 3), pair(7, 8)]);
    expect(parseProject(serializeProject(s.state.project)).reference.static).toEqual([pair(2, 3), pair(7, 8)]);
  });

  it('new project and load replace the project clean, each with a new loadId', () => {
    const s = setup();
    s.store.actions.setMeta({ name: 'x' });
    s.tick(T1);
    s.store.actions.newProject();
    expect(s.state).toEqual({ project: createProject(T1), filePath: null, dirty: false, loadId: 1 });
    const other = named('Other');
    s.store.actions.loadProject(other);
    expect(s.state).toEqual({ project: other, filePath: null, dirty: false, loadId: 2 });
    s.store.actions.loadProject(other, '/o.json');
    expect(s.state).toMatchObject({ filePath: '/o.json', loadId: 3 });
  });

  it('tells its listeners about every change, and only about changes', () => {
    const s = setup();
    const heard = vi.fn();
    const stop = s.store.subscribe(heard);
    s.store.actions.setMeta({ name: 'a' });
    s.store.actions.newProject();
    expect(heard).toHaveBeenCalledTimes(2);
    stop();
    s.store.actions.setMeta({ name: 'b' });
    expect(heard).toHaveBeenCalledTimes(2);
  });
});

describe('the page title', () => {
  it.each<[string, string, boolean, string]>([
    ['a clean named project', 'Keypad 7', false, 'Keypad 7 — VX40B Factory'],
    ['a changed project', 'Keypad 7', true, '• Keypad 7 — VX40B Factory'],
    ['a name with blanks', '  Keypad 7  ', false, 'Keypad 7 — VX40B Factory'],
    ['no name', ' ', true, '• Untitled — VX40B Factory'],
  ])('of %s', (_what, name, dirty, title) => {
    expect(projectTitle({ project: named(name), dirty })).toBe(title);
  });

  it('follows the name and the mark, set once per change', async () => {
    const s = setup();
    s.store.actions.setMeta({ name: 'K' });
    s.store.actions.setMeta({ client: 'Q' });
    await s.store.actions.save();
    s.store.actions.newProject();
    expect(s.titles).toEqual([
      'Untitled — VX40B Factory',
      '• K — VX40B Factory',
      'K — VX40B Factory',
      'Untitled — VX40B Factory',
    ]);
  });
});
