import { describe, expect, it } from 'vitest';
import { ResultList } from './resultList';

describe('ResultList', () => {
  it('appends, indexes and iterates', () => {
    const list = ResultList.empty<string>().append('a').append('b').append('c');
    expect([list.length, list.at(0), list.at(-1), list.at(3), list.at(-4), list.last()]).toEqual([3, 'a', 'c', undefined, undefined, 'c']);
    expect([...list]).toEqual(['a', 'b', 'c']);
    expect(JSON.stringify(list)).toBe('["a","b","c"]');
    expect(ResultList.empty().last()).toBeUndefined();
  });

  it('never changes an older list when a newer one grows', () => {
    const one = ResultList.of(['a']);
    const two = one.append('b');
    expect(one.toArray()).toEqual(['a']);
    expect(one.at(1)).toBeUndefined();
    expect(two.toArray()).toEqual(['a', 'b']);
  });

  it('branches from an older list without touching the newer one', () => {
    const base = ResultList.of(['a']);
    const left = base.append('L');
    const right = base.append('R');
    const leftMore = left.append('L2');
    expect([left.toArray(), right.toArray(), leftMore.toArray(), base.toArray()]).toEqual([
      ['a', 'L'],
      ['a', 'R'],
      ['a', 'L', 'L2'],
      ['a'],
    ]);
  });

  it('branches from a shared empty list', () => {
    const empty = ResultList.empty<string>();
    const first = empty.append('a').append('b');
    const second = empty.append('c');
    expect([first.toArray(), second.toArray(), empty.length]).toEqual([['a', 'b'], ['c'], 0]);
  });

  it('copies what it is built from', () => {
    const source = ['x'];
    const list = ResultList.of(source);
    source.push('y');
    expect(list.toArray()).toEqual(['x']);
  });
});
