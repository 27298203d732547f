// The keypad project as edited and saved. Keys are listed in file order.

import type { PinPair } from '../device/types';

export interface ProjectMeta {
  name: string;
  client: string;
  operator: string;
  lot: string;
  notes: string;
  /** ISO 8601 in UTC with milliseconds and a final "Z". */
  createdAt: string;
  updatedAt: string;
}

export interface ProjectConfig {
  /** Touch sensitivity 0..128, sent with `set_config`. */
  sensitivity: number;
  /** Buzzer volume 0..100, sent with `set_config`. */
  buzzer: number;
  /** Keys are touch pins (`mes_button_cap`) instead of contact pairs (`mes_button_mech`). */
  capacitive: boolean;
  /** Seconds from insertion to verdict; 0 disables the limit. */
  dutTimeoutS: number;
  /** Without a static reference, detection is skipped after this many milliseconds. */
  detectAutoSkipMs: number;
}

export interface ProjectImage {
  /** "data:{mime};base64,{data}" */
  dataUrl: string;
  width: number;
  height: number;
}

export type MarkerKind = 'button' | 'led';

/** The tester contact behind a marker; pins are 0..24. */
export type Contact =
  | { kind: 'mech'; pin_a: number; pin_b: number }
  | { kind: 'touch'; pin: number }
  | { kind: 'led'; pin_a: number; pin_b: number };

export interface Marker {
  id: string;
  kind: MarkerKind;
  name: string;
  /** The marker's centre as a fraction 0..1 of the picture's width and height. */
  x: number;
  y: number;
  contact: Contact | null;
}

export interface Project {
  schemaVersion: 1;
  meta: ProjectMeta;
  config: ProjectConfig;
  image: ProjectImage | null;
  markers: Marker[];
  reference: { static: PinPair[] };
}

export interface MechKeyRef {
  markerId: string;
  name: string;
  pin_a: number;
  pin_b: number;
}

export interface TouchKeyRef {
  markerId: string;
  name: string;
  pin: number;
}

export interface LedRef {
  markerId: string;
  name: string;
  pin_a: number;
  pin_b: number;
}

/** What a test checks, derived from a project by `buildReference`. */
export interface Reference {
  static: PinPair[];
  /** `pairKey` texts of the static pairs. */
  staticKeys: Set<string>;
  mech: MechKeyRef[];
  touch: TouchKeyRef[];
  leds: LedRef[];
}

export interface ProjectState {
  project: Project;
  /** Where the project was opened from or last saved to. */
  filePath: string | null;
  /** Changed since the last load or save. */
  dirty: boolean;
  /** 0 at start, raised by one with every load. */
  loadId: number;
}
