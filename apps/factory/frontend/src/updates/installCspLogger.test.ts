import { afterEach, describe, expect, it, vi } from 'vitest';
import { cspViolationText, installCspLogger, type CspViolation } from './installCspLogger';
import { installFakeShell, type FakeShell } from '../shell/testing';

const violation = (fields: Partial<CspViolation>): CspViolation => ({
  violatedDirective: 'script-src-elem',
  blockedURI: 'https://evil.example/x.js',
  sourceFile: 'http://127.0.0.1/assets/index-abc.js',
  lineNumber: 12,
  ...fields,
});

function violationEvent(fields: Partial<CspViolation>): Event {
  return Object.assign(new Event('securitypolicyviolation'), violation(fields));
}

describe('cspViolationText', () => {
  it.each([
    [{}, 'CSP violation: script-src-elem blocked https://evil.example/x.js (http://127.0.0.1/assets/index-abc.js:12)'],
    [{ blockedURI: '' }, 'CSP violation: script-src-elem blocked inline (http://127.0.0.1/assets/index-abc.js:12)'],
    [{ sourceFile: '', lineNumber: 0 }, 'CSP violation: script-src-elem blocked https://evil.example/x.js (unknown:0)'],
    [{ blockedURI: '', sourceFile: '', lineNumber: 0 }, 'CSP violation: script-src-elem blocked inline (unknown:0)'],
    [{ violatedDirective: 'img-src', blockedURI: 'http://x/i.png' }, 'CSP violation: img-src blocked http://x/i.png (http://127.0.0.1/assets/index-abc.js:12)'],
  ])('writes %o', (fields, text) => {
    expect(cspViolationText(violation(fields))).toBe(text);
  });
});

describe('installCspLogger', () => {
  let fake: FakeShell | null = null;
  afterEach(() => fake?.uninstall());

  it('logs each violation as an error through the shell and on the console', async () => {
    fake = installFakeShell({ commands: { 'plugin:log|log': () => null } });
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const doc = new EventTarget();
    installCspLogger(doc);

    doc.dispatchEvent(violationEvent({ blockedURI: '' }));
    doc.dispatchEvent(violationEvent({ violatedDirective: 'connect-src', blockedURI: 'https://x.example' }));

    const expected = [
      'CSP violation: script-src-elem blocked inline (http://127.0.0.1/assets/index-abc.js:12)',
      'CSP violation: connect-src blocked https://x.example (http://127.0.0.1/assets/index-abc.js:12)',
    ];
    expect(fake.callsOf('plugin:log|log').map((c) => c.args)).toEqual(expected.map((message) => ({ level: 'error', message })));
    expect(consoleError.mock.calls).toEqual(expected.map((m) => [m]));
  });

  it.each([
    ['the log refuses', () => {
      fake = installFakeShell();
      fake.fail('plugin:log|log', 'log is closed');
    }],
    ['the page is outside the shell', () => {}],
  ])('swallows the failure when %s', async (_what, setUp) => {
    setUp();
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const doc = new EventTarget();
    installCspLogger(doc);
    doc.dispatchEvent(violationEvent({}));
    // Let the failed log call settle: vitest fails the run on an unhandled rejection.
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it('does nothing without a document', () => {
    expect(() => installCspLogger(undefined)).not.toThrow();
  });
});
