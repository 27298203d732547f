// What the firmware dialog shows for the device store's firmware record and
// update progress: one content case and the buttons that go with it.

import { versionText } from '../device/pinModel';
import type { FirmwareInfo, FwUpdateProgress } from '../device/types';

export type FirmwareContent =
  | {
      kind: 'updating';
      line: string;
      /** 0-100, or null while the amount is unknown. */
      percent: number | null;
    }
  | { kind: 'done'; text: string }
  | { kind: 'failed'; text: string }
  | { kind: 'checking' }
  | { kind: 'noDevice' }
  | { kind: 'upToDate'; current: string }
  | { kind: 'available'; current: string; bundled: string }
  | { kind: 'tooOld'; current: string };

export interface FirmwareDialogView {
  content: FirmwareContent;
  updating: boolean;
  /** "Contact Quorvane" is offered. */
  contact: boolean;
  closeLabel: 'Cancel' | 'Close';
  /** The contained button, or null when there is nothing to start. */
  updateLabel: 'Update firmware' | 'Retry' | null;
}

export const DO_NOT_UNPLUG = ' Do not unplug the device.';
export const RETRY_HINT = ' The device stays in update mode and can be retried.';

const canUpdate = (firmware: FirmwareInfo | null): boolean =>
  firmware !== null && firmware.current !== undefined && firmware.update_available && firmware.can_self_update;

export function firmwareDialogView(firmware: FirmwareInfo | null, fwProgress: FwUpdateProgress | null): FirmwareDialogView {
  const phase = fwProgress?.phase;
  const updating = fwProgress !== null && phase !== 'done' && phase !== 'error';
  const done = phase === 'done';
  const failed = phase === 'error';
  const current = firmware?.current;
  const outdated = firmware !== null && current !== undefined && firmware.update_available;

  let content: FirmwareContent;
  if (updating) {
    const percent =
      phase === 'flashing' && typeof fwProgress.progress === 'number' && Number.isFinite(fwProgress.progress)
        ? // A fraction outside 0..1 still gives a percentage the bar can draw.
          Math.min(100, Math.max(0, Math.round(fwProgress.progress * 100)))
        : null;
    content = { kind: 'updating', line: `${fwProgress.message ?? 'Updating…'}${DO_NOT_UNPLUG}`, percent };
  } else if (done) {
    content = { kind: 'done', text: fwProgress?.message ?? 'Firmware updated.' };
  } else if (failed) {
    content = { kind: 'failed', text: `${fwProgress?.message ?? 'The update failed.'}${RETRY_HINT}` };
  } else if (firmware === null) {
    content = { kind: 'checking' };
  } else if (current === undefined) {
    content = { kind: 'noDevice' };
  } else if (!firmware.update_available) {
    content = { kind: 'upToDate', current: versionText(current) };
  } else if (firmware.can_self_update) {
    content = { kind: 'available', current: versionText(current), bundled: versionText(firmware.bundled) };
  } else {
    content = { kind: 'tooOld', current: versionText(current) };
  }

  // A failed flash leaves the tester in its bootloader without a serial port,
  // so the record of it is gone; the native side flashes such a tester
  // directly, and "Retry" stays unless the record shows nothing to update.
  const retry = failed && (firmware === null || current === undefined || canUpdate(firmware));
  let updateLabel: FirmwareDialogView['updateLabel'] = null;
  if (retry) updateLabel = 'Retry';
  else if (!updating && !done && !failed && canUpdate(firmware)) updateLabel = 'Update firmware';

  return {
    content,
    updating,
    contact: !updating && outdated && !firmware.can_self_update,
    closeLabel: done || failed ? 'Close' : 'Cancel',
    updateLabel,
  };
}
