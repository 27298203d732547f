// The project file: one JSON document per keypad type. `serializeProject`
// writes it with a fixed key order; `parseProject` validates a file and builds
// the project afresh, so keys the format does not define never survive a load.

import type { PinPair } from '../device/types';
import { PIN_COUNT } from '../device/types';
import { DEFAULT_CONFIG, clampUnit } from './model';
import type { Contact, Marker, MarkerKind, Project, ProjectConfig, ProjectImage, ProjectMeta } from './types';

/** The file dialogs' filter for project files. */
export const PROJECT_FILTER = { name: 'VX40B Factory project', extensions: ['json'] };

/** A project file that cannot be loaded; `message` says why. */
export class ProjectFileError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ProjectFileError';
  }
}

// ---- writing -----------------------------------------------------------------

function orderedContact(contact: Contact): Contact {
  return contact.kind === 'touch'
    ? { kind: 'touch', pin: contact.pin }
    : { kind: contact.kind, pin_a: contact.pin_a, pin_b: contact.pin_b };
}

function orderedMarker(marker: Marker): Marker {
  return {
    id: marker.id,
    kind: marker.kind,
    name: marker.name,
    x: marker.x,
    y: marker.y,
    contact: marker.contact === null ? null : orderedContact(marker.contact),
  };
}

/**
 * The file text: two-space indentation, keys in the model's order, non-ASCII
 * characters as they are, one final line feed. Pin pairs keep their own key
 * order (a tester measurement's differs from a loaded file's).
 */
export function serializeProject(project: Project): string {
  const { meta, config, image } = project;
  const ordered: Project = {
    schemaVersion: 1,
    meta: {
      name: meta.name,
      client: meta.client,
      operator: meta.operator,
      lot: meta.lot,
      notes: meta.notes,
      createdAt: meta.createdAt,
      updatedAt: meta.updatedAt,
    },
    config: {
      sensitivity: config.sensitivity,
      buzzer: config.buzzer,
      capacitive: config.capacitive,
      dutTimeoutS: config.dutTimeoutS,
      detectAutoSkipMs: config.detectAutoSkipMs,
    },
    image: image === null ? null : { dataUrl: image.dataUrl, width: image.width, height: image.height },
    markers: project.markers.map(orderedMarker),
    reference: { static: project.reference.static },
  };
  return `${JSON.stringify(ordered, null, 2)}\n`;
}

// ---- reading -----------------------------------------------------------------

type Json = Record<string, unknown>;

// A list or null is not an object here.
function isRecord(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

const isPin = (value: unknown): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= 0 && value < PIN_COUNT;

function textForm(value: unknown): string {
  if (value === undefined || value === null || typeof value !== 'object') return String(value);
  return JSON.stringify(value);
}

/**
 * The picture types a project may carry, as Base64 data URLs only: anything
 * else in `dataUrl` (an http or file URL, a data URL of another type) would
 * make the page fetch or render something the file's author chose.
 */
const IMAGE_DATA_URL = /^data:image\/(?:png|jpeg|gif|webp|bmp|svg\+xml);base64,/i;
const NOT_BASE64 = /[^A-Za-z0-9+/=]/;

// Base64 characters, "=" only as the padding at the end. Searching for one
// wrong character is several times faster than matching the whole text, and a
// picture's text runs to megabytes.
function isBase64(text: string): boolean {
  if (NOT_BASE64.test(text)) return false;
  const pad = text.indexOf('=');
  return pad === -1 || pad === text.length - 1 || (pad === text.length - 2 && text.endsWith('='));
}

export const IMAGE_DATA_URL_MESSAGE =
  'invalid image: the picture must be a Base64 data URL of a PNG, JPEG, GIF, WebP, BMP or SVG image';

export function isImageDataUrl(url: string): boolean {
  const prefix = IMAGE_DATA_URL.exec(url);
  return prefix !== null && isBase64(url.slice(prefix[0].length));
}

function parseImage(value: unknown): ProjectImage | null {
  if (value === undefined || value === null) return null;
  if (!isRecord(value) || typeof value.dataUrl !== 'string' || !isFiniteNumber(value.width) || !isFiniteNumber(value.height)) {
    throw new ProjectFileError('invalid image');
  }
  if (!isImageDataUrl(value.dataUrl)) throw new ProjectFileError(IMAGE_DATA_URL_MESSAGE);
  return { dataUrl: value.dataUrl, width: value.width, height: value.height };
}

function parseContact(value: unknown, label: string): Contact | null {
  if (value === undefined || value === null) return null;
  if (!isRecord(value)) throw new ProjectFileError(`${label}: contact must be an object`);
  const kind = value.kind;
  if (kind === 'mech' || kind === 'led') {
    const { pin_a: a, pin_b: b } = value;
    if (!isPin(a) || !isPin(b) || a === b) throw new ProjectFileError(`${label}: invalid contact pins`);
    return { kind, pin_a: Math.min(a, b), pin_b: Math.max(a, b) };
  }
  if (kind === 'touch') {
    if (!isPin(value.pin)) throw new ProjectFileError(`${label}: invalid touch pin`);
    return { kind, pin: value.pin };
  }
  throw new ProjectFileError(`${label}: unknown contact kind`);
}

function parseMarker(value: unknown, n: number): Marker {
  const label = `marker #${n}`;
  if (
    !isRecord(value) ||
    typeof value.id !== 'string' ||
    typeof value.name !== 'string' ||
    !isFiniteNumber(value.x) ||
    !isFiniteNumber(value.y)
  ) {
    throw new ProjectFileError(`${label}: invalid marker`);
  }
  const kind = value.kind;
  if (kind !== 'button' && kind !== 'led') throw new ProjectFileError(`${label}: invalid kind`);
  const contact = parseContact(value.contact, label);
  if (contact !== null && (contact.kind === 'led') !== ((kind as MarkerKind) === 'led')) {
    throw new ProjectFileError(`${label}: contact kind does not match marker kind`);
  }
  return { id: value.id, kind, name: value.name, x: clampUnit(value.x), y: clampUnit(value.y), contact };
}

/** Whether a pair can stand in a project file: both pins 0..24 and both states texts. */
export function isStorablePinPair(value: unknown): value is PinPair {
  return (
    isRecord(value) &&
    isPin(value.pin_a) &&
    isPin(value.pin_b) &&
    typeof value.state_a === 'string' &&
    typeof value.state_b === 'string'
  );
}

function parsePinPair(value: unknown, n: number): PinPair {
  if (!isStorablePinPair(value)) throw new ProjectFileError(`reference.static #${n}: invalid pin pair`);
  return {
    pin_a: value.pin_a,
    pin_b: value.pin_b,
    state_a: value.state_a,
    state_b: value.state_b,
    vdrop_ab: isFiniteNumber(value.vdrop_ab) ? value.vdrop_ab : 0,
    vdrop_ba: isFiniteNumber(value.vdrop_ba) ? value.vdrop_ba : 0,
  };
}

function parseMeta(meta: Json, loadedAt: string): ProjectMeta {
  const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
  return {
    name: text(meta.name, ''),
    client: text(meta.client, ''),
    operator: text(meta.operator, ''),
    lot: text(meta.lot, ''),
    notes: text(meta.notes, ''),
    createdAt: text(meta.createdAt, loadedAt),
    updatedAt: text(meta.updatedAt, loadedAt),
  };
}

function parseConfig(config: Json): ProjectConfig {
  const finite = (value: unknown, fallback: number) => (isFiniteNumber(value) ? value : fallback);
  // Math.round rounds halves upward (63.5 -> 64); the clamp also turns -0 into 0.
  const level = (value: unknown, fallback: number, max: number) =>
    Math.min(max, Math.max(0, Math.round(finite(value, fallback))));
  return {
    sensitivity: level(config.sensitivity, DEFAULT_CONFIG.sensitivity, 128),
    buzzer: level(config.buzzer, DEFAULT_CONFIG.buzzer, 100),
    capacitive: config.capacitive === true,
    dutTimeoutS: Math.max(0, finite(config.dutTimeoutS, DEFAULT_CONFIG.dutTimeoutS)),
    detectAutoSkipMs: Math.max(0, finite(config.detectAutoSkipMs, DEFAULT_CONFIG.detectAutoSkipMs)),
  };
}

/**
 * A project file's text to a project. The checks run in a fixed order and the
 * first failure ends the load with a `ProjectFileError` saying what is wrong.
 */
export function parseProject(text: string, now: Date = new Date()): Project {
  let value: unknown;
  // JSON.parse would refuse a byte-order mark too; the check says so plainly.
  if (text.charCodeAt(0) === 0xfeff) throw new ProjectFileError('not a JSON file');
  try {
    value = JSON.parse(text);
  } catch {
    throw new ProjectFileError('not a JSON file');
  }
  if (!isRecord(value)) throw new ProjectFileError('not a project object');
  if (value.schemaVersion !== 1) {
    throw new ProjectFileError(`unsupported schemaVersion ${textForm(value.schemaVersion)}`);
  }
  const meta = isRecord(value.meta) ? value.meta : {};
  const config = isRecord(value.config) ? value.config : {};
  const image = parseImage(value.image);

  if (!Array.isArray(value.markers)) throw new ProjectFileError('markers must be an array');
  const markers = value.markers.map((m, i) => parseMarker(m, i + 1));
  const ids = new Set<string>();
  for (const marker of markers) {
    if (ids.has(marker.id)) throw new ProjectFileError('duplicate marker ids');
    ids.add(marker.id);
  }

  const reference = isRecord(value.reference) ? value.reference : {};
  const pairs = Array.isArray(reference.static) ? reference.static : [];
  const staticPairs = pairs.map((p, i) => parsePinPair(p, i + 1));

  return {
    schemaVersion: 1,
    meta: parseMeta(meta, now.toISOString()),
    config: parseConfig(config),
    image,
    markers,
    reference: { static: staticPairs },
  };
}
