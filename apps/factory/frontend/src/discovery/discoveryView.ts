// What the Discovery tab shows of a run, as pure functions of the run and the
// project: the prompt, the progress chip, the marker statuses and the key list.

import { contactLabel } from '../project/model';
import type { Contact, Marker, Project } from '../project/types';
import { discoveryRunning, type DiscoveryState } from './discoveryMachine';
import { DISCOVERY_RUNNING_REFUSAL } from './discoveryStore';
import { NOT_CONNECTED_REFUSAL, SERIES_RUNNING_WARNING } from '../series/startRefusal';

export const IDLE_PROMPT =
  'Insert a known-good keypad, then start discovery. Each key marker is highlighted in turn: press that key on the keypad.';
export const STATIC_PROMPT = 'Scanning LEDs and permanent shorts…';
export const CALIBRATING_PROMPT = 'Calibrating capacitive sensing, keep hands away from the keypad…';
export const DONE_PROMPT = 'Discovery finished. Check the mapping in the list, then save the project.';
export const NOT_CONNECTED_NOTE = 'Connect the VX40B (or the demo device) to run discovery.';
export const NO_KEYS_NOTE = 'Place key markers on the image in the Project tab first.';

export const keyMarkers = (project: Project): Marker[] => project.markers.filter((m) => m.kind === 'button');

const keyName = (project: Project, id: string | null): string | null =>
  id === null ? null : (project.markers.find((m) => m.id === id && m.kind === 'button')?.name ?? null);

export function discoveryPrompt(state: DiscoveryState, project: Project): string {
  switch (state.phase) {
    case 'idle':
      return IDLE_PROMPT;
    case 'static':
      return STATIC_PROMPT;
    case 'calibrating':
      return CALIBRATING_PROMPT;
    case 'buttons': {
      const name = keyName(project, state.current);
      return name === null ? 'Waiting…' : `Press key “${name}” on the keypad`;
    }
    case 'done':
      return DONE_PROMPT;
  }
}

/** "{n} / {total}": the keys asked for so far plus the current one, of all key markers. */
export function discoveryProgress(state: DiscoveryState, project: Project): string {
  return `${state.history.length + 1} / ${keyMarkers(project).length}`;
}

export type DiscoveryMarkerStatus = 'muted' | 'active' | 'ok' | 'pending';

export function discoveryStatuses(state: DiscoveryState, project: Project): Record<string, DiscoveryMarkerStatus> {
  const running = discoveryRunning(state.phase);
  const status: Record<string, DiscoveryMarkerStatus> = {};
  for (const marker of project.markers) {
    if (marker.kind === 'led') status[marker.id] = 'muted';
    else if (marker.id === state.current) status[marker.id] = 'active';
    else if (state.assigned.has(marker.id)) status[marker.id] = 'ok';
    else if (running && marker.contact === null) status[marker.id] = 'pending';
  }
  return status;
}

export interface KeyRow {
  marker: Marker;
  label: string;
  filled: boolean;
  color: 'success' | 'default' | 'warning';
  selected: boolean;
}

export function keyRows(state: DiscoveryState, project: Project): KeyRow[] {
  return keyMarkers(project).map((marker) => {
    const mapped = marker.contact !== null;
    return {
      marker,
      label: mapped ? contactLabel(marker.contact) : 'unmapped',
      filled: mapped,
      color: !mapped ? 'warning' : state.assigned.has(marker.id) ? 'success' : 'default',
      selected: marker.id === state.current,
    };
  });
}

export function conflictText(contact: Contact, ownerId: string, currentId: string | null, project: Project): string {
  const name = (id: string | null) => project.markers.find((m) => m.id === id)?.name ?? '?';
  return `Contact ${contactLabel(contact)} is already assigned to “${name(ownerId)}”. Move it to “${name(currentId)}”?`;
}

export interface StartConditions {
  connected: boolean;
  seriesActive: boolean;
}

/** Why "Start discovery" / "Run again" cannot start a run now, or null when it can. */
export function discoveryStartRefusal(
  state: DiscoveryState,
  project: Project,
  { connected, seriesActive }: StartConditions,
): string | null {
  if (discoveryRunning(state.phase)) return DISCOVERY_RUNNING_REFUSAL;
  if (!connected) return NOT_CONNECTED_REFUSAL;
  if (seriesActive) return SERIES_RUNNING_WARNING;
  if (keyMarkers(project).length === 0) return NO_KEYS_NOTE;
  return null;
}

/** Whether "Start discovery" / "Run again" may start a run now. */
export function canStartDiscovery(state: DiscoveryState, project: Project, conditions: StartConditions): boolean {
  return discoveryStartRefusal(state, project, conditions) === null;
}
