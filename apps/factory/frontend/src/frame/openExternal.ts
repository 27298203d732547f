// Web links open in the system's browser, never inside the application window.

import { closeWindow, inShell, openUrl } from '../shell/shell';

export async function openExternal(url: string): Promise<void> {
  if (inShell()) {
    await openUrl(url);
  } else {
    globalThis.open?.(url, '_blank', 'noopener,noreferrer');
  }
}

/** Closes the application window; in a plain browser, the page's window. */
export async function closeAppWindow(): Promise<void> {
  if (inShell()) {
    await closeWindow();
  } else {
    globalThis.close?.();
  }
}
