// Web links open in the system's browser, never inside the application window.

import { closeWindow, inShell, openUrl } from '../shell/shell';

export async function openExternal(url: string): Promise<void> {
  if (inShell()) {
    await openUrl(url);
  } else {
    globalThis.open?.(url, '_blank', 'noopener,noreferrer');
  }
}

export const TAB_STAYS_OPEN = 'the browser keeps this tab open; close it in the browser';

/** Closes the application window; in a plain browser, the page's tab where the browser lets it. */
export async function closeAppWindow(): Promise<void> {
  if (inShell()) {
    await closeWindow();
    return;
  }
  globalThis.close?.();
  // Browsers close only tabs that a script opened, and say nothing otherwise.
  // A text, as the shell's own refusals are.
  if (globalThis.closed === false) throw TAB_STAYS_OPEN;
}
