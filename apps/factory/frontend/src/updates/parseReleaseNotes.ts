// Release notes as the release manifest carries them: a few lines of light
// Markdown (headings, bullet items, wrapped lines), turned into entries the
// update dialog can lay out.

export interface ReleaseNoteEntry {
  kind: 'item' | 'heading';
  text: string;
}

const ITEM = /^[-*]\s+(.*)$/s;
const HEADING = /^#{1,6}\s+(.*)$/s;

export function parseReleaseNotes(notes: string | null | undefined): ReleaseNoteEntry[] {
  const entries: ReleaseNoteEntry[] = [];
  for (const raw of (notes ?? '').split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const item = ITEM.exec(line);
    if (item) {
      entries.push({ kind: 'item', text: item[1] ?? '' });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      entries.push({ kind: 'heading', text: heading[1] ?? '' });
      continue;
    }
    const last = entries.at(-1);
    if (last?.kind === 'item') {
      // A wrapped line belongs to the item above it.
      last.text = `${last.text} ${line}`;
    } else {
      entries.push({ kind: 'item', text: line });
    }
  }
  return entries;
}

/** The words a note item may start with, and how the dialog shows them. */
export const RELEASE_NOTE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  feature: 'New',
  fix: 'Fixed',
  improvement: 'Improved',
  breaking: 'Breaking',
});

const LABELLED = /^([a-z]+):\s*(.*)$/s;

/** "fix: crash on start" → { label: "Fixed", rest: "crash on start" }; null without a known label. */
export function releaseNoteLabel(text: string): { label: string; rest: string } | null {
  const match = LABELLED.exec(text);
  if (!match) return null;
  const label = Object.hasOwn(RELEASE_NOTE_LABELS, match[1] ?? '') ? RELEASE_NOTE_LABELS[match[1] ?? ''] : undefined;
  return label === undefined ? null : { label, rest: match[2] ?? '' };
}
