// @vitest-environment jsdom
import { act, configure, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ThemeProvider } from '@mui/material/styles';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppTheme } from '../frame/theme';
import { INITIAL_SESSION_STATE, type SessionPhase, type SessionState } from '../series/sessionMachine';
import type { SessionActions } from '../series/sessionStore';
import { SeriesPanel } from './SeriesPanel';

// Generous waits: the machine may be busy with other builds.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const actions = (): SessionActions => ({
  start: vi.fn(async () => {}),
  stop: vi.fn(),
  skipDetect: vi.fn(),
  nextDut: vi.fn(),
  setSerial: vi.fn(),
  exportCsv: vi.fn(async () => {}),
});

const running = (phase: SessionPhase, fields: Partial<SessionState> = {}): SessionState => ({
  ...INITIAL_SESSION_STATE,
  active: true,
  phase,
  startedAt: '2026-12-14T09:05:00.000Z',
  ...fields,
});

function renderPanel(session: SessionState, refusal: string | null = null, acts = actions()) {
  const view = render(
    <ThemeProvider theme={createAppTheme('light')}>
      <SeriesPanel session={session} actions={acts} canStart={refusal === null} refusal={refusal} />
    </ThemeProvider>,
  );
  return { ...view, acts };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const progress = { seen: [], unexpected: [] };

describe('the series buttons', () => {
  it.each<[string, SessionPhase, boolean, boolean]>([
    ['waiting for insertion', { name: 'waiting_insert' }, false, true],
    ['in the static scan', { name: 'static_scan' }, true, false],
    ['in the key scan', { name: 'buttons', calibrated: true, progress }, true, false],
    ['waiting for removal', { name: 'waiting_remove' }, false, true],
  ])('%s: only the fitting buttons are enabled', (_what, phase, next, skip) => {
    const { acts } = renderPanel(running(phase));
    expect(button('Next keypad').disabled).toBe(!next);
    expect(button('Skip detection').disabled).toBe(!skip);
    expect(button('End series').disabled).toBe(false);
    expect(screen.queryByRole('button', { name: 'Start series' })).toBeNull();
    fireEvent.click(button('End series'));
    expect(acts.stop).toHaveBeenCalledOnce();
  });

  it('start without and with the live log when nothing refuses', () => {
    const { acts } = renderPanel(INITIAL_SESSION_STATE);
    fireEvent.click(button('Start series'));
    fireEvent.click(button('Start with live CSV…'));
    expect(vi.mocked(acts.start).mock.calls).toEqual([[], [true]]);
    expect(screen.getByText('STOPPED')).toBeTruthy();
  });

  it('both start buttons are disabled with the refusal as the tooltip', async () => {
    renderPanel(INITIAL_SESSION_STATE, 'Connect the VX40B (or the demo device) first');
    expect(button('Start series').disabled).toBe(true);
    expect(button('Start with live CSV…').disabled).toBe(true);
    fireEvent.mouseOver(button('Start series').parentElement as HTMLElement);
    expect((await screen.findByRole('tooltip')).textContent).toBe('Connect the VX40B (or the demo device) first');
  });
});

describe('the serial field', () => {
  it('sends every edit whole, in every phase of a series, and is disabled without one', () => {
    const { acts, unmount } = renderPanel(running({ name: 'waiting_remove' }, { serial: 'SN-0' }));
    const field = screen.getByLabelText('Serial of this keypad (optional)') as HTMLInputElement;
    expect(field.value).toBe('SN-0');
    fireEvent.change(field, { target: { value: 'SN-01' } });
    expect(acts.setSerial).toHaveBeenCalledWith('SN-01');
    unmount();
    renderPanel(INITIAL_SESSION_STATE);
    expect((screen.getByLabelText('Serial of this keypad (optional)') as HTMLInputElement).disabled).toBe(true);
  });
});

describe('the phase strip', () => {
  it('counts the keypad down to 0 and drops the seconds without a deadline', () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { rerender } = renderPanel(running({ name: 'buttons', calibrated: true, progress }, { dutIndex: 4, dutDeadline: 1_002_500 }));
    const counter = () => screen.getByTestId('dut-counter').textContent;
    expect(counter()).toBe('keypad #4 · 3s');
    act(() => vi.advanceTimersByTime(1_000));
    expect(counter()).toBe('keypad #4 · 2s');
    act(() => vi.advanceTimersByTime(5_000));
    expect(counter()).toBe('keypad #4 · 0s');

    rerender(
      <ThemeProvider theme={createAppTheme('light')}>
        <SeriesPanel session={running({ name: 'waiting_remove' }, { dutIndex: 5 })} actions={actions()} canStart refusal={null} />
      </ThemeProvider>,
    );
    expect(counter()).toBe('keypad #5');
    expect(screen.getByTestId('phase-text').textContent).toBe('Remove the keypad');
  });

  it('shows RUNNING, DEMO and the counters with the yield', () => {
    renderPanel(running({ name: 'waiting_insert' }, { demo: true, passCount: 1, failCount: 7 }));
    expect(screen.getByText('RUNNING')).toBeTruthy();
    expect(screen.getByText('DEMO')).toBeTruthy();
    const tile = (name: string) => screen.getByTestId(`stat-${name}`).querySelector('[data-testid="stat-value"]')?.textContent;
    expect([tile('tested'), tile('pass'), tile('fail'), tile('yield')]).toEqual(['8', '1', '7', '13%']);
  });
});
