// The structured failure of `connect`, and the text an operator sees for any
// failure of a device call.

import { errorText } from '../shell/shell';

export type ConnectErrorKind = 'permission' | 'not_found' | 'other';

export class ConnectError extends Error {
  readonly kind: ConnectErrorKind | string;
  /** The port whose opening was refused; present with "permission". */
  declare readonly path?: string;
  /** Whether `install_udev_rule` can repair the access. */
  readonly can_fix: boolean;

  constructor(message: string, kind: ConnectErrorKind | string, can_fix: boolean, path?: string) {
    super(message);
    this.name = 'ConnectError';
    this.kind = kind;
    this.can_fix = can_fix;
    if (path !== undefined) this.path = path;
  }
}

/** Whatever `connect` rejected with, as a ConnectError. */
export function toConnectError(error: unknown): ConnectError {
  if (error instanceof ConnectError) return error;
  if (typeof error === 'object' && error !== null) {
    const record = error as { message?: unknown; kind?: unknown; path?: unknown; can_fix?: unknown };
    if (typeof record.message === 'string' && typeof record.kind === 'string') {
      return new ConnectError(
        record.message,
        record.kind,
        record.can_fix === true,
        typeof record.path === 'string' ? record.path : undefined,
      );
    }
  }
  return new ConnectError(failureText(error), 'other', false);
}

/**
 * The text form of a failure: a native command's error text as it came, a
 * ConnectError's message, and "Error: {message}" for a failure raised by the page.
 */
export function failureText(error: unknown): string {
  if (error instanceof ConnectError) return error.message;
  return errorText(error);
}
