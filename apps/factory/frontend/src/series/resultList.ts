// An immutable, append-only list of a series' results. Appending to the
// newest list reuses its storage, so a verdict costs the same with ten
// results as with ten thousand; a list never changes what it shows, and
// appending to an older list copies first.

export class ResultList<T> implements Iterable<T> {
  readonly length: number;
  readonly #items: T[];

  private constructor(items: T[], length: number) {
    this.#items = items;
    this.length = length;
  }

  static empty<T>(): ResultList<T> {
    return new ResultList<T>([], 0);
  }

  static of<T>(items: readonly T[]): ResultList<T> {
    return new ResultList<T>([...items], items.length);
  }

  /** The item at index i, from 0; negative indexes count from the end. */
  at(i: number): T | undefined {
    const index = i < 0 ? this.length + i : i;
    return index >= 0 && index < this.length ? this.#items[index] : undefined;
  }

  last(): T | undefined {
    return this.length === 0 ? undefined : this.#items[this.length - 1];
  }

  append(item: T): ResultList<T> {
    // An empty list starts fresh storage, so a shared empty list never holds a series.
    if (this.length === 0) return new ResultList([item], 1);
    if (this.#items.length === this.length) {
      this.#items.push(item);
      return new ResultList(this.#items, this.length + 1);
    }
    const copy = this.#items.slice(0, this.length);
    copy.push(item);
    return new ResultList(copy, copy.length);
  }

  toArray(): T[] {
    return this.#items.slice(0, this.length);
  }

  toJSON(): T[] {
    return this.toArray();
  }

  *[Symbol.iterator](): Iterator<T> {
    for (let i = 0; i < this.length; i += 1) yield this.#items[i] as T;
  }
}
