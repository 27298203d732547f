// The simulated keypad of the demo device: what a static measurement of it
// reports, which pins are free, what a key report looks like, and the keypad
// rebuilt from a project. Pure functions; the device in demoDevice.ts owns the
// timing.

import { PIN_COUNT, type DeviceEvent, type PinPair } from '../device/types';
import { pairKey } from '../project/model';
import type { Contact, Project } from '../project/types';

export interface DemoKey {
  label: string;
  contact: Extract<Contact, { kind: 'mech' } | { kind: 'touch' }>;
}

export interface DemoKeypad {
  static: PinPair[];
  keys: DemoKey[];
}

export type Streaming = 'none' | 'mech' | 'cap';

export const DEMO_FAULTS = [
  { id: 'ledMissing', label: 'LED missing', help: 'First LED pair is not reported by the static scan' },
  { id: 'extraShort', label: 'Extra short', help: 'Pins 24-25 read as a permanent short' },
  { id: 'stuckKey', label: 'Stuck key', help: 'First key is held down: reads as a short in the static scan' },
] as const;

export type DemoFaultId = (typeof DEMO_FAULTS)[number]['id'];

const pair = (pin_a: number, state_a: string, pin_b: number, state_b: string, vdrop_ab = 0, vdrop_ba = 0): PinPair => ({
  pin_a,
  state_a,
  pin_b,
  state_b,
  vdrop_ab,
  vdrop_ba,
});

const ROW_PINS = [2, 3, 4, 5];
const COLUMN_PINS = [6, 7, 8];
const LABELS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'];

/** A 4 x 3 matrix keypad (rows on pins 2..5, columns on 6..8) with two LEDs and a fixed short. */
export const defaultDemoKeypad: DemoKeypad = Object.freeze({
  static: [pair(0, 'LED_A', 1, 'LED_C', 95, 0), pair(22, 'LED_A', 23, 'LED_C', 95, 0), pair(20, 'SHORT', 21, 'SHORT')],
  keys: LABELS.map((label, i) => ({
    label,
    contact: { kind: 'mech' as const, pin_a: COLUMN_PINS[i % 3]!, pin_b: ROW_PINS[Math.floor(i / 3)]! },
  })),
});

/** The pairs a static measurement reports for the keypad in its current condition. */
export function measureStatic(keypad: DemoKeypad, inserted: boolean, faults: ReadonlySet<string>): PinPair[] {
  if (!inserted) return [];
  let pairs = keypad.static.map((p) => ({ ...p }));
  if (faults.has('ledMissing')) {
    const led = pairs.findIndex((p) => p.state_a.startsWith('LED') || p.state_b.startsWith('LED'));
    if (led >= 0) pairs.splice(led, 1);
  }
  if (faults.has('extraShort')) pairs.push(pair(23, 'SHORT', 24, 'SHORT'));
  if (faults.has('stuckKey')) {
    const stuck = keypad.keys.find((k) => k.contact.kind === 'mech')?.contact;
    if (stuck?.kind === 'mech') {
      const key = pairKey(stuck.pin_a, stuck.pin_b);
      pairs = pairs.filter((p) => pairKey(p.pin_a, p.pin_b) !== key);
      pairs.push(pair(stuck.pin_a, 'SHORT', stuck.pin_b, 'SHORT'));
    }
  }
  return pairs;
}

/** Pins used neither by a static pair nor by a key, in ascending order. */
export function freePins(keypad: DemoKeypad): number[] {
  const used = new Set<number>();
  for (const p of keypad.static) used.add(p.pin_a).add(p.pin_b);
  for (const { contact } of keypad.keys) {
    if (contact.kind === 'touch') used.add(contact.pin);
    else used.add(contact.pin_a).add(contact.pin_b);
  }
  return Array.from({ length: PIN_COUNT }, (_, pin) => pin).filter((pin) => !used.has(pin));
}

/** What the tester reports for a key going down or up, or null when it is not scanning that kind of key. */
export function keyReport(contact: DemoKey['contact'], down: boolean, streaming: Streaming): DeviceEvent | null {
  if (contact.kind === 'mech' && streaming === 'mech') {
    const state = down ? 'BUT1' : 'BUT0';
    return { kind: 'button_mech', payload: { pairs: [pair(contact.pin_a, state, contact.pin_b, state)] } };
  }
  if (contact.kind === 'touch' && streaming === 'cap') {
    return { kind: 'button_cap', payload: { pins: [{ pin: contact.pin, state: down ? 'TCH1' : 'TCH0' }] } };
  }
  return null;
}

/** The contact of a key that is not on the keypad, on the lowest free pins; null when none is free. */
export function unknownKeyContact(keypad: DemoKeypad, streaming: Streaming): DemoKey['contact'] | null {
  const free = freePins(keypad);
  if (streaming === 'mech' && free.length >= 2) return { kind: 'mech', pin_a: free[0]!, pin_b: free[1]! };
  if (streaming === 'cap' && free.length >= 1) return { kind: 'touch', pin: free[0]! };
  return null;
}

/** The project's mapped keys and static reference; null when it has neither. */
export function demoKeypadFromProject(project: Project): DemoKeypad | null {
  const keys: DemoKey[] = [];
  for (const marker of project.markers) {
    const contact = marker.contact;
    if (marker.kind !== 'button' || contact === null || contact.kind === 'led') continue;
    keys.push({ label: marker.name, contact: { ...contact } });
  }
  const reference = project.reference.static;
  if (keys.length === 0 && reference.length === 0) return null;
  return { static: reference.map((p) => ({ ...p })), keys };
}

/** The keypad the demo panel's "Sync" sets: the project's, else the default. */
export const syncedDemoKeypad = (project: Project): DemoKeypad => demoKeypadFromProject(project) ?? defaultDemoKeypad;
