// The one way the page reaches the native shell. Everything else in the page
// imports from here, so the page also runs in a plain browser (every call then
// fails with NOT_IN_SHELL) and tests can stand in for the shell with
// installFakeShell() from ./testing.

/** Handed to every handler registered with listen(). */
export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

/** The object the shell defines at document start as window.__VX40B_SHELL__. */
export interface ShellBridge {
  readonly inShell: true;
  readonly version: string;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler<unknown>): Promise<() => void>;
}

declare global {
  var __VX40B_SHELL__: ShellBridge | undefined;
}

export const NOT_IN_SHELL = 'not running inside the VX40B Factory window';

function bridge(): ShellBridge | null {
  const candidate: unknown = globalThis.__VX40B_SHELL__;
  if (typeof candidate !== 'object' || candidate === null) return null;
  const b = candidate as Partial<ShellBridge>;
  if (b.inShell !== true || typeof b.invoke !== 'function' || typeof b.listen !== 'function') {
    return null;
  }
  return b as ShellBridge;
}

function requireBridge(): ShellBridge {
  const b = bridge();
  if (b === null) throw new Error(NOT_IN_SHELL);
  return b;
}

// Optional arguments are left out rather than sent as null, so the native side
// applies its own defaults.
function compact<T extends Record<string, unknown>>(record: T): Record<string, unknown> {
  return Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined));
}

/** Whether the page runs inside the application window (false in a plain browser). */
export function inShell(): boolean {
  return bridge() !== null;
}

/**
 * Calls a native command. Resolves with its JSON result; rejects with the error
 * value exactly as the native side gave it (a text, or a record for structured
 * errors such as those of `connect`).
 */
export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await requireBridge().invoke(name, args)) as T;
}

/**
 * Subscribes to a native event. Outside the shell nothing is ever delivered and
 * the returned unlisten does nothing, so pages can subscribe unconditionally.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const b = bridge();
  if (b === null) return () => {};
  return b.listen(event, handler as EventHandler<unknown>);
}

/** The text an operator sees for a failure of any call of this module. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return String(error);
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// ---- dialogs ---------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title?: string;
  kind?: MessageKind;
}

/** Resolves with the chosen path (paths with `multiple`), or null when cancelled. */
export function openFileDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function openFileDialog(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
export function openFileDialog(options?: OpenDialogOptions): Promise<string | string[] | null>;
export async function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const answer = await invoke<string | string[] | null>(
    'plugin:dialog|open',
    compact({
      title: options.title,
      filters: options.filters,
      multiple: options.multiple,
      directory: options.directory,
      default_path: options.defaultPath,
    }),
  );
  return answer ?? null;
}

/** Resolves with the chosen path, or null when cancelled. */
export async function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer = await invoke<string | null>(
    'plugin:dialog|save',
    compact({ title: options.title, filters: options.filters, default_path: options.defaultPath }),
  );
  return answer ?? null;
}

export async function messageDialog(message: string, options: MessageDialogOptions = {}): Promise<void> {
  await invoke<null>('plugin:dialog|message', compact({ message, title: options.title, kind: options.kind }));
}

// ---- opener, process, window -------------------------------------------------

/** Opens a URL in the system's handler; the shell accepts mailto:, tel:, http: and https: only. */
export async function openUrl(url: string): Promise<void> {
  await invoke<null>('plugin:opener|open_url', { url });
}

export async function revealItemInDir(path: string): Promise<void> {
  await invoke<null>('plugin:opener|reveal_item_in_dir', { path });
}

export async function restartApp(): Promise<void> {
  await invoke<null>('plugin:process|restart');
}

export async function exitApp(code?: number): Promise<void> {
  await invoke<null>('plugin:process|exit', compact({ code }));
}

/** Closes the window at once; a close the page asked for is not put to the page again. */
export async function closeWindow(): Promise<void> {
  await invoke<null>('plugin:window|close');
}

/**
 * Sent when the window's frame asks to close it (the close button, Alt+F4, the
 * window manager). The window stays open only if the page holds the request
 * in time; it then closes once the page calls `closeWindow`.
 */
export const CLOSE_REQUESTED_EVENT = 'close-requested';

export function onCloseRequested(handler: () => void): Promise<UnlistenFn> {
  return listen<unknown>(CLOSE_REQUESTED_EVENT, () => handler());
}

/** Keeps the window open after a close request: the page decides, and closes it itself if so. */
export async function holdClose(): Promise<void> {
  await invoke<null>('plugin:window|hold_close');
}

/** The application's version as the shell reports it. */
export async function appVersion(): Promise<string> {
  const b = requireBridge();
  if (typeof b.version === 'string' && b.version !== '') return b.version;
  return invoke<string>('plugin:app|version');
}

// ---- log ---------------------------------------------------------------------

export type LogLevel = 'error' | 'warn' | 'info' | 'debug' | 'trace';

/** Writes to the application's log (standard output and the log file). */
export async function log(level: LogLevel, message: string, target?: string): Promise<void> {
  await invoke<null>('plugin:log|log', compact({ level, message, target }));
}

export const logError = (message: string): Promise<void> => log('error', message);
export const logWarn = (message: string): Promise<void> => log('warn', message);
export const logInfo = (message: string): Promise<void> => log('info', message);

// ---- application updater -----------------------------------------------------

/** An update the release manifest offers. */
export interface Update {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

/** Progress of downloadAndInstall, in the order Started, Progress..., Finished. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** The event the shell sends while downloadAndInstall runs. */
export const UPDATER_PROGRESS_EVENT = 'updater-progress';

interface UpdateAnswer {
  version?: unknown;
  current_version?: unknown;
  date?: unknown;
  body?: unknown;
}

const optionalText = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

/** Asks the release manifest for a newer version: null when there is none. */
export async function checkForUpdate(): Promise<Update | null> {
  const answer = await invoke<UpdateAnswer | null>('plugin:updater|check');
  if (answer === null || answer === undefined) return null;
  if (typeof answer !== 'object' || typeof answer.version !== 'string') {
    throw new Error(`unexpected answer from the updater: ${errorText(answer)}`);
  }
  const update: Update = {
    version: answer.version,
    currentVersion: optionalText(answer.current_version) ?? (await appVersion()),
  };
  const date = optionalText(answer.date);
  const body = optionalText(answer.body);
  if (date !== undefined) update.date = date;
  if (body !== undefined) update.body = body;
  return update;
}

/**
 * Downloads and installs the update found by the last checkForUpdate(), handing
 * each progress event to onProgress. The caller restarts the application after.
 */
export async function downloadAndInstall(onProgress?: (event: DownloadEvent) => void): Promise<void> {
  requireBridge();
  const unlisten = onProgress
    ? await listen<DownloadEvent>(UPDATER_PROGRESS_EVENT, (e) => onProgress(e.payload))
    : null;
  try {
    await invoke<null>('plugin:updater|download_and_install');
  } finally {
    unlisten?.();
  }
}

/** Forgets the update found by the last checkForUpdate(), with any package downloaded for it. */
export async function closeUpdate(): Promise<void> {
  await invoke<null>('plugin:updater|close');
}
