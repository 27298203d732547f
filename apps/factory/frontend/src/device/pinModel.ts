// The 25 tester pins and how every place draws a pin state.

import type { FirmwareVersion } from './types';

export { PIN_COUNT } from './types';

interface PinLook {
  color: string;
  label: string | null;
  filled: boolean;
}

const PIN_LOOKS: Readonly<Record<string, PinLook>> = {
  NOT_CONNECTED: { color: 'transparent', label: null, filled: false },
  LED_A: { color: '#72FF54', label: 'A', filled: true },
  LED_C: { color: '#72FF54', label: 'C', filled: true },
  LED_AC: { color: '#72FF54', label: 'AC', filled: true },
  SHORT: { color: '#BCBCBC', label: 'S', filled: true },
  COM: { color: '#54B4FF', label: 'COM', filled: true },
  BUT0: { color: '#FFD354', label: 'B', filled: false },
  BUT1: { color: '#FFD354', label: 'B', filled: true },
  TCH0: { color: '#C77DFF', label: 'T', filled: false },
  TCH1: { color: '#C77DFF', label: 'T', filled: true },
};

const look = (state: string): PinLook | undefined =>
  Object.prototype.hasOwnProperty.call(PIN_LOOKS, state) ? PIN_LOOKS[state] : undefined;

/** The state's colour; null for a state text outside the pin model (from a project file). */
export const pinStateColor = (state: string): string | null => look(state)?.color ?? null;

export const pinStateLabel = (state: string): string | null => look(state)?.label ?? null;

/** Unknown states are drawn filled. */
export const pinStateFilled = (state: string): boolean => look(state)?.filled ?? true;

export const versionText = (v: FirmwareVersion): string => `V${v.major}.${v.minor}.${v.patch}`;
