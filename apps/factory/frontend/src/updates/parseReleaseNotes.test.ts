import { describe, expect, it } from 'vitest';
import { parseReleaseNotes, releaseNoteLabel, type ReleaseNoteEntry } from './parseReleaseNotes';

const item = (text: string): ReleaseNoteEntry => ({ kind: 'item', text });
const heading = (text: string): ReleaseNoteEntry => ({ kind: 'heading', text });

describe('parseReleaseNotes', () => {
  it.each<[string, string | null | undefined, ReleaseNoteEntry[]]>([
    ['absent notes', undefined, []],
    ['null notes', null, []],
    ['only blank lines', '\n   \n\t\n', []],
    [
      'a heading, a wrapped dash item and a star item',
      '## Changes\n- fix: crash when the tester\n    is unplugged\n* feature: dark mode',
      [heading('Changes'), item('fix: crash when the tester is unplugged'), item('feature: dark mode')],
    ],
    ['Windows line ends', '# Title\r\n- one\r\n- two\r\n', [heading('Title'), item('one'), item('two')]],
    ['a dash without white space continues the item above', '- one\n-two', [item('one -two')]],
    ['a dash without white space at the start keeps its dash', '-two', [item('-two')]],
    ['a plain line after a heading starts an item', '# Title\nplain words\nmore', [heading('Title'), item('plain words more')]],
    ['six hashes make a heading, seven do not', '###### Six\n####### Seven', [heading('Six'), item('####### Seven')]],
    ['hashes without white space are not a heading', '- one\n##two', [item('one ##two')]],
    ['a marker with nothing after it is not an item', '-\n*', [item('- *')]],
    ['tabs count as white space after a marker', '-\tone\n#\tHead', [item('one'), heading('Head')]],
    ['white space inside an item is kept', '-  a   b', [item('a   b')]],
  ])('%s', (_what, notes, entries) => {
    expect(parseReleaseNotes(notes)).toEqual(entries);
  });
});

describe('releaseNoteLabel', () => {
  it.each<[string, { label: string; rest: string } | null]>([
    ['fix: crash on start', { label: 'Fixed', rest: 'crash on start' }],
    ['feature:dark mode', { label: 'New', rest: 'dark mode' }],
    ['improvement:   faster scan', { label: 'Improved', rest: 'faster scan' }],
    ['breaking: new file format', { label: 'Breaking', rest: 'new file format' }],
    ['fix:', { label: 'Fixed', rest: '' }],
    ['chore: tidy up', null],
    ['fix crash on start', null],
    ['prefix: not a label', null],
    ['constructor: not a label either', null],
    ['Fix: capitalised words are not labels', null],
  ])('%s', (text, labelled) => {
    expect(releaseNoteLabel(text)).toEqual(labelled);
  });
});
