// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Update } from '../shell/shell';
import { AppUpdateDialog } from './AppUpdateDialog';
import type { AppUpdater } from './useAppUpdater';

vi.stubEnv('TZ', 'Europe/Berlin');
afterEach(cleanup);

const UPDATE: Update = { version: '0.2.0', currentVersion: '0.1.7' };

function renderDialog(update: Partial<Update>, state: Partial<AppUpdater> = {}) {
  const updater: AppUpdater = {
    update: { ...UPDATE, ...update },
    checking: false,
    installing: false,
    progress: null,
    error: null,
    checkNow: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    dismiss: vi.fn(),
    ...state,
  };
  render(<AppUpdateDialog updater={updater} productName="VX40B Factory" />);
  return { dialog: screen.getByRole('dialog', { name: 'VX40B Factory 0.2.0 is available' }), updater };
}

const buttons = (dialog: HTMLElement) =>
  within(dialog)
    .getAllByRole('button')
    .map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`);

describe('the update dialog', () => {
  it('lays out the release notes: headings, items, wrapped lines and labels', () => {
    const { dialog } = renderDialog({ body: '## Changes\n- fix: crash when the tester\n   is unplugged\n* feature: dark mode\n- plain item' });
    const notes = within(dialog).getByTestId('release-notes');
    expect(within(notes).getByRole('heading').textContent).toBe('Changes');
    const items = within(notes).getAllByRole('listitem');
    expect(items.map((i) => i.textContent)).toEqual(['Fixed: crash when the tester is unplugged', 'New: dark mode', 'plain item']);
    const bold = items.map((i) => i.querySelector('span'));
    expect(bold.map((b) => b?.textContent ?? null)).toEqual(['Fixed', 'New', null]);
    expect(getComputedStyle(bold[0]!).fontWeight).toBe('600');
  });

  it.each<[string, string | undefined]>([
    ['absent', undefined],
    ['empty', ''],
    ['only blank lines', '\n  \n'],
  ])('says so when the notes are %s', (_what, body) => {
    const { dialog } = renderDialog(body === undefined ? {} : { body });
    expect(within(dialog).getByTestId('release-notes').textContent).toBe('No release notes provided.');
  });

  it.each<[string, string | undefined, string]>([
    ['a release date, in the local date', '2026-11-02T23:30:00Z', `You have 0.1.7 · released ${new Date(2026, 10, 3).toLocaleDateString()}`],
    ['a release date that does not parse', 'next Tuesday', 'You have 0.1.7'],
    ['no release date', undefined, 'You have 0.1.7'],
  ])('shows the versions with %s', (_what, date, line) => {
    const { dialog } = renderDialog(date === undefined ? {} : { date });
    expect(within(dialog).getByTestId('update-versions').textContent).toBe(line);
  });

  it.each<[string, number | null, string, string | null]>([
    ['an unknown length', null, 'Downloading…', null],
    ['the start of a known length', 0, 'Downloading… 0%', '0'],
    ['a known length', 42, 'Downloading… 42%', '42'],
    ['a finished download', 100, 'Installing…', '100'],
  ])('follows the installation with %s', (_what, progress, caption, value) => {
    const { dialog, updater } = renderDialog({}, { installing: true, progress });
    expect(within(dialog).getByTestId('update-caption').textContent).toBe(caption);
    expect(within(dialog).getByRole('progressbar', { name: 'Update progress' }).getAttribute('aria-valuenow')).toBe(value);
    expect(buttons(dialog)).toEqual(['Later (disabled)', 'Installing… (disabled)']);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(updater.dismiss).not.toHaveBeenCalled();
  });

  it('offers the installation and shows why the last one failed', () => {
    const { dialog, updater } = renderDialog({}, { error: 'signature verification failed: wrong key id' });
    expect(within(dialog).getByRole('alert').textContent).toBe('Update failed: signature verification failed: wrong key id');
    expect(within(dialog).queryByRole('progressbar')).toBeNull();
    expect(buttons(dialog)).toEqual(['Later', 'Install now']);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install now' }));
    expect(updater.install).toHaveBeenCalledOnce();
  });

  it.each<[string, (dialog: HTMLElement) => void]>([
    ['Later', (dialog) => fireEvent.click(within(dialog).getByRole('button', { name: 'Later' }))],
    ['Escape', (dialog) => fireEvent.keyDown(dialog, { key: 'Escape' })],
  ])('is dismissed by %s', (_what, act) => {
    const { dialog, updater } = renderDialog({});
    act(dialog);
    expect(updater.dismiss).toHaveBeenCalledOnce();
  });

  it('is closed while no update is offered', () => {
    const updater = { update: null, checking: true, installing: false, progress: null, error: null } as const;
    render(<AppUpdateDialog updater={{ ...updater, checkNow: vi.fn(), install: vi.fn(), dismiss: vi.fn() }} productName="VX40B Factory" />);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
