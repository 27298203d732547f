// The menus of the built page with their enabling and guard, the close
// request of the window's frame, and the stored theme read back.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { closeMenu, openMenu } from './support/actions';
import { ONBOARDED, testBrowser, type BuiltPage, type OpenOptions, type StandInAnswer } from './support/builtPage';

// Every case ends without a policy violation or an uncaught error.
const browser = testBrowser();
let built: BuiltPage;
let page: Page;

async function open(options: OpenOptions) {
  built = await browser.open(options);
  page = built.page;
  await page.locator('[data-tour="status-bar"]').waitFor();
}

const shell = (more: Record<string, StandInAnswer> = {}) => ({
  answers: {
    list_ports: { resolve: [] },
    get_connection: { resolve: null },
    'plugin:log|log': { resolve: null },
    'plugin:window|close': { resolve: null },
    'plugin:window|hold_close': { resolve: null },
    ...more,
  },
});
const calls = async (_page: Page, name: string) => built.calls(name);
const emit = (p: Page, event: string, payload: unknown) =>
  p.evaluate(([e, v]) => (window as unknown as { __emit: (e: unknown, p: unknown) => void }).__emit(e, v), [event, payload] as const);
const setAnswer = (p: Page, name: string, answer: StandInAnswer) =>
  p.evaluate(([n, a]) => (window as unknown as { __answer: (n: unknown, a: unknown) => void }).__answer(n, a), [name, answer] as const);

const menu = (name: 'File' | 'Help') => openMenu(page, name);

async function makeChanges() {
  await page.getByLabel('Project name').fill('Panel 7');
  await expect.poll(() => page.getByTestId('project-caption').innerText()).toBe('• Panel 7');
}

const closes = async () => (await calls(page, 'plugin:window|close')).length;

describe('the menus', () => {
  it('keep the export disabled without results; the Help menu holds the tour and About', async () => {
    await open({ shell: shell() });
    const file = await menu('File');
    const items = file.getByRole('menuitem');
    expect(await items.allInnerTexts()).toEqual([
      'New project',
      'Open project…',
      'Save project',
      'Save project as…',
      'Export results as CSV…',
      'Quit',
    ]);
    expect(await file.getByRole('menuitem', { name: 'Export results as CSV…' }).getAttribute('aria-disabled')).toBe('true');
    await closeMenu(page);
    const help = await menu('Help');
    const texts = await help.getByRole('menuitem').allInnerTexts();
    expect(texts[0]).toBe('Welcome tour…');
    expect(texts).toContain('Demo mode (no hardware)');
    expect(texts.at(-1)).toBe('About');
    await closeMenu(page);
  });

  it('Quit with unsaved changes asks first; Discard closes the window without saving', async () => {
    await open({ shell: shell() });
    await makeChanges();
    await (await menu('File')).getByRole('menuitem', { name: 'Quit' }).click();
    const dialog = page.getByRole('dialog', { name: 'Unsaved changes' });
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('The current project has unsaved changes. Save them first?');
    expect(await closes()).toBe(0);
    await dialog.getByRole('button', { name: 'Discard' }).click();
    await expect.poll(closes).toBe(1);
    expect(await calls(page, 'save_text_file')).toEqual([]);
  });

  it('Save with a cancelled file dialog cancels the command', async () => {
    await open({ shell: shell({ 'plugin:dialog|save': { resolve: null } }) });
    await makeChanges();
    await (await menu('File')).getByRole('menuitem', { name: 'Quit' }).click();
    await page.getByRole('dialog', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
    await expect.poll(async () => (await calls(page, 'plugin:dialog|save')).length).toBe(1);
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect(await closes()).toBe(0);
    expect(await page.getByTestId('project-caption').innerText()).toBe('• Panel 7');
  });

  it('During a series, New project and Quit only warn while Save still works', async () => {
    await open({});
    await (await menu('Help')).getByRole('menuitem', { name: 'Demo mode (no hardware)' }).click();
    await page.getByRole('button', { name: 'Load sample' }).click();
    await page.getByRole('button', { name: 'Start series' }).click();
    await page.getByText('RUNNING', { exact: true }).waitFor();
    for (const item of ['New project', 'Quit']) {
      await (await menu('File')).getByRole('menuitem', { name: item }).click();
      await expect.poll(() => page.getByTestId('notification').innerText()).toBe('End the running series first');
      await page.getByRole('button', { name: 'Close' }).click();
    }
    await (await menu('File')).getByRole('menuitem', { name: 'Save project', exact: true }).click();
    await expect.poll(() => page.getByTestId('notification').innerText()).toBe('Saving files is only available in the desktop app');
    await expect.poll(() => page.getByTestId('project-caption').innerText()).toBe('Demo keypad 4x3');
  });
});

describe('a close request of the window frame', () => {
  it('is held; unsaved changes keep the window open until Discard', async () => {
    await open({ shell: shell() });
    await makeChanges();
    await emit(page, 'close-requested', null);
    await page.getByRole('dialog', { name: 'Unsaved changes' }).waitFor();
    expect((await calls(page, 'plugin:window|hold_close')).length).toBe(1);
    expect(await closes()).toBe(0);
    await page.getByRole('button', { name: 'Discard' }).click();
    await expect.poll(closes).toBe(1);
  });

  it('refuses while a firmware update runs', async () => {
    await open({ shell: shell() });
    await emit(page, 'fw-update', { phase: 'flashing', progress: 0.3 });
    await emit(page, 'close-requested', null);
    await expect.poll(() => page.getByTestId('notification').innerText()).toBe('A firmware update is running: wait until it has finished');
    expect((await calls(page, 'plugin:window|hold_close')).length).toBe(1);
    expect(await closes()).toBe(0);
    await emit(page, 'fw-update', { phase: 'done', message: 'Firmware updated.' });
    await emit(page, 'close-requested', null);
    await expect.poll(closes).toBe(1);
  });

  it('reports a window that cannot be closed', async () => {
    await open({ shell: shell() });
    await setAnswer(page, 'plugin:window|close', { reject: 'window main not found' });
    await emit(page, 'close-requested', null);
    await expect.poll(() => page.getByTestId('notification').innerText()).toBe('Could not close the window: window main not found');
  });
});

describe('the stored theme', () => {
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const stored = () => page.evaluate(() => localStorage.getItem('theme-mode'));

  it('is read at start and written back when switched', async () => {
    await open({ storage: { ...ONBOARDED, 'theme-mode': 'dark' } });
    expect(await background()).toBe('rgb(20, 24, 28)');
    expect(await page.getByRole('button', { name: 'Switch to light mode' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Switch to light mode' }).click();
    await expect.poll(stored).toBe('light');
    await page.reload();
    await page.locator('[data-tour="status-bar"]').waitFor();
    expect(await background()).toBe('rgb(244, 245, 247)');
    expect(await stored()).toBe('light');
  });

  it.each([['Dark'], ['blue'], ['']])('reads a stored %o as light and writes light back', async (value) => {
    await open({ storage: { ...ONBOARDED, 'theme-mode': value } });
    expect(await background()).toBe('rgb(244, 245, 247)');
    await expect.poll(stored).toBe('light');
  });
});
