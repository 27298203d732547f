import { describe, expect, it } from 'vitest';
import { firmwareSummary, versionText, type FirmwareInfo } from './firmware';

const v = (major: number, minor: number, patch: number) => ({ major, minor, patch });

describe('versionText', () => {
  it.each([
    [v(1, 2, 0), 'V1.2.0'],
    [v(0, 0, 0), 'V0.0.0'],
    [v(255, 10, 3), 'V255.10.3'],
  ])('writes %o as %s', (version, text) => {
    expect(versionText(version)).toBe(text);
  });
});

describe('firmwareSummary', () => {
  const cases: Array<[string, FirmwareInfo, string]> = [
    ['no tester', { bundled: v(1, 2, 0), update_available: false, can_self_update: false }, 'Bundled tester firmware V1.2.0'],
    [
      'a current tester',
      { bundled: v(1, 2, 0), current: v(1, 2, 0), update_available: false, can_self_update: true },
      'Bundled tester firmware V1.2.0, connected tester V1.2.0',
    ],
    [
      'an outdated tester',
      { bundled: v(1, 2, 0), current: v(1, 1, 4), update_available: true, can_self_update: true },
      'Bundled tester firmware V1.2.0, connected tester V1.1.4 (update available)',
    ],
  ];
  it.each(cases)('describes %s', (_what, info, text) => {
    expect(firmwareSummary(info)).toBe(text);
  });
});
