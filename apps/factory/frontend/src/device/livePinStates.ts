// The 25 pin states of the live connector view, from the last static
// measurement and the key reports since.

import { pairKey } from '../project/model';
import { PIN_COUNT, type PinPair, type PinReading } from './types';

const onConnector = (pin: number): boolean => Number.isInteger(pin) && pin >= 0 && pin < PIN_COUNT;

export function livePinStates(
  staticPairs: readonly PinPair[],
  mechPairs: readonly PinPair[] = [],
  capReadings: readonly PinReading[] = [],
): string[] {
  const pins: string[] = Array.from({ length: PIN_COUNT }, () => 'NOT_CONNECTED');
  const staticKeys = new Set<string>();
  const staticPins = new Set<number>();

  for (const pair of staticPairs) {
    staticKeys.add(pairKey(pair.pin_a, pair.pin_b));
    for (const [pin, state] of [
      [pair.pin_a, pair.state_a],
      [pair.pin_b, pair.state_b],
    ] as const) {
      if (!onConnector(pin)) continue;
      staticPins.add(pin);
      // A pin in two static pairs is their common line.
      pins[pin] = pins[pin] === 'NOT_CONNECTED' ? state : 'COM';
    }
  }

  for (const pair of mechPairs) {
    if (staticKeys.has(pairKey(pair.pin_a, pair.pin_b))) continue;
    for (const [pin, state] of [
      [pair.pin_a, pair.state_a],
      [pair.pin_b, pair.state_b],
    ] as const) {
      // A key held down on a shared line stays visible when another key on it is released.
      if (onConnector(pin) && pins[pin] !== 'BUT1') pins[pin] = state;
    }
  }

  for (const reading of capReadings) {
    if (!onConnector(reading.pin) || staticPins.has(reading.pin)) continue;
    if (pins[reading.pin] !== 'TCH1') pins[reading.pin] = reading.state;
  }

  return pins;
}
