// The tester-firmware records as the `firmware_info` command returns them.

import type { FirmwareInfo, FirmwareVersion } from '../../src/device/types';

export type { FirmwareInfo, FirmwareVersion };

export const versionText = (v: FirmwareVersion): string => `V${v.major}.${v.minor}.${v.patch}`;

/** One line for the start page: what the application carries and what the tester runs. */
export function firmwareSummary(info: FirmwareInfo): string {
  const parts = [`Bundled tester firmware ${versionText(info.bundled)}`];
  if (info.current !== undefined) {
    parts.push(`connected tester ${versionText(info.current)}${info.update_available ? ' (update available)' : ''}`);
  }
  return parts.join(', ');
}
