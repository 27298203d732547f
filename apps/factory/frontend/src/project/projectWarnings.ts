// What the project screen lists as still to do or suspicious in a project.

import { pairKey } from './model';
import type { Contact, Marker, Project } from './types';

// "mech" and "led" contacts on the same pins are different contacts.
function contactIdentity(contact: Contact): string {
  return contact.kind === 'touch' ? `touch:${contact.pin}` : `${contact.kind}:${pairKey(contact.pin_a, contact.pin_b)}`;
}

// Groups in the order of each key's first use.
function groupBy(markers: readonly Marker[], key: (m: Marker) => string | null): Marker[][] {
  const groups = new Map<string, Marker[]>();
  for (const marker of markers) {
    const k = key(marker);
    if (k === null) continue;
    const group = groups.get(k);
    if (group === undefined) groups.set(k, [marker]);
    else group.push(marker);
  }
  return [...groups.values()];
}

const names = (markers: readonly Marker[]) => markers.map((m) => m.name).join(', ');

export function projectWarnings(project: Project): string[] {
  const { markers } = project;
  const warnings: string[] = [];
  if (project.image === null) warnings.push('No membrane image loaded.');
  if (!markers.some((m) => m.kind === 'button')) warnings.push('No button markers placed.');

  const unmapped = markers.filter((m) => m.contact === null);
  if (unmapped.length > 0) warnings.push(`${unmapped.length} marker(s) not mapped to a contact: ${names(unmapped)}.`);

  const duplicateNames = groupBy(markers, (m) => m.name)
    .filter((group) => group.length > 1)
    .map((group) => group[0]!.name);
  if (duplicateNames.length > 0) warnings.push(`Duplicate marker names: ${duplicateNames.join(', ')}.`);

  for (const group of groupBy(markers, (m) => (m.contact === null ? null : contactIdentity(m.contact)))) {
    if (group.length > 1) warnings.push(`Markers share the same contact: ${names(group)}.`);
  }

  const keysWith = (kind: Contact['kind']) =>
    markers.filter((m) => m.kind === 'button' && m.contact?.kind === kind).length;
  const mech = keysWith('mech');
  const touch = keysWith('touch');
  if (project.config.capacitive && mech > 0) {
    warnings.push(`Capacitive mode is on but ${mech} button(s) have mechanical contacts (they will not be tested).`);
  }
  if (!project.config.capacitive && touch > 0) {
    warnings.push(`Capacitive mode is off but ${touch} button(s) have touch contacts (they will not be tested).`);
  }
  if (project.reference.static.length === 0 && markers.some((m) => m.kind === 'led')) {
    warnings.push('LED markers exist but no static reference has been scanned.');
  }
  return warnings;
}
