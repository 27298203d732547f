// Functions of the project model.

/** The text of a pin pair, smaller 0-based pin first; every pair comparison goes through it. */
export function pairKey(a: number, b: number): string {
  return a <= b ? `${a}-${b}` : `${b}-${a}`;
}
