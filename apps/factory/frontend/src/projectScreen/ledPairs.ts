// The LED pairs of a static reference and which marker holds each, for the
// LED mapper.

import { pairText } from '../checks/keypadChecks';
import type { PinPair } from '../device/types';
import { pairKey } from '../project/model';
import type { Marker } from '../project/types';

const LED_STATES: ReadonlySet<string> = new Set(['LED_A', 'LED_C', 'LED_AC']);

/** The reference pairs with an LED state on either side, in reference order. */
export function ledPairs(staticPairs: readonly PinPair[]): PinPair[] {
  return staticPairs.filter((pair) => LED_STATES.has(pair.state_a) || LED_STATES.has(pair.state_b));
}

/** Pin-pair key to the name of the marker whose LED contact is on it; the last in marker order wins. */
export function ledPairOwners(markers: readonly Marker[]): Map<string, string> {
  const owners = new Map<string, string>();
  for (const marker of markers) {
    if (marker.contact?.kind === 'led') owners.set(pairKey(marker.contact.pin_a, marker.contact.pin_b), marker.name);
  }
  return owners;
}

/** A chip's text: the pair with 1-based pins, and its owner when that is another marker. */
export function ledPairLabel(pair: PinPair, owner: string | undefined, markerName: string): string {
  const pins = pairText(pair.pin_a, pair.pin_b);
  return owner !== undefined && owner !== markerName ? `${pins} · ${owner}` : pins;
}

/** The one LED pair that holds pin `pin`; null when none or several do. */
export function ledPairAtPin(pairs: readonly PinPair[], pin: number): PinPair | null {
  const holding = pairs.filter((pair) => pair.pin_a === pin || pair.pin_b === pin);
  return holding.length === 1 ? (holding[0] ?? null) : null;
}
