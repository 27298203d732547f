// @vitest-environment jsdom
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createDemoDevice } from '../demo/demoDevice';
import { DeviceProvider, useDevice } from '../device/DeviceProvider';
import { installFakeShell } from '../shell/testing';
import { createProject } from './model';
import { serializeProject } from './projectFile';
import { ProjectProvider, useMembraneImagePicker, useProject, type ProjectContextValue } from './ProjectProvider';

afterEach(() => {
  cleanup();
  Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
});

interface Seen {
  project: ProjectContextValue;
  notice: string | undefined;
  pick: () => Promise<void>;
}

function mount(decodeImage?: (url: string) => Promise<{ width: number; height: number }>) {
  const seen = {} as Seen;
  function Probe() {
    seen.project = useProject();
    seen.notice = useDevice().state.snackbar?.message;
    seen.pick = useMembraneImagePicker();
    return null;
  }
  render(
    <DeviceProvider demo={createDemoDevice()}>
      <ProjectProvider {...(decodeImage ? { decodeImage } : {})}>
        <Probe />
      </ProjectProvider>
    </DeviceProvider>,
  );
  return seen;
}

describe('ProjectProvider', () => {
  it('cannot be used outside its provider', () => {
    function Probe() {
      useProject();
      return null;
    }
    expect(() =>
      render(
        <DeviceProvider demo={createDemoDevice()}>
          <Probe />
        </DeviceProvider>,
      ),
    ).toThrow('useProject must be used within a ProjectProvider');
  });

  it('opens and saves through the shell with the native argument keys', async () => {
    const shell = installFakeShell({
      commands: {
        list_ports: () => [],
        get_connection: () => null,
        'plugin:dialog|open': () => '/projects/k.json',
        'plugin:dialog|save': () => '/projects/k2.json',
        read_text_file: () => serializeProject({ ...createProject(), meta: { ...createProject().meta, name: 'K' } }),
        save_text_file: () => null,
      },
    });
    const seen = mount();
    await act(() => seen.project.open());
    expect(shell.callsOf('plugin:dialog|open')[0]!.args).toEqual({
      title: 'Open project',
      filters: [{ name: 'VX40B Factory project', extensions: ['json'] }],
      multiple: false,
      directory: false,
    });
    expect(shell.callsOf('read_text_file')[0]!.args).toEqual({ path: '/projects/k.json' });
    expect(seen.project.state).toMatchObject({ filePath: '/projects/k.json', dirty: false, loadId: 1 });
    expect(seen.notice).toBe('Opened /projects/k.json');
    expect(document.title).toBe('K — VX40B Factory');

    act(() => seen.project.setMeta({ name: 'K2' }));
    expect(document.title).toBe('• K2 — VX40B Factory');
    await act(() => seen.project.saveAs());
    expect(shell.callsOf('plugin:dialog|save')[0]!.args).toEqual({
      title: 'Save project',
      filters: [{ name: 'VX40B Factory project', extensions: ['json'] }],
      default_path: '/projects/k.json',
    });
    expect(shell.callsOf('save_text_file')[0]!.args).toEqual({
      path: '/projects/k2.json',
      contents: serializeProject(seen.project.project),
    });
    expect(seen.notice).toBe('Project saved to /projects/k2.json');
    expect(document.title).toBe('K2 — VX40B Factory');
  });

  it('keeps the reference in step with the project', () => {
    installFakeShell({ commands: { list_ports: () => [], get_connection: () => null } });
    const seen = mount();
    const first = seen.project.reference;
    act(() => {
      const id = seen.project.addMarker('button', 0.5, 0.5);
      seen.project.assignContact(id, { kind: 'mech', pin_a: 6, pin_b: 2 });
    });
    expect(seen.project.reference).not.toBe(first);
    expect(seen.project.reference.mech).toEqual([
      { markerId: seen.project.project.markers[0]!.id, name: 'B1', pin_a: 6, pin_b: 2 },
    ]);
  });

  it('loads a membrane picture through the dialog and the file command', async () => {
    const shell = installFakeShell({
      commands: {
        list_ports: () => [],
        get_connection: () => null,
        'plugin:dialog|open': () => '/pictures/membrane.svg',
        read_file_base64: () => ({ data_url: 'data:image/svg+xml;base64,PHN2Zy8+', mime: 'image/svg+xml', size: 8 }),
      },
    });
    const seen = mount(async () => ({ width: 640, height: 880 }));
    await act(() => seen.pick());
    expect(shell.callsOf('read_file_base64')[0]!.args).toEqual({ path: '/pictures/membrane.svg' });
    await waitFor(() =>
      expect(seen.project.project.image).toEqual({ dataUrl: 'data:image/svg+xml;base64,PHN2Zy8+', width: 640, height: 880 }),
    );
    expect(seen.project.state.dirty).toBe(true);
  });
});
