// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDemoDevice } from '../demo/demoDevice';
import { DeviceProvider, useDevice } from '../device/DeviceProvider';
import type { DeviceActions } from '../device/deviceStore';
import { Notification } from './Notification';

let actions: DeviceActions;

function Grab() {
  actions = useDevice().actions;
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  render(
    <DeviceProvider demo={createDemoDevice()} inShell={false}>
      <Grab />
      <Notification />
    </DeviceProvider>,
  );
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const shown = () => screen.queryByTestId('notification')?.textContent ?? null;
const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('Notification', () => {
  it.each([
    ['error', 8000],
    ['warning', 4000],
    ['success', 4000],
    ['info', 4000],
  ] as const)('closes an %s after %i ms', (severity, ms) => {
    act(() => actions.notify('Connect: no VX40B device found', severity));
    expect(shown()).toBe('Connect: no VX40B device found');
    wait(ms - 1);
    expect(shown()).not.toBeNull();
    wait(1);
    wait(1000);
    expect(shown()).toBeNull();
  });

  it('replaces the one shown at once and gives the new one a full time-out', () => {
    act(() => actions.notify('first'));
    wait(3000);
    act(() => actions.notify('second'));
    expect(screen.getAllByTestId('notification').map((n) => n.textContent)).toEqual(['second']);
    wait(3999);
    expect(shown()).toBe('second');
    wait(1);
    wait(1000);
    expect(shown()).toBeNull();
  });

  it('shows the same text again as a new notification', () => {
    act(() => actions.notify('Disconnected: read error', 'warning'));
    wait(3000);
    act(() => actions.notify('Disconnected: read error', 'warning'));
    wait(3999);
    expect(shown()).toBe('Disconnected: read error');
  });

  it('pauses while the pointer rests on it, then runs for half its time-out', () => {
    act(() => actions.notify('Connect: failed', 'error'));
    const box = screen.getByTestId('notification');
    wait(1000);
    fireEvent.mouseEnter(box);
    wait(60_000);
    expect(shown()).not.toBeNull();
    fireEvent.mouseLeave(box);
    wait(3999);
    expect(shown()).not.toBeNull();
    wait(1);
    wait(1000);
    expect(shown()).toBeNull();
  });

  it('pauses while the window is in the background', () => {
    act(() => actions.notify('saved'));
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    wait(60_000);
    expect(shown()).toBe('saved');
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    wait(2000);
    wait(1000);
    expect(shown()).toBeNull();
  });

  it.each([
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: /close/i }))],
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
  ])('closes on %s', (_how, close) => {
    act(() => actions.notify('saved'));
    act(close);
    wait(1000);
    expect(shown()).toBeNull();
  });
});
