// The offer of a new application version: what changed, the download's
// progress and any failure, with "Later" and "Install now".

import { useState } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import LinearProgress from '@mui/material/LinearProgress';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
// An icon the page carries already, so the dialog adds none to its script.
import DownloadIcon from '@mui/icons-material/Download';
import type { Update } from '../shell/shell';
import { parseReleaseNotes, releaseNoteLabel, type ReleaseNoteEntry } from './parseReleaseNotes';
import type { AppUpdater } from './useAppUpdater';

export interface AppUpdateDialogProps {
  updater: AppUpdater;
  productName: string;
}

/** The release date in the local date format, or null when it does not parse. */
export function releaseDateText(date: string | undefined): string | null {
  if (date === undefined || date.trim() === '') return null;
  const parsed = new Date(date);
  return Number.isNaN(parsed.getTime()) ? null : parsed.toLocaleDateString();
}

export function installCaption(progress: number | null): string {
  if (progress === null) return 'Downloading…';
  return progress < 100 ? `Downloading… ${progress}%` : 'Installing…';
}

function NoteItem({ text }: { text: string }) {
  const labelled = releaseNoteLabel(text);
  if (labelled === null) return <li>{text}</li>;
  return (
    <li>
      <Box component="span" sx={{ fontWeight: 600 }}>
        {labelled.label}
      </Box>
      : {labelled.rest}
    </li>
  );
}

// Consecutive items share one list, headings sit between the lists.
function groupNotes(entries: ReleaseNoteEntry[]): Array<{ heading: string } | { items: string[] }> {
  const groups: Array<{ heading: string } | { items: string[] }> = [];
  for (const entry of entries) {
    const last = groups.at(-1);
    if (entry.kind === 'heading') groups.push({ heading: entry.text });
    else if (last !== undefined && 'items' in last) last.items.push(entry.text);
    else groups.push({ items: [entry.text] });
  }
  return groups;
}

function ReleaseNotes({ body }: { body: string | undefined }) {
  const entries = parseReleaseNotes(body);
  if (entries.length === 0) {
    return (
      <Typography variant="body2" color="text.secondary" data-testid="release-notes">
        No release notes provided.
      </Typography>
    );
  }
  return (
    <Box data-testid="release-notes" sx={{ typography: 'body2' }}>
      {groupNotes(entries).map((group, index) =>
        'heading' in group ? (
          <Typography key={index} variant="subtitle2" component="h3" sx={{ mt: index === 0 ? 0 : 1.5 }}>
            {group.heading}
          </Typography>
        ) : (
          <Box key={index} component="ul" sx={{ my: 0.5, pl: 3 }}>
            {group.items.map((text, i) => (
              <NoteItem key={i} text={text} />
            ))}
          </Box>
        ),
      )}
    </Box>
  );
}

export function AppUpdateDialog({ updater, productName }: AppUpdateDialogProps) {
  const { installing, progress, error, install, dismiss } = updater;
  // The last offer stays drawn while the dialog fades out.
  const [lastOffer, setLastOffer] = useState<Update | null>(updater.update);
  if (updater.update !== null && updater.update !== lastOffer) setLastOffer(updater.update);
  const update = updater.update ?? lastOffer;
  if (update === null) return null;
  const released = releaseDateText(update.date);
  return (
    <Dialog
      open={updater.update !== null}
      onClose={() => {
        if (!installing) dismiss();
      }}
      maxWidth="sm"
      fullWidth
      aria-labelledby="app-update-title"
    >
      <DialogTitle id="app-update-title" sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <DownloadIcon color="primary" />
        {productName} {update.version} is available
      </DialogTitle>
      <DialogContent>
        <Stack spacing={2}>
          <Typography variant="body2" color="text.secondary" data-testid="update-versions">
            You have {update.currentVersion}
            {released === null ? '' : ` · released ${released}`}
          </Typography>
          <ReleaseNotes body={update.body} />
          {installing && (
            <Box>
              <Typography variant="caption" color="text.secondary" data-testid="update-caption">
                {installCaption(progress)}
              </Typography>
              {progress === null ? (
                <LinearProgress aria-label="Update progress" />
              ) : (
                <LinearProgress aria-label="Update progress" variant="determinate" value={progress} />
              )}
            </Box>
          )}
          {error !== null && <Alert severity="error">Update failed: {error}</Alert>}
        </Stack>
      </DialogContent>
      <DialogActions>
        <Button onClick={dismiss} disabled={installing}>
          Later
        </Button>
        <Button variant="contained" onClick={() => void install()} disabled={installing}>
          {installing ? 'Installing…' : 'Install now'}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
