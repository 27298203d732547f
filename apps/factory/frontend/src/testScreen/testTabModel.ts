// What the Test tab works out from the stores on each display: whether a
// series may start, the marker colours on the picture and the yield.

import { expectedKeys, type DutResult } from '../checks/keypadChecks';
import type { MarkerStatus } from '../canvas/markerLook';
import type { Marker, Reference } from '../project/types';
import type { SessionPhase } from '../series/sessionMachine';

export { NOT_CONNECTED_REFUSAL, NOTHING_TO_TEST_REFUSAL, startRefusal } from '../series/startRefusal';

export type MarkerStatuses = Record<string, MarkerStatus>;

const NO_STATUSES: MarkerStatuses = Object.freeze({}) as MarkerStatuses;

/** The status of each marker on the picture for the phase the series is in. */
export function markerStatuses(
  phase: SessionPhase,
  last: DutResult | null,
  reference: Reference,
  capacitive: boolean,
  markers: readonly Marker[],
): MarkerStatuses {
  const statuses: MarkerStatuses = {};
  switch (phase.name) {
    case 'buttons': {
      const seen = new Set(phase.progress.seen);
      for (const key of expectedKeys(reference, capacitive)) {
        statuses[key.markerId] = seen.has(key.markerId) ? 'ok' : 'pending';
      }
      for (const led of reference.leds) statuses[led.markerId] = 'ok';
      return statuses;
    }
    case 'waiting_remove': {
      if (last === null) return NO_STATUSES;
      for (const [id, outcome] of Object.entries(last.buttons)) {
        statuses[id] = outcome === 'ok' ? 'ok' : outcome === 'missing' ? 'fail' : 'muted';
      }
      const failed = new Set(last.failedLeds);
      for (const led of reference.leds) {
        statuses[led.markerId] = failed.has(led.markerId) ? 'fail' : last.staticOk ? 'ok' : 'muted';
      }
      return statuses;
    }
    case 'static_scan':
      for (const marker of markers) statuses[marker.id] = 'muted';
      return statuses;
    default:
      return NO_STATUSES;
  }
}

/** Percentage of passes, rounded half up, as "{n}%"; "—" while nothing was tested. */
export function yieldText(passCount: number, failCount: number): string {
  const tested = passCount + failCount;
  if (tested === 0) return '—';
  // Whole-number arithmetic, so 1 of 8 (12.5 %) rounds up like the operator expects.
  return `${Math.floor((200 * passCount + tested) / (2 * tested))}%`;
}
