// Small hand-written references for the tests of the checks and the series.

import type { PinPair } from '../device/types';
import { pairKey } from '../project/model';
import type { LedRef, MechKeyRef, Reference, TouchKeyRef } from '../project/types';

export function pinPair(pin_a: number, state_a: string, pin_b: number, state_b: string, vdrop_ab = 0, vdrop_ba = 0): PinPair {
  return { pin_a, state_a, pin_b, state_b, vdrop_ab, vdrop_ba };
}

export function reference(parts: {
  static?: PinPair[];
  mech?: MechKeyRef[];
  touch?: TouchKeyRef[];
  leds?: LedRef[];
}): Reference {
  const pairs = parts.static ?? [];
  return {
    static: pairs,
    staticKeys: new Set(pairs.map((p) => pairKey(p.pin_a, p.pin_b))),
    mech: parts.mech ?? [],
    touch: parts.touch ?? [],
    leds: parts.leds ?? [],
  };
}

export const mech = (markerId: string, pin_a: number, pin_b: number, name = markerId): MechKeyRef => ({
  markerId,
  name,
  pin_a,
  pin_b,
});
export const touch = (markerId: string, pin: number, name = markerId): TouchKeyRef => ({ markerId, name, pin });
export const led = (markerId: string, pin_a: number, pin_b: number, name = markerId): LedRef => ({
  markerId,
  name,
  pin_a,
  pin_b,
});
