// The operator interface's frame in the built page: its files, the start-up
// under the window's policy, the theme, and a project opened, edited and
// saved through the stand-in shell.

import { readFileSync, readdirSync } from 'node:fs';
import { join, sep } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createProject } from '../src/project/model';
import { parseProject, serializeProject } from '../src/project/projectFile';
import type { Project } from '../src/project/types';
import { chooseMenuItem } from './support/actions';
import { artifactsDir, distDir, startBrowser, type Browser, type BuiltPage, type StandInShell } from './support/builtPage';

let browser: Browser;

beforeAll(async () => {
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const PICTURE = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="3"/>').toString('base64');

function keypadProject(): Project {
  const project = createProject(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)));
  project.meta = { ...project.meta, name: 'Keypad Größe 7', client: 'QUORVANE', lot: 'L-1' };
  project.image = { dataUrl: PICTURE, width: 4, height: 3 };
  project.markers = [
    { id: 'k1', kind: 'button', name: 'K1', x: 0.25, y: 0.5, contact: { kind: 'mech', pin_a: 2, pin_b: 6 } },
    { id: 'l1', kind: 'led', name: 'PWR', x: 0.75, y: 0.5, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
  ];
  project.reference.static = [{ pin_a: 0, pin_b: 1, state_a: 'LED_A', state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 }];
  return project;
}

const OPEN_PATH = '/home/operator/projects/keypad-7.json';

function windowShell(file: string): StandInShell {
  return {
    answers: {
      list_ports: { resolve: [] },
      get_connection: { resolve: null },
      'plugin:log|log': { resolve: null },
      'plugin:dialog|open': { resolve: OPEN_PATH },
      'plugin:dialog|save': { resolve: '/home/operator/projects/copy.json' },
      read_text_file: { resolve: file },
      save_text_file: { resolve: null },
    },
  };
}

async function openFrame(options: Parameters<Browser['open']>[0] = {}): Promise<BuiltPage> {
  const built = await browser.open(options);
  await built.page.getByRole('tab', { name: 'Settings' }).waitFor();
  return built;
}

const caption = (built: BuiltPage) => built.page.getByTestId('project-caption').innerText();
const notification = (built: BuiltPage) => built.page.getByTestId('notification').innerText();

const choose = (built: BuiltPage, menu: 'File' | 'Help', item: string) => chooseMenuItem(built.page, menu, item);

describe('the built page', () => {
  it('is index.html, one module script and the icon, and the script carries no image or source map', () => {
    const files = readdirSync(distDir, { recursive: true, withFileTypes: true })
      .filter((entry) => entry.isFile())
      .map((entry) => join(entry.parentPath, entry.name).slice(distDir.length + 1).split(sep).join('/'))
      .sort();
    expect(files).toHaveLength(3);
    expect(files[0]).toMatch(/^assets\/128x128-[\w-]{8}\.png$/);
    expect(files[1]).toMatch(/^assets\/index-[\w-]{8}\.js$/);
    expect(files[2]).toBe('index.html');

    const html = readFileSync(join(distDir, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>VX40B Factory<\/title>/);
    expect(html.match(/<style>/g)).toHaveLength(1);
    expect(html.match(/<script\b[^>]*>/g)).toEqual([`<script type="module" crossorigin src="/${files[1]}">`]);
    expect(html).toMatch(/<script[^>]*><\/script>/);
    expect(html).not.toMatch(/http-equiv/i);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);

    const script = readFileSync(join(distDir, files[1]!), 'utf8');
    expect(script).toContain(`/${files[0]}`);
    expect(script).not.toContain('data:image/png');
    expect(script).not.toMatch(/sourceMappingURL/);
  });
});

describe('in a plain browser', () => {
  it('starts the frame under the window policy without a violation', async () => {
    const built = await openFrame();
    const { page } = built;
    for (const name of ['File', 'Help']) await expect(page.getByRole('button', { name, exact: true }).isVisible()).resolves.toBe(true);
    expect(await page.getByRole('tab').allInnerTexts()).toEqual(['Project', 'Discovery', 'Test', 'Settings']);
    expect(await page.getByRole('tab', { selected: true }).innerText()).toBe('Project');
    expect(await caption(built)).toBe('Untitled project');
    expect(await page.title()).toBe('Untitled — VX40B Factory');
    expect(await built.violations()).toEqual([]);
    expect(built.errors).toEqual([]);
  });

  it('refuses every file operation with its warning', async () => {
    const built = await openFrame();
    await choose(built, 'File', 'Open project…');
    await expect.poll(() => notification(built)).toBe('Opening files is only available in the desktop app');
    await choose(built, 'File', 'Save project as…');
    await expect.poll(() => notification(built)).toBe('Saving files is only available in the desktop app');
    expect(await caption(built)).toBe('Untitled project');
  });

  it('keeps every tab body mounted and shows only the chosen one', async () => {
    const { page } = await openFrame();
    expect(await page.locator('[role="tabpanel"]').count()).toBe(4);
    await page.getByRole('tab', { name: 'Settings' }).click();
    await expect.poll(() => page.getByText('Test settings').isVisible()).toBe(true);
    await page.getByRole('tab', { name: 'Test' }).click();
    await expect.poll(() => page.getByText('Test settings').isVisible()).toBe(false);
    expect(await page.getByText('Test settings').count()).toBe(1);
  });

  it('takes the test settings by keyboard and pointer, showing the touch sensitivity while it is in use', async () => {
    const { page } = await openFrame();
    await page.getByRole('tab', { name: 'Settings' }).click();
    const sensitivity = page.getByRole('slider', { name: 'Touch sensitivity' });
    const buzzer = page.getByRole('slider', { name: 'Buzzer volume' });
    const value = (slider: typeof sensitivity) => slider.getAttribute('aria-valuenow');
    const shown = () => page.locator('.MuiSlider-valueLabelOpen').allInnerTexts();
    const thumb = page.locator('.MuiSlider-thumb', { has: sensitivity });
    // Mechanical keys leave the sensitivity disabled; Space on the switch, then Tab to the sliders.
    expect(await sensitivity.isDisabled()).toBe(true);
    await page.getByRole('switch', { name: 'Mechanical' }).focus();
    await page.keyboard.press('Space');
    await page.getByRole('switch', { name: 'Capacitive' }).waitFor();
    await page.keyboard.press('Tab');
    await expect.poll(() => sensitivity.evaluate((el) => el === document.activeElement)).toBe(true);
    await expect.poll(shown).toEqual(['64']);
    for (const key of ['ArrowRight', 'ArrowRight', 'PageUp', 'ArrowLeft']) await page.keyboard.press(key);
    await expect.poll(() => value(sensitivity)).toBe('75');
    await expect.poll(shown).toEqual(['75']);
    await page.keyboard.press('Tab');
    await expect.poll(() => buzzer.evaluate((el) => el === document.activeElement)).toBe(true);
    for (const key of ['PageDown', 'ArrowDown']) await page.keyboard.press(key);
    await expect.poll(() => value(buzzer)).toBe('89');
    // The volume has no label: only the sensitivity shows its value.
    await expect.poll(shown).toEqual([]);

    // Pointed at, then dragged to the end and released outside the slider.
    await thumb.hover();
    await expect.poll(shown).toEqual(['75']);
    const rail = (await page.locator('.MuiSlider-root', { has: sensitivity }).boundingBox())!;
    const knob = (await thumb.boundingBox())!;
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
    await page.mouse.down();
    await page.mouse.move(rail.x + rail.width + 40, knob.y + knob.height / 2, { steps: 5 });
    await page.mouse.move(rail.x + rail.width + 40, knob.y + 120, { steps: 2 });
    await expect.poll(() => value(sensitivity)).toBe('128');
    await expect.poll(shown).toEqual(['128']);
    await page.mouse.up();
    await page.getByText('Test settings').click();
    await expect.poll(shown).toEqual([]);
    expect(await value(sensitivity)).toBe('128');
  });

  it('shows the About dialog with the version', async () => {
    const built = await openFrame();
    await choose(built, 'Help', 'About');
    const dialog = built.page.getByRole('dialog', { name: 'About VX40B Factory' });
    await expect.poll(() => dialog.innerText()).toContain('Version 0.1.7');
    expect(await dialog.innerText()).toContain('No device connected');
    expect(await dialog.locator('img').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(128);
  });

  it.each([
    ['light', 'rgb(244, 245, 247)'],
    ['dark', 'rgb(20, 24, 28)'],
  ] as const)('switches to the %s theme, keeps it over a reload and is pictured at both sizes', async (mode, background) => {
    const built = await openFrame();
    const { page } = built;
    if (mode === 'dark') await page.getByRole('button', { name: 'Switch to dark mode' }).click();
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
    expect(await page.evaluate(() => localStorage.getItem('theme-mode'))).toBe(mode);
    await page.reload();
    await page.getByRole('tab', { name: 'Settings' }).waitFor();
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
    await page.getByRole('tab', { name: 'Settings' }).click();
    for (const [width, height] of [
      [1100, 700],
      [1400, 900],
    ] as const) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: join(artifactsDir, `frame-${mode}-${width}x${height}.png`), animations: 'disabled' });
    }
    expect(await built.violations()).toEqual([]);
  });
});

describe('inside a stand-in for the shell', () => {
  it('opens a project through the dialog, takes an edit and saves exactly the serialised project', async () => {
    const file = serializeProject(keypadProject());
    const built = await openFrame({ shell: windowShell(file) });
    const { page } = built;

    await choose(built, 'File', 'Open project…');
    await expect.poll(() => caption(built)).toBe(`Keypad Größe 7 — ${OPEN_PATH}`);
    expect(await page.title()).toBe('Keypad Größe 7 — VX40B Factory');
    expect(await notification(built)).toBe(`Opened ${OPEN_PATH}`);
    const [open] = await built.calls('plugin:dialog|open');
    expect(open!.args).toEqual({
      title: 'Open project',
      filters: [{ name: 'VX40B Factory project', extensions: ['json'] }],
      multiple: false,
      directory: false,
    });
    expect(await built.calls('read_text_file')).toEqual([{ name: 'read_text_file', args: { path: OPEN_PATH } }]);

    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByRole('spinbutton', { name: 'Keypad timeout (s)' }).fill('45');
    await expect.poll(() => caption(built)).toBe(`• Keypad Größe 7 — ${OPEN_PATH}`);
    expect(await page.title()).toBe('• Keypad Größe 7 — VX40B Factory');

    await choose(built, 'File', 'Save project');
    await expect.poll(() => caption(built)).toBe(`Keypad Größe 7 — ${OPEN_PATH}`);
    expect(await notification(built)).toBe(`Project saved to ${OPEN_PATH}`);
    const saves = await built.calls('save_text_file');
    expect(saves).toHaveLength(1);
    expect(saves[0]!.args.path).toBe(OPEN_PATH);
    const written = String(saves[0]!.args.contents);
    const expected = parseProject(file);
    expected.config.dutTimeoutS = 45;
    expected.meta.updatedAt = (JSON.parse(written) as Project).meta.updatedAt;
    expect(written).toBe(serializeProject(expected));
    expect(expected.meta.updatedAt > keypadProject().meta.updatedAt).toBe(true);
    expect(await built.calls('plugin:dialog|save')).toEqual([]);
    expect(built.errors).toEqual([]);
    expect(await built.violations()).toEqual([]);
  });

  it('sends a policy violation to the shell log as an error', async () => {
    const built = await openFrame({ shell: windowShell('') });
    await built.page.evaluate(() => {
      const inline = document.createElement('script');
      inline.textContent = 'window.__ran = true;';
      document.head.append(inline);
    });
    const logCalls = () => built.calls('plugin:log|log');
    await expect.poll(logCalls).toHaveLength(1);
    const [call] = await logCalls();
    expect(call?.args.level).toBe('error');
    expect(call?.args.message).toMatch(/^CSP violation: script-src(-elem)? blocked inline \(.*:\d+\)$/);
    expect(await built.page.evaluate(() => (window as unknown as { __ran?: boolean }).__ran)).toBeUndefined();
  });
});
