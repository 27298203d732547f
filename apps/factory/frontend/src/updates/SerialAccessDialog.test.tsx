// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SerialAccessDialog, type SerialAccessDialogProps } from './SerialAccessDialog';

afterEach(cleanup);

function renderDialog(props: Partial<SerialAccessDialogProps>) {
  const onFix = vi.fn();
  const onClose = vi.fn();
  render(
    <SerialAccessDialog open path="/dev/ttyACM0" canFix busy={false} error={null} onFix={onFix} onClose={onClose} {...props} />,
  );
  return { dialog: screen.getByRole('dialog', { name: 'Serial port access needed' }), onFix, onClose };
}

const paragraphs = (dialog: HTMLElement) => [...dialog.querySelectorAll('p, pre')].map((p) => p.textContent);
const buttons = (dialog: HTMLElement) =>
  within(dialog)
    .getAllByRole('button')
    .map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`);

const FOUND = 'The VX40B was found on /dev/ttyACM0, but the system refused to open the port for your user account.';
const USERMOD = 'sudo usermod -aG dialout $USER';

describe('the serial-access dialog', () => {
  it.each<[string, Partial<SerialAccessDialogProps>, Array<string | null>, string[]]>([
    [
      'with the repair on offer',
      {},
      [
        FOUND,
        'Install the VX40B udev rule to grant access permanently. An administrator password prompt will appear; the device becomes usable right away, no replug needed.',
        'Alternatively, add your user to the dialout group and log out and back in:',
        USERMOD,
      ],
      ['Close', 'Install udev rule'],
    ],
    [
      'without the repair and without a port',
      { canFix: false, path: null },
      [
        'The VX40B was found, but the system refused to open the port for your user account.',
        'On Linux, either install the udev rule shipped with the app (docs/udev/70-vx40b.rules in the sources, /usr/lib/udev/rules.d/ from the .deb package):',
        'sudo cp 70-vx40b.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger',
        'Or add your user to the dialout group and log out and back in:',
        USERMOD,
      ],
      ['Close'],
    ],
    [
      'while the rule is being installed',
      { busy: true },
      [FOUND, expect.stringContaining('Install the VX40B udev rule'), expect.stringContaining('Alternatively, add'), USERMOD],
      ['Close (disabled)', 'Installing… (disabled)'],
    ],
  ])('%s', (_what, props, texts, shownButtons) => {
    const { dialog } = renderDialog(props);
    expect(paragraphs(dialog)).toEqual(texts);
    expect(buttons(dialog)).toEqual(shownButtons);
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it('shows a failed repair and lets the operator try again or close', () => {
    const { dialog, onFix, onClose } = renderDialog({ error: 'pkexec: authentication dismissed' });
    expect(within(dialog).getByRole('alert').textContent).toBe('pkexec: authentication dismissed');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install udev rule' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(onFix).toHaveBeenCalledOnce();
    expect(onClose).toHaveBeenCalledOnce();
  });

  it.each([
    ['idle', false, 1],
    ['busy', true, 0],
  ])('Escape closes it only when %s', (_what, busy, closes) => {
    const { dialog, onClose } = renderDialog({ busy });
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it('sets the commands apart, each selected whole by one click', () => {
    const { dialog } = renderDialog({ canFix: false });
    const blocks = within(dialog).getAllByTestId('command-block');
    expect(blocks.map((b) => b.tagName)).toEqual(['PRE', 'PRE']);
    for (const block of blocks) {
      const style = getComputedStyle(block);
      expect([style.userSelect || style.getPropertyValue('user-select'), style.overflowX, style.fontSize]).toEqual(['all', 'auto', '0.8rem']);
    }
    expect(within(dialog).getAllByText(/^(dialout|docs\/udev\/70-vx40b\.rules|\/usr\/lib\/udev\/rules\.d\/)$/).map((c) => c.tagName)).toEqual([
      'CODE',
      'CODE',
      'CODE',
    ]);
  });
});
