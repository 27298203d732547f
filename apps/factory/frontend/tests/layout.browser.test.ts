// Every tab and every dialog of the built page in both themes at the
// operator's two window sizes, kept as screenshots; at 1100×700, the smallest
// window the station runs, nothing may be cut off or overlap: no text cut
// that is not meant to end in an ellipsis, no control outside its panel, no
// panel over another or partly hidden.

import { join } from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { DEMO_FAULTS } from '../src/demo/demoKeypad';
import { chooseMenuItem } from './support/actions';
import { ONBOARDED, artifactsDir, testBrowser, type BuiltPage, type StandInShell } from './support/builtPage';

const browser = testBrowser();

type Theme = 'light' | 'dark';
const SIZES = [
  { width: 1100, height: 700 },
  { width: 1400, height: 900 },
] as const;

/**
 * What is cut off or overlaps inside `root` (a tab body or a dialog), as
 * texts naming the element. Elements marked to end in an ellipsis (the
 * toolkit's `noWrap` texts, the results' failures, whose tooltip holds the
 * whole text) may be cut; nothing else may. Every text asks first for a font
 * that a Debian station has.
 */
function layoutProblems(root: Element, inView: string | null): string[] {
  const problems: string[] = [];
  const name = (el: Element) =>
    `${el.tagName.toLowerCase()}${el.getAttribute('data-testid') ? `[${el.getAttribute('data-testid')}]` : ''} "${(el.textContent ?? '').replace(/\s+/g, ' ').trim().slice(0, 40)}"`;
  const visible = (el: Element) => {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const clips = (style: CSSStyleDeclaration, axis: 'x' | 'y') =>
    (axis === 'x' ? style.overflowX : style.overflowY) !== 'visible';
  const scrolls = (style: CSSStyleDeclaration, axis: 'x' | 'y') =>
    ['auto', 'scroll'].includes(axis === 'x' ? style.overflowX : style.overflowY);

  // Text cut off: a box narrower than its text that hides the rest.
  for (const el of root.querySelectorAll<HTMLElement>('*')) {
    if (!visible(el) || el.closest('[data-testid="result-failures"]')) continue;
    const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? '').trim() !== '');
    if (!ownText) continue;
    const style = getComputedStyle(el);
    // In the station's own fonts: a family named ahead of them that the
    // station lacks costs a font search on every run of text.
    const family = style.fontFamily.split(',')[0].trim().replace(/^["']|["']$/g, '');
    if (!['DejaVu Sans', 'DejaVu Sans Mono'].includes(family)) problems.push(`${name(el)} asks first for the font ${family}`);
    if (style.textOverflow === 'ellipsis' && el.classList.contains('MuiTypography-noWrap')) continue;
    const hides = clips(style, 'x') || style.textOverflow === 'ellipsis';
    if (hides && el.scrollWidth > el.clientWidth + 1) problems.push(`${name(el)} is cut (${el.scrollWidth} > ${el.clientWidth})`);
  }

  // Each element is seen only through the ancestors that clip it; a scrolling
  // ancestor shows the rest when scrolled, one that does not hides it.
  const hiddenBy = (el: Element, axis: 'x' | 'y', scrolled = true): Element | null => {
    const box = el.getBoundingClientRect();
    for (let up = el.parentElement; up !== null && up !== root.parentElement; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (!clips(style, axis) || (scrolled && scrolls(style, axis))) continue;
      const outer = up.getBoundingClientRect();
      const out = axis === 'x' ? box.left < outer.left - 1 || box.right > outer.right + 1 : box.top < outer.top - 1 || box.bottom > outer.bottom + 1;
      if (out) return up;
    }
    return null;
  };

  // Controls outside their panel.
  const controls = 'button, input, textarea, [role="tab"], [role="combobox"], [role="switch"], [role="slider"], .MuiChip-root';
  for (const el of root.querySelectorAll(controls)) {
    if (!visible(el) || (el instanceof HTMLInputElement && el.type === 'hidden')) continue;
    if (el.matches('input') && el.closest('.MuiSwitch-root, .MuiCheckbox-root, .MuiRadio-root')) continue;
    const panel = el.parentElement?.closest('.MuiPaper-root');
    if (panel) {
      const box = el.getBoundingClientRect();
      const outer = panel.getBoundingClientRect();
      if (box.left < outer.left - 1 || box.right > outer.right + 1) problems.push(`${name(el)} sticks out of its panel`);
    }
    for (const axis of ['x', 'y'] as const) {
      const by = hiddenBy(el, axis);
      if (by) problems.push(`${name(el)} is partly hidden by ${name(by)}`);
    }
  }

  // What the operator works with all the time is in view without scrolling.
  for (const el of inView === null ? [] : root.querySelectorAll(`${inView} :is(${controls})`)) {
    if (!visible(el)) continue;
    for (const axis of ['x', 'y'] as const) {
      const by = hiddenBy(el, axis, false);
      if (by) problems.push(`${name(el)} is out of view in ${name(by)}`);
    }
  }

  // Panels over each other, or partly hidden.
  const panels = [...root.querySelectorAll('.MuiPaper-root')].filter(visible);
  for (const panel of panels) {
    for (const axis of ['x', 'y'] as const) {
      const by = hiddenBy(panel, axis);
      if (by) problems.push(`panel ${name(panel)} is partly hidden by ${name(by)}`);
    }
  }
  for (const [i, a] of panels.entries()) {
    for (const b of panels.slice(i + 1)) {
      if (a.parentElement !== b.parentElement) continue;
      const p = a.getBoundingClientRect();
      const q = b.getBoundingClientRect();
      if (p.left < q.right - 1 && q.left < p.right - 1 && p.top < q.bottom - 1 && q.top < p.bottom - 1) {
        problems.push(`panels ${name(a)} and ${name(b)} overlap`);
      }
    }
  }

  // The whole of it lies inside the window.
  const box = root.getBoundingClientRect();
  if (box.left < 0 || box.top < 0 || box.right > innerWidth + 1 || box.bottom > innerHeight + 1) problems.push(`${name(root)} leaves the window`);
  return problems;
}

interface Shooter {
  page: Page;
  built: BuiltPage;
  theme: Theme;
}

/** Keeps the screenshot and, at 1100×700, checks the layout of `root`. */
async function picture(s: Shooter, shot: string, root: Locator, inView: string | null = null) {
  await root.waitFor();
  // The pointer rests where nothing opens a tooltip, so none is caught half drawn.
  await s.page.mouse.move(s.page.viewportSize()!.width - 2, s.page.viewportSize()!.height - 2);
  // Transitions done, so the boxes are where they stay.
  await s.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
  // At each size in turn, the smallest one checked; the page stays at the smallest.
  for (const size of [...SIZES].reverse()) {
    await s.page.setViewportSize(size);
    await s.page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [size.width, size.height] as const);
    await s.page.screenshot({ path: join(artifactsDir, `screen-${shot}-${s.theme}-${size.width}x${size.height}.png`) });
    expect.soft(await accessibilityProblems(s.page), `${shot} at ${size.width}×${size.height}`).toEqual([]);
  }
  expect.soft(await root.evaluate(layoutProblems, inView), shot).toEqual([]);
}

/**
 * What axe-core finds against every rule of WCAG 2.1 A and AA on the whole
 * page as it stands, one line per rule and element.
 */
async function accessibilityProblems(page: Page): Promise<string[]> {
  // A tooltip or a dialog still fading shows colours that are not its own.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
  const { violations } = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).analyze();
  return violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.failureSummary?.split('\n')[1]?.trim() ?? v.help}`));
}

async function open(theme: Theme, shell?: StandInShell, storage?: Record<string, string>): Promise<Shooter> {
  const built = await browser.open({
    viewport: SIZES[0],
    storage: { ...(storage ?? ONBOARDED), 'theme-mode': theme },
    ...(shell ? { shell } : {}),
  });
  built.page.setDefaultTimeout(20_000);
  await built.page.locator('[data-tour="status-bar"]').waitFor();
  return { page: built.page, built, theme };
}

const dialog = (page: Page, name: string | RegExp) => page.getByRole('dialog', { name });
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const menu = chooseMenuItem;

const OFFER = {
  version: '0.2.0',
  current_version: '0.1.7',
  date: '2026-11-02T10:00:00Z',
  body: '## Tester\n- fix: the firmware dialog keeps Retry after a failed flash\n## Page\n- improvement: faster port list',
};
const UPDATER_SHELL: StandInShell = {
  answers: {
    get_connection: { resolve: null },
    list_ports: { resolve: [] },
    'plugin:log|log': { resolve: null },
    update_check_policy: { resolve: 'boot' },
    'plugin:updater|check': { resolve: OFFER },
    'plugin:updater|close': { resolve: null },
    connect: {
      reject: {
        can_fix: true,
        kind: 'permission',
        message: 'permission denied opening /dev/ttyACM0 (Linux: install the VX40B udev rule or add your user to the dialout group)',
        path: '/dev/ttyACM0',
      },
    },
  },
};

describe('the layout check', () => {
  // One of each fault beside its sound twin, in the toolkit's own class names.
  const FIXTURE = `<body style="margin:0;font:16px 'DejaVu Sans', sans-serif"><style>button { font: inherit }</style>
    <div id="root" style="position:relative;width:600px;height:400px">
      <div class="MuiPaper-root" id="a" style="position:absolute;left:0;top:0;width:200px;height:100px;overflow:hidden">
        <span style="display:block;width:60px;overflow:hidden;white-space:nowrap">a label far too long for its box</span>
        <span class="MuiTypography-noWrap" style="display:block;width:60px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">meant to end in an ellipsis</span>
        <button style="position:absolute;left:180px;top:10px;width:60px">Wide</button>
        <button style="position:absolute;left:10px;top:90px">Low</button>
      </div>
      <div class="MuiPaper-root" id="b" style="position:absolute;left:150px;top:50px;width:200px;height:100px">B</div>
      <div style="position:absolute;left:0;top:200px;width:300px;height:80px;overflow:auto">
        <div class="MuiPaper-root" style="height:200px"><button>Scrolled to</button></div>
      </div>
      <div class="MuiPaper-root" style="position:absolute;left:400px;top:0;width:150px;height:100px"><button>Fine</button>
        <code style="font-family:Consolas, 'DejaVu Sans Mono', monospace">COM1</code>
        <code style="font-family:'DejaVu Sans Mono', Consolas, monospace">/dev/ttyACM0</code></div>
    </div></body>`;

  it('finds cut text, a font the station lacks, controls outside their panel and panels over each other, and nothing else', async () => {
    const built = await browser.open();
    await built.page.setContent(FIXTURE);
    const problems = await built.page.locator('#root').evaluate(layoutProblems, null);
    const a = 'div "a label far too long for its box meant t"';
    expect(problems).toEqual([
      expect.stringMatching(/^span "a label far too long for its box" is cut \(\d+ > 60\)$/),
      'code "COM1" asks first for the font Consolas',
      'button "Wide" sticks out of its panel',
      `button "Wide" is partly hidden by ${a}`,
      `button "Low" is partly hidden by ${a}`,
      `panels ${a} and div "B" overlap`,
    ]);
  });
});

describe('every tab and dialog', () => {
  for (const theme of ['light', 'dark'] as const) {
    it(`in the ${theme} theme, at 1400×900 and at 1100×700`, async () => {
      // A first start: the welcome dialog, then the sample project on the demo device.
      const s = await open(theme, undefined, {});
      const { page } = s;
      await picture(s, 'welcome-dialog', dialog(page, /Welcome to VX40B Factory/));
      await dialog(page, /Welcome to VX40B Factory/).getByRole('button', { name: 'I have an VX40B, skip' }).click();
      await menu(page, 'Help', 'Demo mode (no hardware)');
      await picture(s, 'sample-offer-dialog', dialog(page, 'Load the sample project?'));
      await button(page, 'Load sample').click();

      // One result of each kind on the Test tab.
      const demo = page.getByTestId('demo-panel');
      const phase = () => page.getByTestId('phase-text').innerText();
      await button(page, 'Start series').click();
      await demo.getByRole('button', { name: 'Insert keypad' }).click();
      await expect.poll(phase).toBe('Press every key');
      for (const key of await demo.locator('[data-tour="demo-keys"] button').all()) await key.click();
      await expect.poll(phase).toBe('Remove the keypad');
      await demo.getByRole('button', { name: 'Remove', exact: true }).click();
      await demo.getByLabel('LED missing').check();
      await demo.getByRole('button', { name: 'Insert keypad' }).click();
      await expect.poll(phase).toBe('Remove the keypad');
      // The verdict beside the results' heading turned from PASS to FAIL: it
      // takes the newest row's red with its text, and does not fade into it.
      await expect.poll(() => page.getByTestId('results-panel').locator('.MuiChip-root').first().innerText()).toBe('FAIL');
      const headingVerdict = await page.evaluate(() => {
        const panel = document.querySelector('[data-testid="results-panel"]')!;
        const chip = panel.querySelector('.MuiChip-root')!;
        const newest = panel.querySelector('tbody [data-result-index] .MuiChip-root')!;
        const style = getComputedStyle(chip);
        const durations = style.transitionDuration.split(',');
        const fades = style.transitionProperty
          .split(',')
          .filter((property, i) => ['all', 'background-color'].includes(property.trim()) && parseFloat(durations[i % durations.length]) > 0);
        return { background: style.backgroundColor, newest: getComputedStyle(newest).backgroundColor, fades };
      });
      expect(headingVerdict.fades).toEqual([]);
      expect(headingVerdict.background).toBe(headingVerdict.newest);
      await demo.getByLabel('LED missing').uncheck();
      await demo.getByRole('button', { name: 'Remove', exact: true }).click();
      await page.getByRole('tab', { name: 'Test', exact: true }).click();
      await picture(s, 'test-tab', page.getByTestId('test-tab'), '[data-testid="series-panel"]');
      expect.soft(await demo.evaluate(layoutProblems, null), 'demo panel').toEqual([]);
      await button(page, 'End series').click();

      await page.getByRole('tab', { name: 'Project', exact: true }).click();
      await page.getByText('PWR', { exact: true }).first().click();
      await picture(s, 'project-tab', page.getByTestId('project-tab'));
      await page.getByRole('tab', { name: 'Settings', exact: true }).click();
      await picture(s, 'settings-tab', page.locator('#tabpanel-settings'));

      // Discovery with its conflict.
      await page.getByRole('tab', { name: 'Discovery', exact: true }).click();
      await demo.getByRole('button', { name: 'Insert keypad' }).click();
      await button(page, 'Start discovery').click();
      await expect.poll(() => demo.getByText('· scanning (mech)').count()).toBe(1);
      await picture(s, 'discovery-tab', page.getByTestId('discovery-tab'));
      await demo.locator('[data-tour="demo-keys"] button').nth(1).click();
      await picture(s, 'conflict-dialog', dialog(page, 'Key already mapped'));
      await dialog(page, 'Key already mapped').getByRole('button', { name: 'Keep, press another key' }).click();
      await button(page, 'Finish').click();
      await demo.getByRole('button', { name: 'Remove', exact: true }).click();

      await menu(page, 'Help', 'Update device firmware…');
      await picture(s, 'firmware-dialog', dialog(page, 'Firmware update'));
      await dialog(page, 'Firmware update').getByRole('button', { name: /^(Cancel|Close)$/ }).click();
      await menu(page, 'Help', 'About');
      await picture(s, 'about-dialog', dialog(page, 'About VX40B Factory'));
      await page.keyboard.press('Escape');
      await expect.poll(() => page.getByRole('dialog').count()).toBe(0);

      await menu(page, 'Help', 'Welcome tour…');
      await dialog(page, /Welcome to VX40B Factory/).getByRole('button', { name: 'Take the tour with the demo keypad' }).click();
      // Discovery left changes: the tour asks before it replaces the project.
      await dialog(page, /Welcome to VX40B Factory/).getByRole('button', { name: 'Discard and start the tour' }).waitFor();
      await picture(s, 'welcome-discard-dialog', dialog(page, /Welcome to VX40B Factory/));
      await dialog(page, /Welcome to VX40B Factory/).getByRole('button', { name: 'Discard and start the tour' }).click();
      const card = page.locator('[role="dialog"]').filter({ hasText: /^Step \d+ \/ 10/ });
      await picture(s, 'tour-card', card);
      await page.keyboard.press('Escape');

      await page.getByRole('tab', { name: 'Project', exact: true }).click();
      await page.getByLabel('Project name').fill('Panel 7');
      await menu(page, 'File', 'New project');
      await picture(s, 'unsaved-changes-dialog', dialog(page, 'Unsaved changes'));
      await dialog(page, 'Unsaved changes').getByRole('button', { name: 'Cancel' }).click();

      // The dialogs that only the window offers, with a stand-in shell.
      const w = await open(theme, UPDATER_SHELL);
      const update = dialog(w.page, 'VX40B Factory 0.2.0 is available');
      await picture(w, 'update-dialog', update);
      await update.getByRole('button', { name: 'Later' }).click();
      await button(w.page, 'Connect').click();
      await picture(w, 'serial-access-dialog', dialog(w.page, 'Serial port access needed'));
    }, 120_000);
  }
});

describe('the demo panel', () => {
  /**
   * Each fault switch of `panel` with its label, as the distance its switch and
   * its whole label (switch and text) keep from the left and right edges of the
   * panel's content box, the side of the scroll bar not counted: negative
   * where a box reaches into the padding.
   */
  const faultSwitches = (panel: HTMLElement) => {
    const style = getComputedStyle(panel);
    const outer = panel.getBoundingClientRect();
    const left = outer.left + panel.clientLeft + parseFloat(style.paddingLeft);
    const right = outer.left + panel.clientLeft + panel.clientWidth - parseFloat(style.paddingRight);
    return [...panel.querySelectorAll('[data-tour="demo-faults"] [role="switch"]')].map((input) => {
      const label = input.closest('label')!;
      const margins = (el: Element) => {
        const box = el.getBoundingClientRect();
        return { left: Math.round(box.left - left), right: Math.round(right - box.right) };
      };
      return { name: label.textContent, switch: margins(input.closest('.MuiSwitch-root')!), label: margins(label) };
    });
  };

  it('keeps its fault switches and their labels inside its content, at both sizes', async () => {
    const { page } = await open('light');
    await menu(page, 'Help', 'Demo mode (no hardware)');
    await button(page, 'Load sample').click();
    const panel = page.getByTestId('demo-panel');
    await panel.getByRole('switch', { name: DEMO_FAULTS[0].label }).waitFor();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [size.width, size.height] as const);
      const switches = await panel.evaluate(faultSwitches);
      expect(switches.map((s) => s.name), `${size.width}×${size.height}`).toEqual(DEMO_FAULTS.map((f) => f.label));
      const outside = switches.filter((s) => [s.switch.left, s.switch.right, s.label.left, s.label.right].some((d) => d < 0));
      expect(outside, `${size.width}×${size.height}`).toEqual([]);
    }
  });
});

describe('the Test tab keeps what the operator needs in view', () => {
  // The parts that must be seen whole without scrolling, inside the right-hand
  // column's visible part and the window; at 1400×900 the connector view too.
  const seen = (page: Page, big: boolean) =>
    page.evaluate((withConnector) => {
      const column = document.querySelector('[data-testid="test-column"]')!.getBoundingClientRect();
      const wanted: Array<[string, string]> = [
        ['phase strip', '[data-testid="phase-strip"]'],
        ['series buttons', '[data-testid="series-panel"] button'],
        ['last result', '[data-testid="last-result"]'],
        ['verdict box', '[data-testid="verdict-box"]'],
      ];
      if (withConnector) wanted.push(['connector view', '[data-testid="connector-panel"]']);
      const out: string[] = [];
      for (const [what, selector] of wanted) {
        for (const el of document.querySelectorAll(selector)) {
          const box = el.getBoundingClientRect();
          const inside = box.top >= column.top - 1 && box.bottom <= Math.min(column.bottom, innerHeight) + 1;
          if (!inside) out.push(`${what} "${(el.textContent ?? '').slice(0, 30)}" at ${Math.round(box.top)}-${Math.round(box.bottom)} outside ${Math.round(column.top)}-${Math.round(column.bottom)}`);
        }
      }
      const verdict = document.querySelector('[data-testid="verdict"]');
      if (verdict) out.push(`verdict ${getComputedStyle(verdict).fontSize}`);
      return out;
    }, big);

  for (const theme of ['light', 'dark'] as const) {
    it(`in every phase of a series, in the ${theme} theme at both sizes`, async () => {
      const s = await open(theme);
      const { page } = s;
      await menu(page, 'Help', 'Demo mode (no hardware)');
      await button(page, 'Load sample').click();
      await page.getByRole('tab', { name: 'Test', exact: true }).click();
      const demo = page.getByTestId('demo-panel');
      const phase = () => page.getByTestId('phase-text').innerText();
      const keys = demo.locator('[data-tour="demo-keys"] button');
      const problems: string[] = [];
      const check = async (step: string) => {
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [size.width, size.height] as const);
          const big = size.height >= 900;
          const found = await seen(page, big);
          problems.push(...found.filter((p) => !p.startsWith('verdict ')).map((p) => `${step} at ${size.width}×${size.height}: ${p}`));
          const font = found.find((p) => p.startsWith('verdict '));
          // Large enough to read from a step away: at least 48 px, and more in the larger window.
          if (font !== undefined) expect(parseFloat(font.slice(8))).toBeGreaterThanOrEqual(big ? 64 : 48);
        }
      };

      await check('before the series');
      await button(page, 'Start series').click();
      await expect.poll(phase).toBe('Insert the next keypad');
      await check('waiting for a keypad');
      await demo.getByRole('button', { name: 'Insert keypad' }).click();
      await expect.poll(phase).toBe('Press every key');
      await check('in the key scan');
      for (const key of await keys.all()) await key.click();
      await expect.poll(phase).toBe('Remove the keypad');
      await check('after a PASS');
      await demo.getByRole('button', { name: 'Remove', exact: true }).click();
      await expect.poll(phase).toBe('Insert the next keypad');
      // A FAIL with the longest failure list a keypad gives: every key but one not pressed.
      await demo.getByLabel('LED missing').check();
      await demo.getByRole('button', { name: 'Insert keypad' }).click();
      await expect.poll(phase).toBe('Remove the keypad');
      await demo.getByRole('button', { name: 'Remove', exact: true }).click();
      await demo.getByLabel('LED missing').uncheck();
      await expect.poll(phase).toBe('Insert the next keypad');
      await demo.getByRole('button', { name: 'Insert keypad' }).click();
      await expect.poll(phase).toBe('Press every key');
      await keys.first().click();
      await button(page, 'Next keypad').click();
      await expect.poll(phase).toBe('Remove the keypad');
      await check('after a FAIL with every key but one missing');
      expect.soft(await accessibilityProblems(page), 'after a long FAIL').toEqual([]);
      await page.screenshot({ path: join(artifactsDir, `test-tab-long-fail-${theme}.png`) });
      await button(page, 'End series').click();
      await check('after the series');
      expect(problems).toEqual([]);
    }, 120_000);
  }
});
