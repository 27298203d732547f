// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { contrastRatio } from './contrastTesting';
import { createAppTheme } from './theme';
import { ThemeProvider, readThemeMode, useTheme } from './ThemeProvider';

afterEach(cleanup);

const memory = (initial?: string) => {
  const values = new Map<string, string>(initial === undefined ? [] : [['theme-mode', initial]]);
  return {
    values,
    storage: { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) },
  };
};

const broken = {
  getItem: (): string | null => {
    throw new Error('storage is switched off');
  },
  setItem: (): void => {
    throw new Error('storage is switched off');
  },
};

function Probe() {
  const { mode, toggleTheme } = useTheme();
  return (
    <button type="button" onClick={toggleTheme}>
      {mode}
    </button>
  );
}

describe('the stored theme mode', () => {
  it.each<[string | undefined, string]>([
    ['light', 'light'],
    ['dark', 'dark'],
    ['Dark', 'light'],
    ['', 'light'],
    [undefined, 'light'],
  ])('%j reads as %s', (stored, mode) => {
    expect(readThemeMode(memory(stored).storage)).toBe(mode);
  });

  it('reads as light when storage fails or is missing', () => {
    expect(readThemeMode(broken)).toBe('light');
    expect(readThemeMode(null)).toBe('light');
  });

  it('is written back at start, so "Dark" becomes "light"', () => {
    const { values, storage } = memory('Dark');
    render(
      <ThemeProvider storage={storage}>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByRole('button').textContent).toBe('light');
    expect(values.get('theme-mode')).toBe('light');
  });

  it('toggles between light and dark and stores each choice', () => {
    const { values, storage } = memory('dark');
    render(
      <ThemeProvider storage={storage}>
        <Probe />
      </ThemeProvider>,
    );
    act(() => screen.getByRole('button').click());
    expect(screen.getByRole('button').textContent).toBe('light');
    expect(values.get('theme-mode')).toBe('light');
    act(() => screen.getByRole('button').click());
    expect(values.get('theme-mode')).toBe('dark');
  });

  it('still changes for the run when it cannot be written', () => {
    render(
      <ThemeProvider storage={broken}>
        <Probe />
      </ThemeProvider>,
    );
    act(() => screen.getByRole('button').click());
    expect(screen.getByRole('button').textContent).toBe('dark');
  });

  it('cannot be used outside its provider', () => {
    expect(() => render(<Probe />)).toThrow('useTheme must be used within a ThemeProvider');
  });
});

describe('createAppTheme', () => {
  it.each([
    ['light', '#0b7285', '#f4f5f7', '#ffffff', '#e1e4e8', '#1f2933'],
    ['dark', '#4cc2d9', '#14181c', '#1b2126', '#2a3138', '#fff'],
  ] as const)('%s has its colours', (mode, primary, page, paper, divider, text) => {
    const theme = createAppTheme(mode);
    expect(theme.palette.mode).toBe(mode);
    expect(theme.palette.primary.main).toBe(primary);
    expect(theme.palette.background).toEqual({ default: page, paper });
    expect(theme.palette.divider).toBe(divider);
    expect(theme.palette.text.primary).toBe(text);
    expect(theme.shape.borderRadius).toBe(8);
    // The station's own font comes first; a family it lacks, and system-ui, cost a font search.
    expect(theme.typography.fontFamily?.split(', ')[0]).toBe('"DejaVu Sans"');
  });

  it.each(['light', 'dark'] as const)('%s: the verdict box and the coloured texts on the paper read at 4.5:1', (mode) => {
    const { palette } = createAppTheme(mode);
    const pairs: Array<[string, string, string]> = [
      ['PASS', palette.verdict.pass.main, palette.verdict.pass.contrastText],
      ['FAIL', palette.verdict.fail.main, palette.verdict.fail.contrastText],
      ...(['primary', 'success', 'error', 'warning'] as const).flatMap((name): Array<[string, string, string]> => [
        [`${name} text on the paper`, palette[name].main, palette.background.paper],
        [`${name} chip`, palette[name].main, palette.getContrastText(palette[name].main)],
      ]),
    ];
    for (const [what, a, b] of pairs) expect([what, contrastRatio(a, b) >= 4.5]).toEqual([what, true]);
  });
});
