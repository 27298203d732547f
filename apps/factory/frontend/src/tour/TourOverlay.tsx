// The tour on screen: a veil over the whole window, cut open around the step's
// element with a highlight box there, and the step's card beside it. Neither
// the highlight nor the veil takes pointer input, so the window stays usable
// beneath them.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Paper from '@mui/material/Paper';
import Portal from '@mui/material/Portal';
import Typography from '@mui/material/Typography';
import { useTheme } from '@mui/material/styles';
import { findTourTarget, placeTourCard, sameRect, type Size, type TourRect } from './findTourTarget';
import { useTour, useTourPlace } from './TourProvider';

/** How often the highlighted element is measured again while a step is shown. */
export const REMEASURE_MS = 300;

const CARD_WIDTH = 340;
const SHADE = 'rgba(0,0,0,0.5)';
const HIGHLIGHT_RADIUS = 12;
const HIGHLIGHT_TRANSITION = 'left 0.2s, top 0.2s, width 0.2s, height 0.2s';
const CUTOUT_TRANSITION = 'x 0.2s, y 0.2s, width 0.2s, height 0.2s';
const CUTOUT_MASK = 'tour-veil-cutout';

/**
 * The shade over the whole window, with the highlight's rounded rectangle cut
 * out of it when there is one. It is one full-window shape rather than a box
 * whose shadow is spread across the window: WebKitGTK grows the corners of a
 * spread shadow with the spread, which leaves the window's far corners
 * undimmed. The cut-out follows the highlight box with the same transition.
 */
function TourVeil({ rect, layer }: { rect: TourRect | null; layer: number }) {
  return (
    <svg
      data-testid="tour-veil"
      aria-hidden="true"
      style={{ position: 'fixed', inset: 0, width: '100%', height: '100%', display: 'block', pointerEvents: 'none', zIndex: layer }}
    >
      {rect !== null && (
        <mask id={CUTOUT_MASK} maskUnits="userSpaceOnUse" x="0" y="0" width="100%" height="100%">
          <rect width="100%" height="100%" fill="#fff" />
          <rect
            data-testid="tour-cutout"
            rx={HIGHLIGHT_RADIUS}
            fill="#000"
            style={{ x: rect.left, y: rect.top, width: rect.width, height: rect.height, transition: CUTOUT_TRANSITION }}
            x={rect.left}
            y={rect.top}
            width={rect.width}
            height={rect.height}
          />
        </mask>
      )}
      <rect width="100%" height="100%" fill={SHADE} mask={rect !== null ? `url(#${CUTOUT_MASK})` : undefined} />
    </svg>
  );
}

/** The step element's rectangle, measured when the step changes, every 300 ms and on every resize. */
function useTargetRect(target: string | null): TourRect | null {
  const [rect, setRect] = useState<TourRect | null>(null);
  useLayoutEffect(() => {
    if (target === null) {
      setRect(null);
      return;
    }
    const measure = () => {
      const next = findTourTarget(target);
      setRect((kept) => (sameRect(kept, next) ? kept : next));
    };
    measure();
    const timer = setInterval(measure, REMEASURE_MS);
    window.addEventListener('resize', measure);
    return () => {
      clearInterval(timer);
      window.removeEventListener('resize', measure);
    };
  }, [target]);
  return rect;
}

function useViewport(): Size {
  const [size, setSize] = useState<Size>(() => ({ width: window.innerWidth, height: window.innerHeight }));
  useEffect(() => {
    const onResize = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

export function TourOverlay() {
  const { active, step } = useTourPlace();
  // The card reads the tour's snapshot, which follows every step of a series:
  // with no tour running, nothing here draws again with it.
  return active && step !== null ? <TourCard /> : null;
}

function TourCard() {
  const { active, step, index, total, snapshot, waiting, actions } = useTour();
  const theme = useTheme();
  const rect = useTargetRect(active && step !== null ? step.target : null);
  const view = useViewport();
  const card = useRef<HTMLDivElement>(null);
  const [cardSize, setCardSize] = useState<Size>({ width: CARD_WIDTH, height: 180 });

  // The card's height follows its text; placing it needs the real one.
  useLayoutEffect(() => {
    const el = card.current;
    if (el === null) return;
    const measured = { width: el.offsetWidth, height: el.offsetHeight };
    setCardSize((kept) => (kept.width === measured.width && kept.height === measured.height ? kept : measured));
  });

  if (!active || step === null) return null;

  const place = placeTourCard(rect, step.placement, cardSize, view);
  const last = index === total - 1;
  const layer = theme.zIndex.modal;

  return (
    <Portal>
      <TourVeil rect={rect} layer={layer} />
      {rect !== null && (
        // Where it is goes to the style attribute: in sx every position the
        // element took would leave a class behind for the page's life.
        <Box
          data-testid="tour-highlight"
          style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }}
          sx={{
            position: 'fixed',
            borderRadius: `${HIGHLIGHT_RADIUS}px`,
            outline: `3px solid ${theme.palette.primary.main}`,
            transition: HIGHLIGHT_TRANSITION,
            pointerEvents: 'none',
            zIndex: layer,
          }}
        />
      )}
      <Paper
        ref={card}
        role="dialog"
        aria-label={step.title}
        elevation={8}
        style={{ left: place.left, top: place.top }}
        sx={{
          position: 'fixed',
          width: CARD_WIDTH,
          boxSizing: 'border-box',
          p: '16px',
          borderRadius: '16px',
          border: 1,
          borderColor: 'divider',
          zIndex: layer + 1,
        }}
      >
        <Typography variant="overline" color="text.secondary" sx={{ display: 'block', lineHeight: 1.6 }}>
          Step {index + 1} / {total}
        </Typography>
        <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{step.title}</Typography>
        <Typography variant="body2">{step.body(snapshot)}</Typography>
        {waiting && step.waitingFor !== undefined ? (
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mt: 1.5, color: 'primary.main' }}>
            <CircularProgress size={14} color="inherit" />
            <Typography variant="body2" sx={{ fontWeight: 600 }}>
              {step.waitingFor}
            </Typography>
          </Box>
        ) : null}
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mt: 2 }}>
          <Button size="small" onClick={actions.skip} sx={{ color: 'text.secondary' }}>
            Skip tour
          </Button>
          <Box sx={{ flex: 1 }} />
          <Button size="small" onClick={actions.back} disabled={index === 0}>
            Back
          </Button>
          <Button size="small" variant={waiting ? 'outlined' : 'contained'} onClick={actions.next}>
            {last ? 'Finish' : 'Next'}
          </Button>
        </Box>
      </Paper>
    </Portal>
  );
}
