// The marker list of the Project tab (keys, then LEDs) and the editor of the
// selected marker.

import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import IconButton from '@mui/material/IconButton';
import List from '@mui/material/List';
import ListItem from '@mui/material/ListItem';
import ListItemButton from '@mui/material/ListItemButton';
import ListSubheader from '@mui/material/ListSubheader';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DeleteIcon from '@mui/icons-material/Delete';
import LinkOffIcon from '@mui/icons-material/LinkOff';
import { MarkerSwatch } from '../canvas/MarkerSwatch';
import { MONO_FONT_FAMILY } from '../frame/theme';
import { contactLabel } from '../project/model';
import type { Marker } from '../project/types';

export interface MarkerPanelProps {
  markers: readonly Marker[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  onRename: (id: string, name: string) => void;
  onRemove: (id: string) => void;
  onUnassign: (id: string) => void;
  readOnly?: boolean;
}

export function MarkerPanel({ markers, selectedId, onSelect, onRename, onRemove, onUnassign, readOnly = false }: MarkerPanelProps) {
  const keys = markers.filter((m) => m.kind === 'button');
  const leds = markers.filter((m) => m.kind === 'led');
  const selected = markers.find((m) => m.id === selectedId) ?? null;

  const section = (title: string, items: readonly Marker[]) =>
    items.length === 0 ? null : (
      <li key={title}>
        <ul style={{ padding: 0 }}>
          <ListSubheader disableSticky sx={{ typography: 'overline', lineHeight: 2.5, px: 1, bgcolor: 'transparent' }}>
            {title} ({items.length})
          </ListSubheader>
          {items.map((marker) => (
            <ListItem key={marker.id} disablePadding>
              <ListItemButton
                dense
                selected={marker.id === selectedId}
                onClick={() => onSelect(marker.id)}
                data-marker-row={marker.id}
                sx={{ gap: 1, px: 1, borderRadius: 1 }}
              >
                <MarkerSwatch kind={marker.kind} />
                <Typography variant="body2" noWrap sx={{ fontWeight: 700, flex: 1, minWidth: 0 }}>
                  {marker.name}
                </Typography>
                {marker.contact !== null ? (
                  <Chip size="small" label={contactLabel(marker.contact)} sx={{ fontFamily: MONO_FONT_FAMILY }} />
                ) : (
                  <Chip size="small" variant="outlined" color="warning" label="unmapped" />
                )}
              </ListItemButton>
            </ListItem>
          ))}
        </ul>
      </li>
    );

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5, minHeight: 0 }}>
      {markers.length === 0 ? (
        <Typography variant="body2" sx={{ color: 'text.secondary' }}>
          No markers yet. Choose “Add key” or “Add LED” and click on the image.
        </Typography>
      ) : (
        <List dense disablePadding data-testid="marker-list" sx={{ overflowY: 'auto', minHeight: 0 }}>
          {section('Keys', keys)}
          {section('LEDs', leds)}
        </List>
      )}

      {selected !== null && !readOnly && (
        <Box data-testid="marker-editor" sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5 }}>
            <TextField
              label={selected.kind === 'button' ? 'Key name' : 'LED name'}
              value={selected.name}
              onChange={(event) => onRename(selected.id, event.target.value)}
              fullWidth
            />
            <Tooltip title="Remove marker">
              <IconButton color="error" aria-label="Remove marker" onClick={() => onRemove(selected.id)}>
                <DeleteIcon />
              </IconButton>
            </Tooltip>
          </Box>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5, minHeight: 34 }}>
            <Typography variant="body2">
              Contact:{' '}
              <Box component="span" data-testid="contact-text" sx={{ fontFamily: MONO_FONT_FAMILY }}>
                {contactLabel(selected.contact)}
              </Box>
            </Typography>
            {selected.contact !== null && (
              <Tooltip title="Clear contact mapping">
                <IconButton size="small" aria-label="Clear contact mapping" onClick={() => onUnassign(selected.id)}>
                  <LinkOffIcon fontSize="small" />
                </IconButton>
              </Tooltip>
            )}
          </Box>
          <Typography variant="caption" sx={{ color: 'text.secondary' }}>
            {selected.kind === 'button' ? 'Keys are mapped in the Discovery tab.' : 'LEDs are mapped from the static scan below.'}
          </Typography>
        </Box>
      )}
    </Box>
  );
}
