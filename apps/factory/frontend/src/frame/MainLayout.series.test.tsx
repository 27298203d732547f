// @vitest-environment jsdom
// A series steps many times per keypad (insertion, each key seen, the
// verdict, the removal): the window's frame, the tabs that do not show the
// series and the Test tab's layout must not draw again with each of those
// steps. Each counted part is
// called from a stand-in that takes over its hooks, so it counts what makes
// the part itself draw again: its parent or the stores it reads.
import { act, cleanup, configure, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { sampleProject } from '../demo/sampleProject';
import { MainLayout } from './MainLayout';
import { renderFrame, type Rig } from './testRig';

const { draws, counted } = vi.hoisted(() => {
  const draws = new Map<string, number>();
  /** The body of a function component, or of a memoised one, counting each call. */
  const counted = <P,>(name: string, component: unknown) => {
    const body = (typeof component === 'function' ? component : (component as { type: unknown }).type) as (props: P) => unknown;
    return (props: P) => {
      draws.set(name, (draws.get(name) ?? 0) + 1);
      return body(props);
    };
  };
  return { draws, counted };
});

vi.mock('./MenuBar', async (actual) => {
  const module = await actual<typeof import('./MenuBar')>();
  return { ...module, MenuBar: counted('MenuBar', module.MenuBar) };
});
vi.mock('./SettingsTab', async (actual) => {
  const module = await actual<typeof import('./SettingsTab')>();
  return { ...module, SettingsTab: counted('SettingsTab', module.SettingsTab) };
});
vi.mock('../projectScreen/ProjectTab', async (actual) => {
  const module = await actual<typeof import('../projectScreen/ProjectTab')>();
  return { ...module, ProjectTab: counted('ProjectTab', module.ProjectTab) };
});
vi.mock('../canvas/MembraneCanvas', async (actual) => {
  const module = await actual<typeof import('../canvas/MembraneCanvas')>();
  return { ...module, MembraneCanvas: counted('MembraneCanvas', module.MembraneCanvas) };
});
vi.mock('../testScreen/TestTab', async (actual) => {
  const module = await actual<typeof import('../testScreen/TestTab')>();
  return { ...module, TestTab: counted('TestTab', module.TestTab) };
});

beforeEach(() => {
  // The canvas and the results table measure their boxes; jsdom lays nothing out.
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
});
// The whole window renders in jsdom: slow on a loaded machine.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  draws.clear();
});

const phase = () => screen.getByTestId('phase-text').textContent;

async function keypad(rig: Rig) {
  act(() => rig.demo.insert());
  await waitFor(() => expect(phase()).toBe('Press every key'));
  await waitFor(() => expect(rig.demo.isStreaming).toBe('mech'));
  for (let key = 0; key < 12; key += 1) {
    await act(async () => rig.demo.setKey(key, true));
    await act(async () => rig.demo.setKey(key, false));
  }
  await waitFor(() => expect(screen.getByTestId('verdict').textContent).toBe('PASS'));
  act(() => rig.demo.remove());
  await waitFor(() => expect(phase()).toBe('Insert the next keypad'));
}

describe('a keypad of a series', () => {
  it('draws neither the menu bar nor the hidden tabs again', async () => {
    const storage = new Map([['factory-onboarding', 'done']]);
    const memory = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) };
    const rig = renderFrame(<MainLayout storage={memory} />, { inShell: false, storage });
    act(() => rig.project().loadProject(sampleProject(new Date(0)), '/p/k.json'));
    await act(() => rig.device().actions.connectDemo());
    fireEvent.click(screen.getByRole('tab', { name: 'Test' }));
    await waitFor(() => expect(draws.get('SettingsTab')).toBeGreaterThan(0));
    expect(draws.get('ProjectTab')).toBeGreaterThan(0);

    const beforeStart = draws.get('SettingsTab') ?? 0;
    fireEvent.click(screen.getByRole('button', { name: 'Start series' }));
    await waitFor(() => expect(phase()).toBe('Insert the next keypad'));
    // The settings lock while a series runs: the stand-in sees that draw.
    await waitFor(() => expect(draws.get('SettingsTab')).toBeGreaterThan(beforeStart));

    // The first result enables the export: the menu bar shows that once.
    await keypad(rig);
    const atStart = new Map(draws);
    await keypad(rig);

    // The keypad's picture on the Test tab follows every step; the frame, the
    // other tabs and the Test tab's own layout stay as they were.
    expect(draws.get('MembraneCanvas')).toBeGreaterThan((atStart.get('MembraneCanvas') ?? 0) + 12);
    const others = (counts: Map<string, number>) => Object.fromEntries([...counts].filter(([name]) => name !== 'MembraneCanvas'));
    expect(others(draws)).toEqual(others(atStart));
    expect(others(draws)).toHaveProperty('TestTab');
  });
});
