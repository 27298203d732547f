// Loading a project with a 5 MB picture: the validated load against the bare
// JSON.parse of the same text, measured in the same run.
import { bench, describe } from 'vitest';
import { createProject } from '../src/project/model';
import { parseProject, serializeProject } from '../src/project/projectFile';

const PICTURE_BYTES = 5 * 1024 * 1024;

function projectText(): string {
  const bytes = Buffer.alloc(PICTURE_BYTES);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 2654435761) >>> 24;
  const project = createProject();
  project.meta.name = 'Bench keypad';
  project.image = { dataUrl: `data:image/png;base64,${bytes.toString('base64')}`, width: 2400, height: 3300 };
  for (let i = 0; i < 24; i += 1) {
    project.markers.push({
      id: `key-${i}`,
      kind: 'button',
      name: `K${i}`,
      x: (i % 4) / 4,
      y: Math.floor(i / 4) / 6,
      contact: { kind: 'mech', pin_a: 2 + (i % 6), pin_b: 10 + Math.floor(i / 6) },
    });
  }
  project.reference.static = [
    { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 },
    { pin_a: 20, state_a: 'SHORT', pin_b: 21, state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 },
  ];
  return serializeProject(project);
}

const text = projectText();

describe(`a project file of ${(text.length / 1e6).toFixed(1)} MB with a 5 MB picture`, () => {
  bench('parseProject', () => {
    parseProject(text);
  });
  bench('JSON.parse (baseline)', () => {
    JSON.parse(text);
  });
});
