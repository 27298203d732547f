// What a test checks, derived from the project: the static pairs and the
// mapped keys and LEDs. The contact's kind decides the list, not the
// marker's kind; unmapped markers are not part of it.

import { pairKey } from './model';
import type { LedRef, MechKeyRef, Project, Reference, TouchKeyRef } from './types';

export function buildReference(project: Pick<Project, 'markers' | 'reference'>): Reference {
  const stat = project.reference.static;
  const mech: MechKeyRef[] = [];
  const touch: TouchKeyRef[] = [];
  const leds: LedRef[] = [];
  for (const marker of project.markers) {
    const contact = marker.contact;
    if (contact === null) continue;
    const base = { markerId: marker.id, name: marker.name };
    switch (contact.kind) {
      case 'mech':
        mech.push({ ...base, pin_a: contact.pin_a, pin_b: contact.pin_b });
        break;
      case 'touch':
        touch.push({ ...base, pin: contact.pin });
        break;
      case 'led':
        leds.push({ ...base, pin_a: contact.pin_a, pin_b: contact.pin_b });
        break;
    }
  }
  return {
    static: stat,
    staticKeys: new Set(stat.map((p) => pairKey(p.pin_a, p.pin_b))),
    mech,
    touch,
    leds,
  };
}
