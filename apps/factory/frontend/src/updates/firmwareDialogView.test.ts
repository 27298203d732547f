import { describe, expect, it } from 'vitest';
import type { FirmwareInfo, FwUpdateProgress } from '../device/types';
import { firmwareDialogView, type FirmwareDialogView } from './firmwareDialogView';

const V = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const info = (current: ReturnType<typeof V> | null, update_available: boolean, can_self_update: boolean): FirmwareInfo => {
  const record: FirmwareInfo = { bundled: V(1, 2, 3), update_available, can_self_update };
  if (current !== null) record.current = current;
  return record;
};
const UPDATABLE = info(V(1, 2, 0), true, true);
const TOO_OLD = info(V(1, 1, 0), true, false);
const CURRENT = info(V(1, 2, 3), false, true);
const NO_TESTER = info(null, false, false);

const idle = { updating: false, contact: false, closeLabel: 'Cancel', updateLabel: null } as const;

describe('firmwareDialogView before an update', () => {
  it.each<[string, FirmwareInfo | null, FirmwareDialogView]>([
    ['while the record is unknown', null, { ...idle, content: { kind: 'checking' } }],
    ['without a tester', NO_TESTER, { ...idle, content: { kind: 'noDevice' } }],
    ['with current firmware', CURRENT, { ...idle, content: { kind: 'upToDate', current: 'V1.2.3' } }],
    [
      'with an update the tester can take',
      UPDATABLE,
      { ...idle, content: { kind: 'available', current: 'V1.2.0', bundled: 'V1.2.3' }, updateLabel: 'Update firmware' },
    ],
    ['with a tester too old for USB updates', TOO_OLD, { ...idle, content: { kind: 'tooOld', current: 'V1.1.0' }, contact: true }],
  ])('%s', (_what, firmware, view) => {
    expect(firmwareDialogView(firmware, null)).toEqual(view);
  });
});

describe('firmwareDialogView during an update', () => {
  it.each<[string, FwUpdateProgress, string, number | null]>([
    ['entering, without a message', { phase: 'entering' }, 'Updating… Do not unplug the device.', null],
    ['entering', { phase: 'entering', message: 'Rebooting into update mode…' }, 'Rebooting into update mode… Do not unplug the device.', null],
    ['flashing at 0.4567', { phase: 'flashing', progress: 0.4567 }, 'Updating… Do not unplug the device.', 46],
    ['flashing at the start', { phase: 'flashing', progress: 0, message: 'Writing firmware…' }, 'Writing firmware… Do not unplug the device.', 0],
    ['flashing at the end', { phase: 'flashing', progress: 1 }, 'Updating… Do not unplug the device.', 100],
    ['flashing past the end', { phase: 'flashing', progress: 1.2 }, 'Updating… Do not unplug the device.', 100],
    ['flashing below the start', { phase: 'flashing', progress: -0.1 }, 'Updating… Do not unplug the device.', 0],
    ['flashing without a fraction', { phase: 'flashing', message: 'Writing firmware…' }, 'Writing firmware… Do not unplug the device.', null],
    [
      'verifying, a fraction notwithstanding',
      { phase: 'verifying', progress: 0.5, message: 'Waiting for the device to restart…' },
      'Waiting for the device to restart… Do not unplug the device.',
      null,
    ],
  ])('%s', (_what, progress, line, percent) => {
    // Whatever the record says, nothing but the update's own progress shows and nothing can be started or closed.
    for (const firmware of [UPDATABLE, TOO_OLD, null]) {
      expect(firmwareDialogView(firmware, progress)).toEqual({
        content: { kind: 'updating', line, percent },
        updating: true,
        contact: false,
        closeLabel: 'Cancel',
        updateLabel: null,
      });
    }
  });
});

describe('firmwareDialogView after an update', () => {
  const RETRY = ' The device stays in update mode and can be retried.';
  it.each<[string, FirmwareInfo | null, FwUpdateProgress, Partial<FirmwareDialogView>]>([
    ['done with its message', CURRENT, { phase: 'done', message: 'Updated to firmware V1.2.3.' }, { content: { kind: 'done', text: 'Updated to firmware V1.2.3.' }, updateLabel: null }],
    ['done without a message', UPDATABLE, { phase: 'done' }, { content: { kind: 'done', text: 'Firmware updated.' }, updateLabel: null }],
    [
      'failed, the tester gone from its serial port',
      null,
      { phase: 'error', message: 'bootloader did not answer' },
      { content: { kind: 'failed', text: `bootloader did not answer${RETRY}` }, updateLabel: 'Retry' },
    ],
    ['failed without a message', NO_TESTER, { phase: 'error' }, { content: { kind: 'failed', text: `The update failed.${RETRY}` }, updateLabel: 'Retry' }],
    ['failed, the tester still offering the update', UPDATABLE, { phase: 'error', message: 'x' }, { updateLabel: 'Retry' }],
    ['failed, the tester back and current', CURRENT, { phase: 'error', message: 'x' }, { updateLabel: null }],
    ['failed, the tester too old', TOO_OLD, { phase: 'error', message: 'x' }, { updateLabel: null, contact: true }],
  ])('%s', (_what, firmware, progress, view) => {
    expect(firmwareDialogView(firmware, progress)).toMatchObject({ updating: false, closeLabel: 'Close', contact: false, ...view });
  });
});
