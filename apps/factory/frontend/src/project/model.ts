// The project model's small functions: a new project, names, labels, ids and
// file names. Pure: no React, no shell.

import type { Contact, Marker, MarkerKind, Project, ProjectConfig } from './types';

/** The test settings of a new project. */
export const DEFAULT_CONFIG: Readonly<ProjectConfig> = Object.freeze({
  sensitivity: 64,
  buzzer: 100,
  capacitive: false,
  dutTimeoutS: 30,
  detectAutoSkipMs: 2000,
});

/** A new, empty project; both timestamps are `now`. */
export function createProject(now: Date = new Date()): Project {
  const stamp = now.toISOString();
  return {
    schemaVersion: 1,
    meta: { name: '', client: '', operator: '', lot: '', notes: '', createdAt: stamp, updatedAt: stamp },
    config: { ...DEFAULT_CONFIG },
    image: null,
    markers: [],
    reference: { static: [] },
  };
}

/**
 * The text of a pin pair with the smaller pin first. Every comparison of pin
 * pairs goes through it, so the order in which a pair was stored never matters.
 */
export function pairKey(a: number, b: number): string {
  return a <= b ? `${a}-${b}` : `${b}-${a}`;
}

/** A contact as the operator reads it, with DB25 pin numbers (index + 1). */
export function contactLabel(contact: Contact | null | undefined): string {
  if (contact === null || contact === undefined) return '—';
  if (contact.kind === 'touch') return `pin ${contact.pin + 1}`;
  return `${contact.pin_a + 1}-${contact.pin_b + 1}`;
}

const NAME_PREFIX: Record<MarkerKind, string> = { button: 'B', led: 'L' };

/** "B" or "L" with the smallest number whose name no marker of either kind bears. */
export function nextMarkerName(markers: readonly Pick<Marker, 'name'>[], kind: MarkerKind): string {
  const taken = new Set(markers.map((m) => m.name));
  const prefix = NAME_PREFIX[kind];
  for (let n = 1; ; n += 1) {
    const name = `${prefix}${n}`;
    if (!taken.has(name)) return name;
  }
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

/** A new marker id: a random UUID where the platform has one. */
export function newMarkerId(
  random: { randomUUID?: () => string } | undefined = globalThis.crypto,
  now: number = Date.now(),
): string {
  if (typeof random?.randomUUID === 'function') return random.randomUUID();
  let tail = '';
  for (let i = 0; i < 6; i += 1) tail += BASE36[Math.floor(Math.random() * 36)];
  return `m${now.toString(36)}${tail}`;
}

/**
 * A file name from free text: trimmed, the fallback when nothing is left, and
 * every run of characters outside ASCII letters, digits, "_", "." and "-"
 * replaced by one "_", so a name never carries a path separator.
 */
export function sanitizeFileName(name: string, fallback: string): string {
  const trimmed = name.trim();
  return (trimmed === '' ? fallback : trimmed).replace(/[^A-Za-z0-9_.-]+/g, '_');
}

/** A coordinate limited to 0..1 (the marker's place as a fraction of the picture). */
export function clampUnit(value: number): number {
  return Math.min(1, Math.max(0, value));
}

/** The folder of a saved project file, or null for a project never saved. */
export function projectFolder(filePath: string | null): string | null {
  if (filePath === null) return null;
  const slash = filePath.lastIndexOf('/');
  if (slash < 0) return null;
  return slash === 0 ? '/' : filePath.slice(0, slash);
}

/**
 * Where a save dialog suggests `name`: in the open project's folder when it
 * has one. A bare name lets the window start in the user's documents folder.
 */
export function besideProject(filePath: string | null, name: string): string {
  const folder = projectFolder(filePath);
  if (folder === null) return name;
  return folder === '/' ? `/${name}` : `${folder}/${name}`;
}

/** An open dialog's start: the open project's folder, else the window's own choice. */
export function startFolder(filePath: string | null): { defaultPath?: string } {
  const folder = projectFolder(filePath);
  return folder === null ? {} : { defaultPath: folder };
}
