// The light/dark choice, kept in the web view's local storage so that it
// survives restarts.

import { createContext, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import type { ReactNode } from 'react';
import type { ThemeMode } from './theme';

export const THEME_MODE_KEY = 'theme-mode';

type ModeStorage = Pick<Storage, 'getItem' | 'setItem'>;

// Reading localStorage itself can throw (storage switched off).
function defaultStorage(): ModeStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored mode: "light" and "dark" as they are, anything else light. */
export function readThemeMode(storage: ModeStorage | null): ThemeMode {
  try {
    const stored = storage?.getItem(THEME_MODE_KEY);
    return stored === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

export interface ThemeContextValue {
  mode: ThemeMode;
  toggleTheme(): void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children, storage }: { children?: ReactNode; storage?: ModeStorage | null }) {
  const [store] = useState(() => (storage === undefined ? defaultStorage() : storage));
  const [mode, setMode] = useState<ThemeMode>(() => readThemeMode(store));

  useEffect(() => {
    try {
      store?.setItem(THEME_MODE_KEY, mode);
    } catch {
      // The mode still changes for this run.
    }
  }, [store, mode]);

  const toggleTheme = useCallback(() => setMode((m) => (m === 'dark' ? 'light' : 'dark')), []);
  const value = useMemo(() => ({ mode, toggleTheme }), [mode, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (value === null) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}
