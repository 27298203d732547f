// Whether the welcome dialog has been dealt with, kept in the web view's local
// storage. Nothing ever removes the key.

export const ONBOARDING_KEY = 'factory-onboarding';

export type OnboardingStorage = Pick<Storage, 'getItem' | 'setItem'>;

// Reaching localStorage itself can throw (storage switched off).
export function pageStorage(): OnboardingStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** True once "done" is stored; a failed read counts as done, so the dialog stays closed. */
export function onboardingDone(storage: OnboardingStorage | null = pageStorage()): boolean {
  try {
    if (storage === null) return true;
    return storage.getItem(ONBOARDING_KEY) === 'done';
  } catch {
    return true;
  }
}

export function markOnboardingDone(storage: OnboardingStorage | null = pageStorage()): void {
  try {
    storage?.setItem(ONBOARDING_KEY, 'done');
  } catch {
    // Ignored: the dialog simply comes again at the next start.
  }
}
