// The frame's providers for component tests: a stand-in shell, a demo device of
// the test's own, a project store and a series store whose dialogs and files
// the test answers, and a probe that shows the device store's notification.

import type { ReactNode } from 'react';
import { render, type RenderResult } from '@testing-library/react';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider as ToolkitThemeProvider } from '@mui/material/styles';
import { vi } from 'vitest';
import { createDemoDevice, type DemoDevice } from '../demo/demoDevice';
import { useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { useProject, type ProjectContextValue } from '../project/ProjectProvider';
import type { ProjectStoreOptions } from '../project/projectStore';
import { useSession, type SessionContextValue } from '../series/SessionProvider';
import { installFakeShell, type FakeShell } from '../shell/testing';
import { AppStores } from './AppStores';
import { createAppTheme } from './theme';
import { ThemeProvider } from './ThemeProvider';

export function NotificationProbe() {
  const { state } = useDevice();
  return (
    <output data-testid="notification" data-severity={state.snackbar?.severity ?? ''}>
      {state.snackbar?.message ?? ''}
    </output>
  );
}

export interface Rig extends RenderResult {
  shell: FakeShell;
  files: {
    openFileDialog: ReturnType<typeof vi.fn<ProjectStoreOptions['openFileDialog']>>;
    saveFileDialog: ReturnType<typeof vi.fn<ProjectStoreOptions['saveFileDialog']>>;
    readTextFile: ReturnType<typeof vi.fn<ProjectStoreOptions['readTextFile']>>;
    saveTextFile: ReturnType<typeof vi.fn<ProjectStoreOptions['saveTextFile']>>;
    appendTextFile: ReturnType<typeof vi.fn<(path: string, contents: string) => Promise<void>>>;
  };
  /** The series store as the last render saw it. */
  session(): SessionContextValue;
  /** The project store as the last render saw it. */
  project(): ProjectContextValue;
  /** The device store as the last render saw it. */
  device(): DeviceContextValue;
  /** The rig's own demo device. */
  demo: DemoDevice;
  storage: Map<string, string>;
}

export function renderFrame(ui: ReactNode, options: { inShell?: boolean; storage?: Map<string, string> } = {}): Rig {
  const inShell = options.inShell ?? true;
  const shell = installFakeShell({
    commands: {
      list_ports: () => [],
      get_connection: () => null,
      'plugin:window|close': () => null,
      'plugin:window|hold_close': () => null,
    },
  });
  if (!inShell) shell.uninstall();
  const storage = options.storage ?? new Map<string, string>();
  const files = {
    openFileDialog: vi.fn<ProjectStoreOptions['openFileDialog']>(async () => null),
    saveFileDialog: vi.fn<ProjectStoreOptions['saveFileDialog']>(async () => null),
    readTextFile: vi.fn<ProjectStoreOptions['readTextFile']>(async () => ''),
    saveTextFile: vi.fn<ProjectStoreOptions['saveTextFile']>(async () => {}),
    appendTextFile: vi.fn<(path: string, contents: string) => Promise<void>>(async () => {}),
  };
  let latest: ProjectContextValue | null = null;
  function ProjectProbe() {
    latest = useProject();
    return null;
  }
  let latestDevice: DeviceContextValue | null = null;
  function DeviceProbe() {
    latestDevice = useDevice();
    return null;
  }
  const demo = createDemoDevice();
  let latestSession: SessionContextValue | null = null;
  function SessionProbe() {
    latestSession = useSession();
    return null;
  }
  const memoryStorage = {
    getItem: (key: string) => storage.get(key) ?? null,
    setItem: (key: string, value: string) => void storage.set(key, value),
  };
  const result = render(
    <ThemeProvider storage={memoryStorage}>
      <ToolkitThemeProvider theme={createAppTheme('light')}>
        <CssBaseline />
        <AppStores
          device={{ demo, inShell }}
          project={{ options: { ...files, inShell: () => inShell, setTitle: (t) => void (document.title = t) } }}
          session={{
            options: {
              inShell: () => inShell,
              saveFileDialog: files.saveFileDialog,
              saveTextFile: files.saveTextFile,
              appendTextFile: files.appendTextFile,
            },
          }}
          tour={{ storage: memoryStorage }}
        >
          {ui}
          <ProjectProbe />
          <DeviceProbe />
          <SessionProbe />
          <NotificationProbe />
        </AppStores>
      </ToolkitThemeProvider>
    </ThemeProvider>,
  );
  return {
    ...result,
    shell,
    files,
    storage,
    demo,
    device: () => {
      if (latestDevice === null) throw new Error('the device store never rendered');
      return latestDevice;
    },
    session: () => {
      if (latestSession === null) throw new Error('the series store never rendered');
      return latestSession;
    },
    project: () => {
      if (latest === null) throw new Error('the project store never rendered');
      return latest;
    },
  };
}
