// @vitest-environment jsdom
import { StrictMode, useState, type ReactNode } from 'react';
import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createDemoDevice, type DemoDevice } from '../demo/demoDevice';
import { DeviceProvider, useDevice } from '../device/DeviceProvider';
import { createNativeBackend } from '../device/nativeApi';
import { sampleProject } from '../demo/sampleProject';
import { ProjectProvider, useProject } from '../project/ProjectProvider';
import { SessionProvider, useSeriesActive, useSession } from './SessionProvider';

afterEach(() => {
  cleanup();
});

function Stores({ demo, children }: { demo: DemoDevice; children: ReactNode }) {
  const [native] = useState(createNativeBackend);
  return (
    <StrictMode>
      <DeviceProvider demo={demo} native={native} inShell={false}>
        <ProjectProvider options={{ inShell: () => false }}>
          <SessionProvider options={{ inShell: () => false }}>{children}</SessionProvider>
        </ProjectProvider>
      </DeviceProvider>
    </StrictMode>
  );
}

let api: ReturnType<typeof useSession> | null = null;
let device: ReturnType<typeof useDevice> | null = null;
let project: ReturnType<typeof useProject> | null = null;
function Probe() {
  api = useSession();
  device = useDevice();
  project = useProject();
  const { session } = api;
  return <p data-testid="series">{`${session.active} ${session.phase.name} ${session.demo} ${session.serial}`}</p>;
}

const text = () => screen.getByTestId('series').textContent;

// The stores on a demo device that is connected, with a series started.
async function startDemoSeries(demo: DemoDevice, beside?: ReactNode) {
  render(
    <Stores demo={demo}>
      <Probe />
      {beside}
    </Stores>,
  );
  await act(async () => {
    await device?.actions.connectDemo();
  });
  await vi.waitFor(() => expect(device?.connected).toBe(true));
  // A project with something to test: an empty one refuses the start.
  act(() => project?.loadProject(sampleProject()));
  await act(async () => {
    await api?.actions.start();
  });
}

describe('SessionProvider', () => {
  it('fails outside a SessionProvider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useSession())).toThrow('useSession must be used within a SessionProvider');
  });

  it('starts and ends a series on the demo device through its actions', async () => {
    const demo = createDemoDevice();
    const idle = vi.spyOn(demo, 'idle');
    await startDemoSeries(demo);
    expect(text()).toBe('true waiting_insert true ');
    act(() => api?.actions.setSerial('SN-7'));
    expect(text()).toBe('true waiting_insert true SN-7');
    act(() => api?.actions.stop());
    expect(text()).toBe('false idle true SN-7');
    // The start's idle and the stop's idle both reached the demo device.
    await vi.waitFor(() => expect(idle).toHaveBeenCalledTimes(2));
  });

  it('draws a reader of one value again only when that value changes', async () => {
    const drawn: boolean[] = [];
    function ActiveProbe() {
      const active = useSeriesActive();
      drawn.push(active);
      return <p data-testid="active">{String(active)}</p>;
    }
    await startDemoSeries(createDemoDevice(), <ActiveProbe />);
    expect(screen.getByTestId('active').textContent).toBe('true');
    const before = drawn.length;
    // The series changes (the whole-state reader shows it), whether it runs does not.
    for (const serial of ['SN-1', 'SN-2', 'SN-3']) act(() => api?.actions.setSerial(serial));
    expect(text()).toBe('true waiting_insert true SN-3');
    expect(drawn.length).toBe(before);
    act(() => api?.actions.stop());
    expect(screen.getByTestId('active').textContent).toBe('false');
    expect(drawn.length).toBeGreaterThan(before);
  });

  it('ends a running series when the demo device disconnects', async () => {
    const demo = createDemoDevice();
    await startDemoSeries(demo);
    await act(async () => {
      await device?.actions.disconnect();
    });
    await vi.waitFor(() => expect(text()).toBe('false idle true '));
    expect(device?.state.snackbar?.message).toBe('Session stopped: device disconnected');
  });
});
