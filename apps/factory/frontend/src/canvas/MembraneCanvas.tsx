// The membrane picture with its markers. The Project tab places, drags and
// selects markers on it; the Discovery and Test tabs show it read-only and
// colour each marker by a status. It keeps no project data: everything comes
// in as props and every change goes out through the callbacks.

import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { PointerEvent as ReactPointerEvent, RefObject } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Typography from '@mui/material/Typography';
import { alpha, keyframes, styled, useTheme, type Theme } from '@mui/material/styles';
import AddPhotoAlternateIcon from '@mui/icons-material/AddPhotoAlternate';
import type { Marker, ProjectImage } from '../project/types';
import { EMPTY_FIT, fitImage, pointerFraction, type FitRect, type Size } from './fitImage';
import { markerLook, type MarkerStatus } from './markerLook';
import { TargetTooltip } from './TargetTooltip';

export type CanvasMode = 'view' | 'select' | 'add-button' | 'add-led';

export interface MembraneCanvasProps {
  image: ProjectImage | null;
  markers: readonly Marker[];
  mode: CanvasMode;
  selectedId?: string | null;
  highlightId?: string | null;
  status?: Readonly<Record<string, MarkerStatus>>;
  /** A press on the picture in an add mode, as fractions 0..1. */
  onAdd?: (x: number, y: number) => void;
  /** One drag step, as fractions 0..1. */
  onMove?: (id: string, x: number, y: number) => void;
  /** A marker was pressed, or (in "select") the empty picture: null. */
  onSelect?: (id: string | null) => void;
  /** Shown as a button in the empty placeholder when given. */
  onLoadImage?: () => void;
}

/** Marker size S in px; the other marker measures follow from it. */
export const MARKER_SIZE = 30;
/** Below this straight-line distance from the press a marker does not move. */
export const DRAG_THRESHOLD_PX = 3;

const NO_STATUS: Readonly<Record<string, MarkerStatus>> = Object.freeze({});

const pulse = keyframes`
  0% { box-shadow: 0 0 0 0 rgba(11, 114, 133, 0.55); }
  70% { box-shadow: 0 0 0 14px rgba(11, 114, 133, 0); }
  100% { box-shadow: 0 0 0 0 rgba(11, 114, 133, 0); }
`;

interface Drag {
  id: string;
  pointerId: number;
  startX: number;
  startY: number;
  moved: boolean;
}

// The canvas box is measured continuously; the fit follows the box and the picture.
// The first measure is taken in the commit that mounts the box, so the window's
// start draws no extra round of the canvas (a callback ref in state took two).
function useBoxSize(box: RefObject<HTMLElement | null>): Size {
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    const measure = () => {
      const width = element.clientWidth;
      const height = element.clientHeight;
      setSize((old) => (old.width === width && old.height === height ? old : { width, height }));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [box]);
  return size;
}

export const MembraneCanvas = memo(function MembraneCanvas({
  image,
  markers,
  mode,
  selectedId = null,
  highlightId = null,
  status = NO_STATUS,
  onAdd,
  onMove,
  onSelect,
  onLoadImage,
}: MembraneCanvasProps) {
  const theme = useTheme();
  // The root element, mounted for the component's whole life.
  const box = useRef<HTMLDivElement | null>(null);
  const size = useBoxSize(box);
  const fit = useMemo(() => (image === null ? EMPTY_FIT : fitImage(size, image)), [image, size]);

  // The handlers read the latest props through a ref, so markers need not re-render when a callback changes.
  const latest = useRef({ mode, fit, onAdd, onMove, onSelect });
  useLayoutEffect(() => {
    latest.current = { mode, fit, onAdd, onMove, onSelect };
  });
  const drag = useRef<Drag | null>(null);

  const fractionAt = useCallback(
    (clientX: number, clientY: number) => {
      if (box.current === null) return null;
      const origin = box.current.getBoundingClientRect();
      return pointerFraction({ x: clientX, y: clientY }, origin, latest.current.fit);
    },
    [box],
  );

  const onBoxPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    const current = latest.current;
    if (current.mode === 'add-button' || current.mode === 'add-led') {
      const point = fractionAt(event.clientX, event.clientY);
      if (point !== null) current.onAdd?.(point.x, point.y);
    } else if (current.mode === 'select') {
      current.onSelect?.(null);
    }
  };

  const markerHandlers = useMemo<MarkerHandlers>(
    () => ({
      down(event, id) {
        event.stopPropagation();
        if (event.button !== 0) return;
        const current = latest.current;
        if (current.mode !== 'view') {
          // Capture keeps the drag on this marker even when the pointer outruns it.
          event.currentTarget.setPointerCapture?.(event.pointerId);
          drag.current = { id, pointerId: event.pointerId, startX: event.clientX, startY: event.clientY, moved: false };
        }
        current.onSelect?.(id);
      },
      move(event, id) {
        const record = drag.current;
        if (record === null || record.id !== id || record.pointerId !== event.pointerId) return;
        if (latest.current.mode === 'view') return;
        if (!record.moved) {
          const distance = Math.hypot(event.clientX - record.startX, event.clientY - record.startY);
          if (distance < DRAG_THRESHOLD_PX) return;
          record.moved = true;
        }
        const point = fractionAt(event.clientX, event.clientY);
        if (point !== null) latest.current.onMove?.(id, point.x, point.y);
      },
      end(event) {
        const record = drag.current;
        if (record === null || record.pointerId !== event.pointerId) return;
        drag.current = null;
        const target = event.currentTarget;
        if (target.hasPointerCapture?.(event.pointerId)) target.releasePointerCapture(event.pointerId);
      },
    }),
    [fractionAt],
  );

  const adding = mode === 'add-button' || mode === 'add-led';
  // The layer comes with the first marker: its tooltip takes a round of drawing
  // of its own when it mounts, which an empty picture need not wait for.
  const showMarkers = image !== null && fit.width > 0 && fit.height > 0 && markers.length > 0;

  return (
    <Box
      ref={box}
      data-testid="membrane-canvas"
      data-mode={mode}
      onPointerDown={image !== null ? onBoxPointerDown : undefined}
      sx={{
        position: 'relative',
        width: '100%',
        height: '100%',
        overflow: 'hidden',
        cursor: adding ? 'crosshair' : 'default',
        touchAction: 'none',
        userSelect: 'none',
      }}
    >
      {image === null ? (
        <Placeholder onLoadImage={onLoadImage} />
      ) : (
        <>
          <Picture src={image.dataUrl} fit={fit} />
          {showMarkers && (
            <TargetTooltip attribute="data-marker-id" titleOf={(id) => markers.find((marker) => marker.id === id)?.name}>
              <Box data-testid="marker-layer" sx={{ position: 'absolute', pointerEvents: 'none' }} style={fitBox(fit)}>
                {markers.map((marker) => (
                  <MarkerView
                    key={marker.id}
                    marker={marker}
                    status={status[marker.id]}
                    selected={marker.id === selectedId}
                    highlighted={marker.id === highlightId}
                    viewOnly={mode === 'view'}
                    theme={theme}
                    handlers={markerHandlers}
                  />
                ))}
              </Box>
            </TargetTooltip>
          )}
        </>
      )}
    </Box>
  );
});

// Drawn again only when the picture or its fit changes, not with the markers' states.
const Picture = memo(function Picture({ src, fit }: { src: string; fit: FitRect }) {
  return (
    <Box
      component="img"
      src={src}
      alt=""
      draggable={false}
      sx={{ position: 'absolute', pointerEvents: 'none', userSelect: 'none', display: 'block' }}
      style={fitBox(fit)}
    />
  );
});

// Measures that change with every resize and every drag step go to the
// element's style attribute, never into sx: emotion makes a class of each
// distinct style and keeps every one of them for the page's life.
const fitBox = (fit: FitRect) => ({ left: fit.left, top: fit.top, width: fit.width, height: fit.height });

interface MarkerHandlers {
  down(event: ReactPointerEvent<HTMLElement>, id: string): void;
  move(event: ReactPointerEvent<HTMLElement>, id: string): void;
  end(event: ReactPointerEvent<HTMLElement>): void;
}

interface MarkerViewProps {
  marker: Marker;
  status: MarkerStatus | undefined;
  selected: boolean;
  highlighted: boolean;
  viewOnly: boolean;
  theme: Theme;
  handlers: MarkerHandlers;
}

const MarkerView = memo(function MarkerView({ marker, status, selected, highlighted, viewOnly, theme, handlers }: MarkerViewProps) {
  const look = markerLook(marker.kind, status, theme);
  const primary = theme.palette.primary.main;
  return (
    <MarkerBox
      data-marker-id={marker.id}
      data-kind={marker.kind}
      data-status={status ?? ''}
      data-selected={selected ? 'true' : undefined}
      data-highlighted={highlighted ? 'true' : undefined}
      aria-label={marker.name}
      onPointerDown={(event: ReactPointerEvent<HTMLElement>) => handlers.down(event, marker.id)}
      onPointerMove={(event: ReactPointerEvent<HTMLElement>) => handlers.move(event, marker.id)}
      onPointerUp={handlers.end}
      onPointerCancel={handlers.end}
      style={{
        left: `${marker.x * 100}%`,
        top: `${marker.y * 100}%`,
        borderColor: selected ? primary : look.border,
        outline: selected ? `3px solid ${alpha(primary, 0x55 / 0xff)}` : 'none',
        backgroundColor: look.fill,
        color: look.text,
        zIndex: selected || highlighted ? 2 : 1,
        cursor: viewOnly ? 'pointer' : 'grab',
      }}
    >
      <MarkerName>{marker.name}</MarkerName>
    </MarkerBox>
  );
});

// A series recolours markers with every keypad. Their rules are made once
// here, and what a marker's state changes (its colours, its place, its
// cursor) goes to its style attribute: an sx of its own would be worked out
// again in every draw.
const MarkerBox = styled('div')({
  position: 'absolute',
  transform: 'translate(-50%, -50%)',
  boxSizing: 'border-box',
  height: MARKER_SIZE,
  minWidth: MARKER_SIZE,
  padding: '0 4px',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  borderRadius: `${0.28 * MARKER_SIZE}px`,
  border: '2px solid',
  transition: 'background-color 0.15s',
  pointerEvents: 'auto',
  touchAction: 'none',
  '&[data-kind="led"]': { borderRadius: `${MARKER_SIZE / 2}px` },
  '&[data-highlighted]': { animation: `${pulse} 1.2s ease-out infinite` },
});

// Its name stays when a marker's state changes.
const MarkerName = memo(styled('span')({
  fontWeight: 700,
  fontSize: `${Math.max(10, 0.36 * MARKER_SIZE)}px`,
  lineHeight: 1,
  whiteSpace: 'nowrap',
  overflow: 'hidden',
  textOverflow: 'ellipsis',
  maxWidth: `${2.6 * MARKER_SIZE}px`,
}));

function Placeholder({ onLoadImage }: { onLoadImage: (() => void) | undefined }) {
  return (
    <Box
      data-testid="canvas-placeholder"
      sx={{
        position: 'absolute',
        inset: '12px',
        border: '2px dashed',
        borderColor: 'divider',
        borderRadius: 2,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 1,
        color: 'text.secondary',
        textAlign: 'center',
        p: 1,
      }}
    >
      <AddPhotoAlternateIcon sx={{ fontSize: 40, opacity: 0.6 }} />
      <Typography variant="body2">No membrane image</Typography>
      {onLoadImage !== undefined && (
        <Button size="small" variant="outlined" onClick={onLoadImage}>
          Load image…
        </Button>
      )}
    </Box>
  );
}
