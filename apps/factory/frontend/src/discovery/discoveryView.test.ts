import { describe, expect, it } from 'vitest';
import { createProject } from '../project/model';
import type { Contact, Marker, Project } from '../project/types';
import { INITIAL_DISCOVERY_STATE, type DiscoveryState } from './discoveryMachine';
import {
  CALIBRATING_PROMPT,
  DONE_PROMPT,
  IDLE_PROMPT,
  STATIC_PROMPT,
  canStartDiscovery,
  discoveryStartRefusal,
  conflictText,
  discoveryProgress,
  discoveryPrompt,
  discoveryStatuses,
  keyRows,
} from './discoveryView';

const mech = (a: number, b: number): Contact => ({ kind: 'mech', pin_a: a, pin_b: b });
const marker = (id: string, kind: Marker['kind'], name: string, contact: Contact | null = null): Marker => ({ id, kind, name, x: 0, y: 0, contact });
const project: Project = {
  ...createProject(new Date(0)),
  markers: [
    marker('b1', 'button', 'K1', mech(2, 6)),
    marker('l1', 'led', 'PWR', { kind: 'led', pin_a: 0, pin_b: 1 }),
    marker('b2', 'button', 'K2', mech(3, 6)),
    marker('b3', 'button', 'K3'),
  ],
};
const run = (over: Partial<DiscoveryState>): DiscoveryState => ({ ...INITIAL_DISCOVERY_STATE, ...over });
const asking = run({ phase: 'buttons', current: 'b2', queue: ['b3'], history: ['b1'], assigned: new Map([['b1', mech(2, 6)]]) });

describe('discoveryPrompt', () => {
  it.each([
    ['idle', run({}), IDLE_PROMPT],
    ['static', run({ phase: 'static' }), STATIC_PROMPT],
    ['calibrating', run({ phase: 'calibrating' }), CALIBRATING_PROMPT],
    ['buttons', asking, 'Press key “K2” on the keypad'],
    ['buttons with an id that names no key', run({ phase: 'buttons', current: 'l1' }), 'Waiting…'],
    ['done', run({ phase: 'done' }), DONE_PROMPT],
  ])('%s', (_phase, state, text) => {
    expect(discoveryPrompt(state, project)).toBe(text);
  });
});

describe('discoveryProgress', () => {
  it.each([
    [run({ phase: 'buttons', current: 'b1' }), '1 / 3'],
    [asking, '2 / 3'],
    // Selecting an asked key takes it out of the history, so the count goes down.
    [{ ...asking, current: 'b1', history: [] }, '1 / 3'],
  ])('%#: %s', (state, text) => {
    expect(discoveryProgress(state, project)).toBe(text);
  });
});

describe('discoveryStatuses', () => {
  it.each([
    ['at rest, keys without status', run({}), { l1: 'muted' }],
    ['while asking', asking, { b1: 'ok', l1: 'muted', b2: 'active', b3: 'pending' }],
    ['while scanning', run({ phase: 'static' }), { l1: 'muted', b3: 'pending' }],
    ['done keeps the assignments', { ...asking, phase: 'done', current: null } as DiscoveryState, { b1: 'ok', l1: 'muted' }],
  ])('%s', (_name, state, expected) => {
    expect(discoveryStatuses(state, project)).toEqual(expected);
  });
});

describe('keyRows', () => {
  it('lists the key markers with their chips', () => {
    const rows = keyRows(asking, project).map((r) => [r.marker.id, r.label, r.filled, r.color, r.selected]);
    expect(rows).toEqual([
      ['b1', '3-7', true, 'success', false],
      ['b2', '4-7', true, 'default', true],
      ['b3', 'unmapped', false, 'warning', false],
    ]);
  });
});

describe('conflictText', () => {
  it.each([
    ['b1', 'b3', 'Contact 3-7 is already assigned to “K1”. Move it to “K3”?'],
    ['gone', null, 'Contact 3-7 is already assigned to “?”. Move it to “?”?'],
  ])('owner %s, current %s', (owner, current, text) => {
    expect(conflictText(mech(2, 6), owner, current, project)).toBe(text);
  });
});

describe('discoveryStartRefusal', () => {
  const ok = { connected: true, seriesActive: false };
  it.each([
    ['connected, keys, nothing running', run({}), project, ok, null],
    ['again after a finished run', run({ phase: 'done' }), project, ok, null],
    ['not connected', run({}), project, { ...ok, connected: false }, 'Connect the VX40B (or the demo device) first'],
    ['a series is active', run({}), project, { ...ok, seriesActive: true }, 'End the running series first'],
    ['a run is under way', run({ phase: 'calibrating' }), project, ok, 'Finish the running key discovery first'],
    ['no key markers', run({}), { ...project, markers: project.markers.filter((m) => m.kind === 'led') }, ok, 'Place key markers on the image in the Project tab first.'],
  ])('%s', (_name, state, p, conditions, refusal) => {
    expect(discoveryStartRefusal(state, p, conditions)).toBe(refusal);
    expect(canStartDiscovery(state, p, conditions)).toBe(refusal === null);
  });
});
