// @vitest-environment jsdom
import { act, configure, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ThemeProvider } from '@mui/material/styles';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppTheme } from '../frame/theme';
import { INITIAL_SESSION_STATE, type SessionPhase, type SessionState } from '../series/sessionMachine';
import type { SessionActions } from '../series/sessionStore';
import { SeriesPanel } from './SeriesPanel';

// Counts the buttons drawn.
const drawn = vi.hoisted(() => ({ buttons: 0 }));
vi.mock('@mui/material/Button', async (importOriginal) => {
  const { default: Button } = await importOriginal<typeof import('@mui/material/Button')>();
  return {
    default: (props: Parameters<typeof Button>[0]) => {
      drawn.buttons += 1;
      return <Button {...props} />;
    },
  };
});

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
  exportCsv: vi.fn(async () => true),
  resultsUnsaved: vi.fn(() => false),
  logWritten: vi.fn(async () => {}),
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

  it.each<[string, SessionPhase, SessionPhase, number]>([
    // what changes, the phase before and after, the buttons drawn again
    ['the phase’s text', { name: 'buttons', calibrated: false, progress }, { name: 'buttons', calibrated: true, progress }, 0],
    ['what the buttons allow', { name: 'static_scan' }, { name: 'waiting_remove' }, 3],
  ])('draw again only when what they allow changes: %s', (_what, before, after, buttons) => {
    const { rerender, acts } = renderPanel(running(before, { dutIndex: 2 }));
    drawn.buttons = 0;
    rerender(
      <ThemeProvider theme={createAppTheme('light')}>
        <SeriesPanel session={running(after, { dutIndex: 2 })} actions={acts} canStart refusal={null} />
      </ThemeProvider>,
    );
    expect(drawn.buttons).toBe(buttons);
    expect(button('Next keypad').disabled).toBe(after.name === 'waiting_remove');
  });

  it('start without and with the live log when nothing refuses', () => {
    const { acts } = renderPanel(INITIAL_SESSION_STATE);
    fireEvent.click(button('Start series'));
    fireEvent.click(button('Start with live CSV…'));
    expect(vi.mocked(acts.start).mock.calls).toEqual([[false], [true]]);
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

describe('a start after a series whose results went to no file', () => {
  // Cancel starts nothing; Discard starts; Export… starts once the file is written.
  it.each<[string, boolean, Array<[boolean]>, number]>([
    ['Cancel', true, [], 0],
    ['Discard', true, [[true]], 0],
    ['Export…', true, [[true]], 1],
    ['Export…', false, [], 1],
  ])('asks first; %s (export written: %s)', async (choice, written, starts, exports) => {
    const acts = { ...actions(), resultsUnsaved: vi.fn(() => true), exportCsv: vi.fn(async () => written) };
    renderPanel({ ...INITIAL_SESSION_STATE, passCount: 2 }, null, acts);
    fireEvent.click(button('Start with live CSV…'));
    const dialog = await screen.findByRole('dialog', { name: 'Discard the results of the last series?' });
    expect(acts.start).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole('button', { name: choice }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(vi.mocked(acts.start).mock.calls).toEqual(starts));
    expect(acts.exportCsv).toHaveBeenCalledTimes(exports);
  });

  it('starts at once when the results were logged or exported', () => {
    const { acts } = renderPanel({ ...INITIAL_SESSION_STATE, passCount: 2 });
    fireEvent.click(button('Start series'));
    expect(vi.mocked(acts.start).mock.calls).toEqual([[false]]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('the serial field and the keyboard', () => {
  const field = () => screen.getByLabelText('Serial of this keypad (optional)') as HTMLInputElement;
  const panel = (session: SessionState, acts: SessionActions) => (
    <ThemeProvider theme={createAppTheme('light')}>
      <input aria-label="Elsewhere" />
      <SeriesPanel session={session} actions={acts} canStart refusal={null} />
    </ThemeProvider>
  );

  it('takes the focus at the start and after each verdict, unless the operator typing elsewhere', () => {
    const acts = actions();
    const { rerender } = render(panel(INITIAL_SESSION_STATE, acts));
    button('Start series').focus();
    rerender(panel(running({ name: 'waiting_insert' }, { dutIndex: 1 }), acts));
    expect(document.activeElement).toBe(field());
    // The operator pressed "Next keypad": after the verdict the scanner's serial still lands in the field.
    rerender(panel(running({ name: 'buttons', calibrated: true, progress }, { dutIndex: 1 }), acts));
    button('Next keypad').focus();
    rerender(panel(running({ name: 'waiting_remove' }, { dutIndex: 2 }), acts));
    expect(document.activeElement).toBe(field());
    // A field the operator chose keeps the focus.
    (screen.getByLabelText('Elsewhere') as HTMLInputElement).focus();
    rerender(panel(running({ name: 'waiting_insert' }, { dutIndex: 3 }), acts));
    expect(document.activeElement).toBe(screen.getByLabelText('Elsewhere'));
  });

  it('keeps the serial on Enter and presses nothing', () => {
    const { acts } = renderPanel(running({ name: 'waiting_remove' }, { serial: 'SN-7' }));
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    field().dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    expect(field().value).toBe('SN-7');
    for (const call of [acts.start, acts.nextDut, acts.skipDetect, acts.stop, acts.setSerial]) expect(call).not.toHaveBeenCalled();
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

  it('marks only a running series on the demo device with DEMO', () => {
    renderPanel({ ...INITIAL_SESSION_STATE, demo: true, passCount: 1 });
    expect(screen.getByText('STOPPED')).toBeTruthy();
    expect(screen.queryByText('DEMO')).toBeNull();
  });

  it('shows RUNNING, DEMO and the counters with the yield', () => {
    renderPanel(running({ name: 'waiting_insert' }, { demo: true, passCount: 1, failCount: 7 }));
    expect(screen.getByText('RUNNING')).toBeTruthy();
    expect(screen.getByText('DEMO')).toBeTruthy();
    const tile = (name: string) => screen.getByTestId(`stat-${name}`).querySelector('[data-testid="stat-value"]')?.textContent;
    expect([tile('tested'), tile('pass'), tile('fail'), tile('yield')]).toEqual(['8', '1', '7', '13%']);
  });
});
