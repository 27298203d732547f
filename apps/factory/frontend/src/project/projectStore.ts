// The project store's engine: it holds the ProjectState (through
// projectReducer) and executes every effect of the store: file dialogs, the
// file commands, notifications and the document title. ProjectProvider is the
// thin React side of it.

import type { Severity } from '../device/deviceReducer';
import { failureText } from '../device/ConnectError';
import type { Base64File, PinPair } from '../device/types';
import type { OpenDialogOptions, SaveDialogOptions } from '../shell/shell';
import { clampUnit, createProject, newMarkerId, nextMarkerName, sanitizeFileName, startFolder } from './model';
import { PROJECT_FILTER, isStorablePinPair, parseProject, serializeProject } from './projectFile';
import { initialProjectState, projectReducer, type ProjectAction } from './projectReducer';
import type { Contact, Marker, MarkerKind, Project, ProjectConfig, ProjectImage, ProjectMeta, ProjectState } from './types';

export const OPEN_OUTSIDE_SHELL = 'Opening files is only available in the desktop app';
export const SAVE_OUTSIDE_SHELL = 'Saving files is only available in the desktop app';

/** What the store needs from outside: the shell's dialogs and file commands, and the device store's notifications. */
export interface ProjectStoreOptions {
  inShell: () => boolean;
  notify: (message: string, severity: Severity) => void;
  openFileDialog: (options: OpenDialogOptions) => Promise<string | null>;
  saveFileDialog: (options: SaveDialogOptions) => Promise<string | null>;
  readTextFile: (path: string) => Promise<string>;
  saveTextFile: (path: string, contents: string) => Promise<void>;
  readFileBase64: (path: string) => Promise<Base64File>;
  /** Sets the page's title; the window's title bar follows it. */
  setTitle: (title: string) => void;
  now?: () => Date;
}

export type MarkerFields = Partial<Omit<Marker, 'id'>>;

export interface ProjectActions {
  newProject(): void;
  loadProject(project: Project, filePath?: string | null): void;
  open(): Promise<void>;
  /** Saves to the project's file, or as saveAs when it has none; true when saved. */
  save(): Promise<boolean>;
  saveAs(): Promise<boolean>;
  setMeta(fields: Partial<ProjectMeta>): void;
  setConfig(fields: Partial<ProjectConfig>): void;
  setImage(image: ProjectImage | null): void;
  /** Places a new unmapped marker; returns its id. */
  addMarker(kind: MarkerKind, x: number, y: number): string;
  updateMarker(id: string, fields: MarkerFields): void;
  moveMarker(id: string, x: number, y: number): void;
  removeMarker(id: string): void;
  assignContact(id: string, contact: Contact | null): void;
  /** Stores the static reference; pairs with a pin outside 0..24 are left out. Gives the number stored. */
  setStatic(pairs: PinPair[]): number;
}

export interface ProjectStore {
  readonly actions: ProjectActions;
  getState(): ProjectState;
  /** Told after every state change. */
  subscribe(listener: () => void): () => void;
  /** The reads and writes the store makes, for the membrane picture loader. */
  readonly options: ProjectStoreOptions;
}

/** "• " while changed, the trimmed name or "Untitled", then the product. */
export function projectTitle(state: Pick<ProjectState, 'project' | 'dirty'>): string {
  const name = state.project.meta.name.trim();
  return `${state.dirty ? '• ' : ''}${name === '' ? 'Untitled' : name} — VX40B Factory`;
}

// A project file that cannot be read keeps its own message; a native failure
// is shown as the native side worded it.
const openFailureText = (error: unknown): string => (error instanceof Error ? error.message : failureText(error));

export function createProjectStore(options: ProjectStoreOptions): ProjectStore {
  const now = options.now ?? (() => new Date());
  const listeners = new Set<() => void>();
  let state = initialProjectState(now());
  let title = '';

  const showTitle = () => {
    const next = projectTitle(state);
    if (next !== title) {
      title = next;
      options.setTitle(next);
    }
  };
  showTitle();

  const dispatch = (action: ProjectAction) => {
    const next = projectReducer(state, action);
    if (next === state) return;
    state = next;
    showTitle();
    for (const listener of [...listeners]) listener();
  };

  const edit = (change: (project: Project) => Project) =>
    dispatch({ type: 'edit', change, now: now().toISOString() });
  const editMarker = (id: string, change: (marker: Marker) => Marker) =>
    edit((p) => ({ ...p, markers: p.markers.map((m) => (m.id === id ? change(m) : m)) }));

  const load = (project: Project, filePath: string | null) => dispatch({ type: 'load', project, filePath });

  const saveTo = async (path: string): Promise<boolean> => {
    // The file gets the project as it is now; edits made while it is being
    // written stay marked as changed (see the reducer's "saved").
    const { project, loadId } = state;
    try {
      await options.saveTextFile(path, serializeProject(project));
    } catch (error) {
      options.notify(`Save failed: ${failureText(error)}`, 'error');
      return false;
    }
    dispatch({ type: 'saved', filePath: path, project, loadId });
    options.notify(`Project saved to ${path}`, 'success');
    return true;
  };

  const saveAs = async (): Promise<boolean> => {
    if (!options.inShell()) {
      options.notify(SAVE_OUTSIDE_SHELL, 'warning');
      return false;
    }
    let path: string | null;
    try {
      path = await options.saveFileDialog({
        title: 'Save project',
        filters: [PROJECT_FILTER],
        defaultPath: state.filePath ?? `${sanitizeFileName(state.project.meta.name, 'keypad')}.json`,
      });
    } catch (error) {
      options.notify(`Save failed: ${failureText(error)}`, 'error');
      return false;
    }
    return path === null ? false : saveTo(path);
  };

  const actions: ProjectActions = {
    newProject: () => load(createProject(now()), null),
    loadProject: (project, filePath = null) => load(project, filePath),

    open: async () => {
      if (!options.inShell()) {
        options.notify(OPEN_OUTSIDE_SHELL, 'warning');
        return;
      }
      try {
        const path = await options.openFileDialog({
          title: 'Open project',
          multiple: false,
          directory: false,
          filters: [PROJECT_FILTER],
          ...startFolder(state.filePath),
        });
        if (path === null) return;
        const project = parseProject(await options.readTextFile(path), now());
        load(project, path);
        options.notify(`Opened ${path}`, 'success');
      } catch (error) {
        options.notify(`Cannot open project: ${openFailureText(error)}`, 'error');
      }
    },

    save: async () => {
      if (!options.inShell()) {
        options.notify(SAVE_OUTSIDE_SHELL, 'warning');
        return false;
      }
      return state.filePath === null ? saveAs() : saveTo(state.filePath);
    },
    saveAs,

    setMeta: (fields) => edit((p) => ({ ...p, meta: { ...p.meta, ...fields } })),
    setConfig: (fields) => edit((p) => ({ ...p, config: { ...p.config, ...fields } })),
    setImage: (image) => edit((p) => ({ ...p, image })),
    addMarker: (kind, x, y) => {
      const id = newMarkerId();
      edit((p) => ({
        ...p,
        markers: [
          ...p.markers,
          { id, kind, name: nextMarkerName(p.markers, kind), x: clampUnit(x), y: clampUnit(y), contact: null },
        ],
      }));
      return id;
    },
    updateMarker: (id, fields) => editMarker(id, (m) => ({ ...m, ...fields, id })),
    moveMarker: (id, x, y) => editMarker(id, (m) => ({ ...m, x: clampUnit(x), y: clampUnit(y) })),
    removeMarker: (id) => edit((p) => ({ ...p, markers: p.markers.filter((m) => m.id !== id) })),
    assignContact: (id, contact) => editMarker(id, (m) => ({ ...m, contact })),
    setStatic: (pairs) => {
      // A pair the file could not hold again (a pin the tester cannot have)
      // would make the saved project refuse to open: it stays out.
      const kept = pairs.filter(isStorablePinPair);
      edit((p) => ({ ...p, reference: { static: kept } }));
      return kept.length;
    },
  };

  return {
    actions,
    options,
    getState: () => state,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
