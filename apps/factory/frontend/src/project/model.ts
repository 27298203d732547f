// Functions of the project model.

/** The text of a pin pair, smaller 0-based pin first; every pair comparison goes through it. */
export function pairKey(a: number, b: number): string {
  return a <= b ? `${a}-${b}` : `${b}-${a}`;
}

/**
 * A file-name stem from a project name: trimmed, the fallback when nothing is
 * left, and every run of characters other than ASCII letters, digits, "_",
 * "." and "-" turned into one "_".
 */
export function sanitizeFileName(name: string, fallback: string): string {
  const trimmed = name.trim();
  return (trimmed === '' ? fallback : trimmed).replace(/[^A-Za-z0-9_.-]+/g, '_');
}
