// The project store for the screens: the one open project, its file and its
// changed mark. The engine is createProjectStore; this is its React side.

import { createContext, useCallback, useContext, useMemo, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import { useDeviceStatus } from '../device/DeviceProvider';
import { inShell, nativeApi } from '../device/nativeApi';
import { openFileDialog, saveFileDialog } from '../shell/shell';
import { buildReference } from './buildReference';
import { decodeImageSize, pickMembraneImage } from './pickMembraneImage';
import { createProjectStore, type ProjectActions, type ProjectStore, type ProjectStoreOptions } from './projectStore';
import type { Project, ProjectState, Reference } from './types';

export interface ProjectContextValue extends ProjectActions {
  state: ProjectState;
  project: Project;
  /** What a test of the current project checks. */
  reference: Reference;
}

const ProjectContext = createContext<ProjectStore | null>(null);

export interface ProjectProviderProps {
  children?: ReactNode;
  /** Tests replace parts of what the store reaches outside (dialogs, files, clock). */
  options?: Partial<ProjectStoreOptions>;
  /** Tests replace the picture decoder, which needs a real browser. */
  decodeImage?: (dataUrl: string) => Promise<{ width: number; height: number }>;
}

const DecoderContext = createContext<(dataUrl: string) => Promise<{ width: number; height: number }>>(decodeImageSize);

export function ProjectProvider({ children, options, decodeImage }: ProjectProviderProps) {
  const { actions: device } = useDeviceStatus();
  const [store] = useState(() =>
    createProjectStore({
      inShell,
      notify: device.notify,
      openFileDialog: (o) => openFileDialog({ ...o, multiple: false }),
      saveFileDialog,
      readTextFile: nativeApi.readTextFile,
      saveTextFile: nativeApi.saveTextFile,
      readFileBase64: nativeApi.readFileBase64,
      setTitle: (title) => {
        document.title = title;
      },
      ...options,
    }),
  );
  return (
    <ProjectContext.Provider value={store}>
      <DecoderContext.Provider value={decodeImage ?? decodeImageSize}>{children}</DecoderContext.Provider>
    </ProjectContext.Provider>
  );
}

function useStore(): ProjectStore {
  const store = useContext(ProjectContext);
  if (store === null) throw new Error('useProject must be used within a ProjectProvider');
  return store;
}

export function useProject(): ProjectContextValue {
  const store = useStore();
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const reference = useMemo(() => buildReference(state.project), [state.project]);
  return useMemo(
    () => ({ ...store.actions, state, project: state.project, reference }),
    [store, state, reference],
  );
}

/** The project screen's "load picture" command: asks for a picture and puts it into the project. */
export function useMembraneImagePicker(): () => Promise<void> {
  const store = useStore();
  const decode = useContext(DecoderContext);
  return useCallback(
    () =>
      pickMembraneImage({
        inShell: store.options.inShell,
        notify: store.options.notify,
        openFileDialog: store.options.openFileDialog,
        readFileBase64: store.options.readFileBase64,
        decodeImageSize: decode,
        setImage: store.actions.setImage,
        projectPath: () => store.getState().filePath,
      }),
    [store, decode],
  );
}

/** The store engine itself, for other stores that must read it at the moment they act. */
export function useProjectStore(): ProjectStore {
  return useStore();
}
