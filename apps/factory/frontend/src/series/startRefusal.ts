// Whether a series may start: the Test tab shows the answer on its start
// buttons, and the series asks it again when a start is requested.

import { expectedKeys } from '../checks/keypadChecks';
import { DISCOVERY_RUNNING_REFUSAL } from '../discovery/discoveryStore';
import type { Reference } from '../project/types';

/** Why what would change the project or drive the tester waits while a series runs. */
export const SERIES_RUNNING_WARNING = 'End the running series first';
export const NOT_CONNECTED_REFUSAL = 'Connect the VX40B (or the demo device) first';
export const NOTHING_TO_TEST_REFUSAL = 'The project has nothing to test: map keys or scan the static reference';

/** Why a series cannot start now; null when it can. */
export function startRefusal(connected: boolean, reference: Reference, capacitive: boolean, discoveryRunning = false): string | null {
  if (!connected) return NOT_CONNECTED_REFUSAL;
  // Both would drive the one tester, and the run changes the reference the verdicts come from.
  if (discoveryRunning) return DISCOVERY_RUNNING_REFUSAL;
  if (expectedKeys(reference, capacitive).length === 0 && reference.static.length === 0) return NOTHING_TO_TEST_REFUSAL;
  return null;
}
