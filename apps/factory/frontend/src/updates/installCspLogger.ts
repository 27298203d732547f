// Content-security-policy violations are otherwise only visible in the web
// inspector; sending them to the application log makes them show up in the
// field.

import { logError } from '../shell/shell';

export type CspViolation = Pick<
  SecurityPolicyViolationEvent,
  'violatedDirective' | 'blockedURI' | 'sourceFile' | 'lineNumber'
>;

export function cspViolationText(v: CspViolation): string {
  const blocked = v.blockedURI === '' ? 'inline' : v.blockedURI;
  const source = v.sourceFile === '' ? 'unknown' : v.sourceFile;
  return `CSP violation: ${v.violatedDirective} blocked ${blocked} (${source}:${v.lineNumber})`;
}

/** Call once when the page script starts, before the interface is rendered. */
export function installCspLogger(target: Pick<EventTarget, 'addEventListener'> | undefined = globalThis.document): void {
  if (target === undefined) return;
  target.addEventListener('securitypolicyviolation', (event) => {
    const text = cspViolationText(event as SecurityPolicyViolationEvent);
    console.error(text);
    // Outside the shell, or with the log unavailable, the console is all there is.
    logError(text).catch(() => {});
  });
}
