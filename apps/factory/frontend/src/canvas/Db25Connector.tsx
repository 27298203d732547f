// The tester's DB25 connector with one state per pin: the live connector view
// of the Discovery and Test tabs, and the pin picker of the LED mapper.
// Pins are indexes 0..24 inside; the operator reads DB25 pin numbers 1..25,
// the numbers every contact text ("1-2") uses.

import { memo } from 'react';
import { useTheme } from '@mui/material/styles';
import { grey } from '@mui/material/colors';
import { pinStateColor, pinStateFilled, pinStateLabel } from '../device/pinModel';
import { PIN_COUNT } from '../device/types';
import {
  DB25_BODY_PATH,
  DB25_VIEW_HEIGHT,
  DB25_VIEW_WIDTH,
  PIN_RADIUS,
  SELECTION_RADIUS,
  pinPosition,
} from './db25Geometry';
import { TargetTooltip } from './TargetTooltip';

export interface Db25ConnectorProps {
  /** State names indexed by pin; a missing entry is NOT_CONNECTED. */
  states: readonly (string | undefined)[];
  /** Pin indexes drawn with a selection circle. */
  selected?: readonly number[];
  /** Pins are clickable only when given. */
  onPinClick?: (index: number) => void;
}

const NONE: readonly number[] = Object.freeze([]);
const PIN_INDEXES = Array.from({ length: PIN_COUNT }, (_, i) => i);

export const Db25Connector = memo(function Db25Connector({ states, selected = NONE, onPinClick }: Db25ConnectorProps) {
  const theme = useTheme();
  const titleOf = (pin: string) => pinTitle(Number(pin), states[Number(pin)] ?? 'NOT_CONNECTED');
  return (
    <TargetTooltip attribute="data-pin" titleOf={titleOf} placement="top" arrow>
      <svg
        role="img"
        aria-label="DB25 connector"
        viewBox={`0 0 ${DB25_VIEW_WIDTH} ${DB25_VIEW_HEIGHT}`}
        style={{ display: 'block', width: '100%', height: 'auto', aspectRatio: `${DB25_VIEW_WIDTH} / ${DB25_VIEW_HEIGHT}` }}
      >
        <path
          d={DB25_BODY_PATH}
          fill={theme.palette.mode === 'dark' ? grey[900] : grey[100]}
          stroke={theme.palette.text.primary}
          strokeOpacity={0.4}
          strokeWidth={2}
        />
        {PIN_INDEXES.map((i) => (
          <Db25Pin
            key={i}
            index={i}
            state={states[i] ?? 'NOT_CONNECTED'}
            selected={selected.includes(i)}
            onPinClick={onPinClick}
            textPrimary={theme.palette.text.primary}
            paper={theme.palette.background.paper}
            selectionColor={theme.palette.secondary.main}
            fontFamily={theme.typography.fontFamily}
          />
        ))}
      </svg>
    </TargetTooltip>
  );
});

const pinTitle = (index: number, state: string) => `DB25 pin ${index + 1} · ${state}`;

interface Db25PinProps {
  index: number;
  state: string;
  selected: boolean;
  onPinClick: ((index: number) => void) | undefined;
  textPrimary: string;
  paper: string;
  selectionColor: string;
  fontFamily: string | undefined;
}

// One pin, memoised with plain props: a key report changes one or two pins.
// The connector's one tooltip names the pin under the pointer.
const Db25Pin = memo(function Db25Pin({
  index: i,
  state,
  selected,
  onPinClick,
  textPrimary,
  paper,
  selectionColor,
  fontFamily,
}: Db25PinProps) {
  const { x, y } = pinPosition(i);
  const unconnected = state === 'NOT_CONNECTED';
  const color = pinStateColor(state);
  const label = pinStateLabel(state) ?? '';
  // A state outside the pin model has no colour: it is drawn like an empty pin.
  const filled = !unconnected && color !== null && pinStateFilled(state);
  const fill = unconnected || color === null ? paper : filled ? color : 'none';
  const stroke = unconnected || color === null ? textPrimary : color;
  const inkOnPin = filled ? '#000' : textPrimary;
  const number = i + 1;
  return (
    <g
      data-pin={i}
      aria-label={pinTitle(i, state)}
      data-state={state}
      onClick={onPinClick ? () => onPinClick(i) : undefined}
      style={onPinClick ? { cursor: 'pointer' } : undefined}
    >
      {selected && (
        <circle data-selection="" cx={x} cy={y} r={SELECTION_RADIUS} fill="none" stroke={selectionColor} strokeWidth={3} />
      )}
      <circle
        cx={x}
        cy={y}
        r={PIN_RADIUS}
        fill={fill}
        stroke={stroke}
        strokeOpacity={unconnected || color === null ? 0.5 : 1}
        strokeWidth={filled ? 1.5 : 3}
      />
      <text
        x={x}
        y={label !== '' ? y - 2 : y + 5}
        textAnchor="middle"
        fontSize={label !== '' ? 11 : 14}
        fontWeight={600}
        fontFamily={fontFamily}
        fill={inkOnPin}
      >
        {number}
      </text>
      {label !== '' && (
        <text
          x={x}
          y={y + 11}
          textAnchor="middle"
          fontSize={label.length > 1 ? 7 : 9}
          fontWeight={600}
          fontFamily={fontFamily}
          fill={filled ? '#000' : (color ?? textPrimary)}
        >
          {label}
        </text>
      )}
    </g>
  );
});
