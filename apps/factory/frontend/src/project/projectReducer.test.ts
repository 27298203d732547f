import { describe, expect, it } from 'vitest';
import { createProject } from './model';
import { initialProjectState, projectReducer } from './projectReducer';
import type { Project, ProjectState } from './types';

const T0 = new Date(Date.UTC(2026, 0, 1));
const LATER = '2026-01-01T00:05:00.000Z';

const rename = (name: string) => (p: Project): Project => ({ ...p, meta: { ...p.meta, name } });

describe('projectReducer', () => {
  it('starts with a new clean project, no file and loadId 0', () => {
    const state = initialProjectState(T0);
    expect(state).toEqual({ project: createProject(T0), filePath: null, dirty: false, loadId: 0 });
  });

  it('"load" replaces project and path, clears the mark and raises loadId', () => {
    const dirty: ProjectState = { ...initialProjectState(T0), dirty: true, loadId: 4, filePath: '/a.json' };
    const other = createProject(new Date(Date.UTC(2025, 0, 1)));
    expect(projectReducer(dirty, { type: 'load', project: other, filePath: null })).toEqual({
      project: other,
      filePath: null,
      dirty: false,
      loadId: 5,
    });
  });

  it('"edit" stamps updatedAt, marks the project and keeps the rest', () => {
    const start = initialProjectState(T0);
    const next = projectReducer(start, { type: 'edit', change: rename('K'), now: LATER });
    expect(next.project.meta).toEqual({ ...start.project.meta, name: 'K', updatedAt: LATER });
    expect(next.project.meta.createdAt).toBe(T0.toISOString());
    expect(next).toMatchObject({ dirty: true, filePath: null, loadId: 0 });
    expect(start.project.meta.name).toBe('');
  });

  it('"edit" that returns the very same project changes nothing', () => {
    const start = initialProjectState(T0);
    expect(projectReducer(start, { type: 'edit', change: (p) => p, now: LATER })).toBe(start);
  });

  it('"edit" with equal values still counts as a change', () => {
    const start = initialProjectState(T0);
    const next = projectReducer(start, { type: 'edit', change: rename(''), now: LATER });
    expect(next.dirty).toBe(true);
    expect(next.project.meta.updatedAt).toBe(LATER);
  });

  it('"saved" of the current project clears the mark and sets the path, leaving the project', () => {
    const edited = projectReducer(initialProjectState(T0), { type: 'edit', change: rename('K'), now: LATER });
    const saved = projectReducer(edited, { type: 'saved', filePath: '/k.json', project: edited.project, loadId: 0 });
    expect(saved).toEqual({ ...edited, filePath: '/k.json', dirty: false });
    expect(saved.project).toBe(edited.project);
  });

  it('"saved" of a project edited since the write was issued keeps the mark', () => {
    const edited = projectReducer(initialProjectState(T0), { type: 'edit', change: rename('K'), now: LATER });
    const written = edited.project;
    const editedAgain = projectReducer(edited, { type: 'edit', change: rename('K2'), now: LATER });
    const saved = projectReducer(editedAgain, { type: 'saved', filePath: '/k.json', project: written, loadId: 0 });
    expect(saved).toMatchObject({ dirty: true, filePath: '/k.json' });
    expect(saved.project.meta.name).toBe('K2');
  });

  it('"saved" of a project replaced by a load meanwhile changes nothing', () => {
    const edited = projectReducer(initialProjectState(T0), { type: 'edit', change: rename('K'), now: LATER });
    const loaded = projectReducer(edited, { type: 'load', project: createProject(T0), filePath: '/other.json' });
    const changedLoaded = projectReducer(loaded, { type: 'edit', change: rename('X'), now: LATER });
    for (const state of [loaded, changedLoaded]) {
      expect(projectReducer(state, { type: 'saved', filePath: '/k.json', project: edited.project, loadId: 0 })).toBe(state);
    }
  });

  it('"saved" of a project that was loaded again unchanged still belongs to the new load', () => {
    const start = initialProjectState(T0);
    const project = createProject(T0);
    const first = projectReducer(start, { type: 'load', project, filePath: null });
    const second = projectReducer(first, { type: 'load', project, filePath: null });
    expect(projectReducer(second, { type: 'saved', filePath: '/k.json', project, loadId: 1 })).toBe(second);
    expect(projectReducer(second, { type: 'saved', filePath: '/k.json', project, loadId: 2 }).filePath).toBe('/k.json');
  });
});
