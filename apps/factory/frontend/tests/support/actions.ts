// Operator actions for the browser tests that must not race the page's
// transitions. A menu fades out for a few hundred milliseconds after its item
// was chosen, and while it does its invisible root still takes every press;
// a raw press at coordinates is only safe once nothing covers the point.

import type { Locator, Page } from 'playwright-core';
import { expect } from 'vitest';

/** Any menu of the page, while it is open or still fading out. */
const MENU_ROOT = '.MuiMenu-root';

/** Waits until no menu is left on the page, fading or not. */
export async function menusGone(page: Page): Promise<void> {
  await expect.poll(() => page.locator(MENU_ROOT).count(), { timeout: 10_000 }).toBe(0);
}

/** Opens the menu bar's `menu` and returns the open menu. */
export async function openMenu(page: Page, menu: string): Promise<Locator> {
  await menusGone(page);
  await page.getByRole('button', { name: menu, exact: true }).click();
  const opened = page.getByRole('menu');
  await opened.waitFor();
  return opened;
}

/** Chooses `item` from the menu bar's `menu` and returns once the menu has gone. */
export async function chooseMenuItem(page: Page, menu: string, item: string): Promise<void> {
  const opened = await openMenu(page, menu);
  await opened.getByRole('menuitem', { name: item, exact: true }).click();
  await menusGone(page);
}

/** Closes the open menu with Escape and returns once it has gone. */
export async function closeMenu(page: Page): Promise<void> {
  await page.keyboard.press('Escape');
  await menusGone(page);
}

/**
 * Waits until the point (x, y) of the viewport hits `target` or one of its
 * descendants: no fading menu, backdrop or dialog lies over it.
 */
export async function uncoveredAt(target: Locator, x: number, y: number): Promise<void> {
  await expect
    .poll(
      () =>
        target.evaluate(
          (element, [px, py]) => {
            const hit = document.elementFromPoint(px, py);
            return hit !== null && element.contains(hit);
          },
          [x, y] as const,
        ),
      { timeout: 10_000 },
    )
    .toBe(true);
}

/** A click at (x, y) once nothing covers that point of `target`. */
export async function clickAt(page: Page, target: Locator, x: number, y: number): Promise<void> {
  await uncoveredAt(target, x, y);
  await page.mouse.click(x, y);
}
