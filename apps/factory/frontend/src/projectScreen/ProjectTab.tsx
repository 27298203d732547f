// The Project tab: the project's descriptive fields and static reference,
// the membrane picture with its key and LED markers, and the marker list with
// its editor and the LED mapper. Every edit goes to the project store; the
// tab keeps only its tool, its selection and a running scan. While a series
// runs the whole tab is read-only.

import { memo, useState } from 'react';
import type { ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import TextField from '@mui/material/TextField';
import ToggleButton from '@mui/material/ToggleButton';
import ToggleButtonGroup from '@mui/material/ToggleButtonGroup';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import AddPhotoAlternateIcon from '@mui/icons-material/AddPhotoAlternate';
import CropSquareIcon from '@mui/icons-material/CropSquare';
import LightbulbIcon from '@mui/icons-material/Lightbulb';
import NearMeIcon from '@mui/icons-material/NearMe';
import RadarIcon from '@mui/icons-material/Radar';
import { MembraneCanvas, type CanvasMode } from '../canvas/MembraneCanvas';
import { TabGrid, TabPanel } from '../frame/tabLayout';
import { Why } from '../frame/Why';
import { useDeviceStatus } from '../device/DeviceProvider';
import { useMembraneImagePicker, useProject, type ProjectContextValue } from '../project/ProjectProvider';
import { SERIES_RUNNING_WARNING } from '../project/guardProjectCommand';
import { projectWarnings } from '../project/projectWarnings';
import type { ProjectMeta } from '../project/types';
import { useSeriesActive } from '../series/SessionProvider';
import { LedMapper } from './LedMapper';
import { MarkerPanel } from './MarkerPanel';
import { useStaticScan } from './useStaticScan';

export type ProjectTool = Exclude<CanvasMode, 'view'>;

const TOOLS: ReadonlyArray<{ value: ProjectTool; label: string; Icon: typeof NearMeIcon }> = [
  { value: 'select', label: 'Select / move', Icon: NearMeIcon },
  { value: 'add-button', label: 'Add key', Icon: CropSquareIcon },
  { value: 'add-led', label: 'Add LED', Icon: LightbulbIcon },
];
/** Below this tool-bar width the tools drop their labels. */
// Below this width of the canvas panel the tools put their names under their
// symbols and the picture button shows its symbol alone, so that the tool bar
// keeps to one row with every tool named.
const NARROW_TOOLBAR = 460;
const narrow = `@container (max-width: ${NARROW_TOOLBAR}px)`;

const META_FIELDS: ReadonlyArray<{ key: keyof Omit<ProjectMeta, 'createdAt' | 'updatedAt'>; label: string }> = [
  { key: 'name', label: 'Project name' },
  { key: 'client', label: 'Client' },
  { key: 'operator', label: 'Operator' },
  { key: 'lot', label: 'Lot' },
];

// The tab's panels scroll on their own when the window is short.
function Panel({ children, ...rest }: { children: ReactNode; 'data-tour'?: string; 'data-testid'?: string }) {
  return (
    <TabPanel {...rest} sx={{ gap: 1.5, overflowY: 'auto' }}>
      {children}
    </TabPanel>
  );
}

// The tab reads three stores, and the series store changes with every key
// report; the body is drawn again only when something it shows has changed.
export const ProjectTab = memo(function ProjectTab() {
  const project = useProject();
  const { connected } = useDeviceStatus();
  const seriesActive = useSeriesActive();
  const loadImage = useMembraneImagePicker();
  const [tool, setTool] = useState<ProjectTool>('select');
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const scan = useStaticScan(project.setStatic);
  return (
    <ProjectTabBody
      project={project}
      connected={connected}
      locked={seriesActive}
      loadImage={loadImage}
      tool={tool}
      setTool={setTool}
      selectedId={selectedId}
      setSelectedId={setSelectedId}
      scanning={scan.scanning}
      startScan={scan.start}
    />
  );
});

interface ProjectTabBodyProps {
  project: ProjectContextValue;
  connected: boolean;
  /** A series runs: nothing can be edited. */
  locked: boolean;
  loadImage: () => Promise<void>;
  tool: ProjectTool;
  setTool: (tool: ProjectTool) => void;
  selectedId: string | null;
  setSelectedId: (id: string | null) => void;
  scanning: boolean;
  startScan: () => void;
}

const ProjectTabBody = memo(function ProjectTabBody({
  project,
  connected,
  locked,
  loadImage,
  tool,
  setTool,
  selectedId,
  setSelectedId,
  scanning,
  startScan,
}: ProjectTabBodyProps) {
  const { meta, image, markers } = project.project;
  const staticPairs = project.project.reference.static;
  // An id that the open project does not hold selects nothing.
  const selected = markers.find((m) => m.id === selectedId) ?? null;
  const warnings = projectWarnings(project.project);
  // What the operator is told on every control the running series keeps from use.
  const lockedWhy = locked ? SERIES_RUNNING_WARNING : '';
  const imageLabel = image === null ? 'Load image…' : 'Replace image…';

  return (
    // The side panels give way to the picture first when the window is narrow.
    <TabGrid
      data-testid="project-tab"
      columns="minmax(240px, min(280px, 24%)) minmax(0, 1fr) minmax(280px, min(340px, 28%))"
      rows="minmax(0, 1fr)"
    >
      <Panel data-testid="project-fields">
        <Typography variant="subtitle2">Project</Typography>
        {META_FIELDS.map(({ key, label }) => (
          <Why key={key} why={lockedWhy} block>
            <TextField
              label={label}
              value={meta[key]}
              disabled={locked}
              onChange={(event) => project.setMeta({ [key]: event.target.value })}
              fullWidth
            />
          </Why>
        ))}
        <Why why={lockedWhy} block>
          <TextField
            label="Notes"
            value={meta.notes}
            disabled={locked}
            onChange={(event) => project.setMeta({ notes: event.target.value })}
            multiline
            minRows={3}
            fullWidth
          />
        </Why>

        <Typography variant="subtitle2" sx={{ mt: 1 }}>
          Static reference
        </Typography>
        <Typography variant="body2" data-testid="static-summary" sx={{ color: 'text.secondary' }}>
          {staticPairs.length === 0
            ? 'Not scanned yet. Insert a known-good keypad and scan: LEDs and permanent shorts become the reference.'
            : `${staticPairs.length} pair(s) — LEDs and shorts of a good keypad.`}
        </Typography>
        <Tooltip title={lockedWhy || (connected ? '' : 'Connect the tester first')}>
          <span>
            <Button
              variant="outlined"
              fullWidth
              startIcon={<RadarIcon />}
              disabled={!connected || scanning || locked}
              onClick={startScan}
              data-tour="static-ref"
            >
              {scanning ? 'Scanning…' : 'Scan static reference'}
            </Button>
          </span>
        </Tooltip>

        {warnings.length > 0 && (
          <Alert severity="warning" variant="outlined" icon={false} data-testid="project-warnings" sx={{ fontSize: 12, mt: 'auto', py: 0 }}>
            <Box component="ul" sx={{ m: 0, pl: 2 }}>
              {warnings.map((warning) => (
                <li key={warning}>{warning}</li>
              ))}
            </Box>
          </Alert>
        )}
      </Panel>

      <Panel data-tour="canvas" data-testid="canvas-panel">
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, containerType: 'inline-size' }}>
          <Why why={lockedWhy}>
            <ToggleButtonGroup
              size="small"
              exclusive
              value={tool}
              disabled={locked}
              onChange={(_event, value: ProjectTool | null) => {
                // Pressing the chosen tool again keeps it: one is always chosen.
                if (value !== null) setTool(value);
              }}
              aria-label="Canvas tool"
            >
              {TOOLS.map(({ value, label, Icon }) => (
                <ToggleButton
                  key={value}
                  value={value}
                  aria-label={label}
                  sx={{
                    gap: 0.5,
                    px: 1,
                    whiteSpace: 'nowrap',
                    [narrow]: { flexDirection: 'column', gap: 0.25, px: 0.75, py: 0.5, whiteSpace: 'normal' },
                  }}
                >
                  <Tooltip title={label} disableInteractive>
                    <Icon fontSize="small" />
                  </Tooltip>
                  <Box
                    component="span"
                    sx={{ [narrow]: { fontSize: '0.6875rem', lineHeight: 1.1, maxWidth: 52, textAlign: 'center' } }}
                  >
                    {label}
                  </Box>
                </ToggleButton>
              ))}
            </ToggleButtonGroup>
          </Why>
          <Box sx={{ flex: 1 }} />
          <Why why={lockedWhy || imageLabel}>
            <Button
              size="small"
              startIcon={<AddPhotoAlternateIcon />}
              disabled={locked}
              onClick={() => void loadImage()}
              aria-label={imageLabel}
              sx={{ flexShrink: 0, whiteSpace: 'nowrap', [narrow]: { minWidth: 0, '& .MuiButton-startIcon': { m: 0 } } }}
            >
              <Box component="span" sx={{ [narrow]: { display: 'none' } }}>
                {imageLabel}
              </Box>
            </Button>
          </Why>
        </Box>
        <Box sx={{ flex: 1, minHeight: 240, position: 'relative', bgcolor: 'background.default', borderRadius: 1 }}>
          <Box sx={{ position: 'absolute', inset: 8 }}>
            <MembraneCanvas
              image={image}
              markers={markers}
              mode={locked ? 'view' : tool}
              selectedId={selected?.id ?? null}
              onSelect={setSelectedId}
              onAdd={(x, y) => setSelectedId(project.addMarker(tool === 'add-led' ? 'led' : 'button', x, y))}
              onMove={project.moveMarker}
              {...(locked ? {} : { onLoadImage: () => void loadImage() })}
            />
          </Box>
        </Box>
      </Panel>

      <Panel data-tour="markers" data-testid="markers-panel">
        <Typography variant="subtitle2">Markers</Typography>
        <MarkerPanel
          markers={markers}
          selectedId={selected?.id ?? null}
          onSelect={setSelectedId}
          onRename={(id, name) => project.updateMarker(id, { name })}
          onRemove={(id) => {
            project.removeMarker(id);
            setSelectedId(null);
          }}
          onUnassign={(id) => project.assignContact(id, null)}
          readOnly={locked}
        />
        {selected !== null && selected.kind === 'led' && !locked && (
          <LedMapper
            staticPairs={staticPairs}
            markers={markers}
            marker={selected}
            onAssign={(pinA, pinB) => project.assignContact(selected.id, { kind: 'led', pin_a: pinA, pin_b: pinB })}
          />
        )}
      </Panel>
    </TabGrid>
  );
});
