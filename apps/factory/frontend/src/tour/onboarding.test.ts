import { describe, expect, it } from 'vitest';
import { markOnboardingDone, onboardingDone, type OnboardingStorage } from './onboarding';

describe('onboarding memory', () => {
  const memory = (initial: Record<string, string> = {}): OnboardingStorage & { data: Record<string, string> } => {
    const data = { ...initial };
    return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v) };
  };
  const broken: OnboardingStorage = {
    getItem: () => {
      throw new Error('denied');
    },
    setItem: () => {
      throw new Error('denied');
    },
  };

  it.each([
    ['nothing stored', memory(), false],
    ['"done" stored', memory({ 'factory-onboarding': 'done' }), true],
    ['another value stored', memory({ 'factory-onboarding': 'yes' }), false],
    ['a failed read', broken, true],
    ['no storage at all', null, true],
  ])('%s reads as done: %s', (_name, storage, done) => {
    expect(onboardingDone(storage)).toBe(done);
  });

  it('stores "done" and ignores a failed write', () => {
    const storage = memory();
    markOnboardingDone(storage);
    expect(storage.data).toEqual({ 'factory-onboarding': 'done' });
    expect(() => markOnboardingDone(broken)).not.toThrow();
  });
});
