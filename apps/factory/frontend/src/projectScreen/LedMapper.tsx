// Picks the LED pair behind one LED marker, from the LED pairs that the
// static reference found: a chip per pair, or a pin on the connector.

import { useMemo } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Typography from '@mui/material/Typography';
import { Db25Connector } from '../canvas/Db25Connector';
import { livePinStates } from '../device/livePinStates';
import type { PinPair } from '../device/types';
import { MONO_FONT_FAMILY } from '../frame/theme';
import { pairKey } from '../project/model';
import type { Marker } from '../project/types';
import { ledPairAtPin, ledPairLabel, ledPairOwners, ledPairs } from './ledPairs';

export interface LedMapperProps {
  staticPairs: readonly PinPair[];
  markers: readonly Marker[];
  /** The LED marker being mapped. */
  marker: Marker;
  /** The chosen pair, smaller pin first. */
  onAssign: (pinA: number, pinB: number) => void;
}

export function LedMapper({ staticPairs, markers, marker, onAssign }: LedMapperProps) {
  const pairs = useMemo(() => ledPairs(staticPairs), [staticPairs]);
  const owners = useMemo(() => ledPairOwners(markers), [markers]);
  const pinStates = useMemo(() => livePinStates(staticPairs), [staticPairs]);
  const own = marker.contact?.kind === 'led' ? marker.contact : null;
  const selected = useMemo(() => (own === null ? [] : [own.pin_a, own.pin_b]), [own]);

  const assign = (pair: PinPair) => onAssign(Math.min(pair.pin_a, pair.pin_b), Math.max(pair.pin_a, pair.pin_b));

  let body;
  if (staticPairs.length === 0) {
    body = (
      <Typography variant="body2" sx={{ color: 'text.secondary' }}>
        Scan the static reference first (needs a connected tester with a good keypad inserted).
      </Typography>
    );
  } else if (pairs.length === 0) {
    body = (
      <Typography variant="body2" sx={{ color: 'text.secondary' }}>
        The static scan found no LED pairs.
      </Typography>
    );
  } else {
    body = (
      <>
        <Typography variant="caption" component="div" sx={{ color: 'text.secondary' }}>
          Click a LED pin on the connector, or pick a detected LED pair:
        </Typography>
        <Db25Connector
          states={pinStates}
          selected={selected}
          onPinClick={(pin) => {
            const pair = ledPairAtPin(pairs, pin);
            if (pair !== null) assign(pair);
          }}
        />
        <Box data-testid="led-pairs" sx={{ display: 'flex', flexWrap: 'wrap', gap: 0.5 }}>
          {pairs.map((pair, i) => {
            const owner = owners.get(pairKey(pair.pin_a, pair.pin_b));
            const mine = owner === marker.name;
            return (
              <Chip
                key={i}
                size="small"
                label={ledPairLabel(pair, owner, marker.name)}
                color={mine ? 'primary' : 'default'}
                variant={mine ? 'filled' : 'outlined'}
                onClick={() => assign(pair)}
                sx={{ fontFamily: MONO_FONT_FAMILY }}
              />
            );
          })}
        </Box>
      </>
    );
  }

  return (
    <Box data-testid="led-mapper" sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Typography variant="subtitle2">Map LED “{marker.name}”</Typography>
      {body}
    </Box>
  );
}
