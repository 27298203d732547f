// What the operator is to do now, by the series phase.

import type { SessionState } from '../series/sessionMachine';

export function phaseText(state: Pick<SessionState, 'phase'>): string {
  const { phase } = state;
  switch (phase.name) {
    case 'idle':
      return 'No series running';
    case 'waiting_insert':
      return 'Insert the next keypad';
    case 'static_scan':
      return 'Checking LEDs and shorts…';
    case 'buttons':
      return phase.calibrated ? 'Press every key' : 'Calibrating…';
    case 'waiting_remove':
      return 'Remove the keypad';
  }
}
