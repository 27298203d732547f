// One tooltip for many small targets inside one element: the connector's pins,
// the picture's markers. A tooltip of their own per target is dear on the Test
// tab: a pin or marker draws MUI's Tooltip, its slots and its Popper again
// whenever its state changes, and a series changes many of them with every
// keypad, while the operator hovers one at a time.
//
// The container carries the tooltip's listeners. The target is the element
// under the pointer, the finger or the focus that has `attribute`; its text
// comes from `titleOf` in every draw, so a shown tooltip follows a target whose
// state changes under it. The targets carry their own accessible names.

import { cloneElement, useState } from 'react';
import type { FocusEvent, MouseEvent, ReactElement, SyntheticEvent, TouchEvent } from 'react';
import Tooltip, { type TooltipProps } from '@mui/material/Tooltip';

type Handler<E> = ((event: E) => void) | undefined;

interface ContainerProps {
  onMouseOver?: Handler<MouseEvent<Element>>;
  onMouseLeave?: Handler<MouseEvent<Element>>;
  onFocus?: Handler<FocusEvent<Element>>;
  onTouchStart?: Handler<TouchEvent<Element>>;
}

export interface TargetTooltipProps {
  /** The attribute that marks a target, such as "data-pin". */
  attribute: string;
  /** A target's text from its attribute's value; empty or null shows none. */
  titleOf: (value: string) => string | null | undefined;
  placement?: TooltipProps['placement'];
  arrow?: boolean;
  /** The element that holds the targets. */
  children: ReactElement<ContainerProps>;
}

export function TargetTooltip({ attribute, titleOf, placement, arrow = false, children }: TargetTooltipProps) {
  // The last target stays the anchor while the tooltip fades out, with its text.
  const [target, setTarget] = useState<Element | null>(null);
  // Whether the pointer or focus is on a target now, not between two.
  const [onTarget, setOnTarget] = useState(false);
  // Whether the tooltip's own timing (its delays, the long press, Escape) has it open.
  const [wanted, setWanted] = useState(false);

  const pick = (event: SyntheticEvent<Element>) => {
    const from = event.target instanceof Element ? event.target.closest(`[${attribute}]`) : null;
    const next = from !== null && event.currentTarget.contains(from) ? from : null;
    if (next !== null) setTarget(next);
    setOnTarget(next !== null);
  };
  const own = children.props;
  // The container's own handlers still run after the tooltip's look.
  const picking =
    <E extends SyntheticEvent<Element>>(handler: Handler<E>) =>
    (event: E) => {
      pick(event);
      handler?.(event);
    };
  const container = cloneElement(children, {
    onMouseOver: picking(own.onMouseOver),
    // The tooltip closes itself only when it is shown; between two targets it is not.
    onMouseLeave: (event: MouseEvent<Element>) => {
      setWanted(false);
      own.onMouseLeave?.(event);
    },
    onFocus: picking(own.onFocus),
    onTouchStart: picking(own.onTouchStart),
  });

  const value = target?.getAttribute(attribute);
  // A target that is gone has no text from the current props: the tooltip closes.
  const text = value != null ? titleOf(value) : null;
  return (
    <Tooltip
      // Not a string: the container keeps its own name and gets no title attribute.
      title={text ? <>{text}</> : ''}
      describeChild
      open={wanted && onTarget}
      onOpen={() => setWanted(true)}
      onClose={() => setWanted(false)}
      placement={placement}
      arrow={arrow}
      disableInteractive
      slotProps={{ popper: { anchorEl: target } }}
    >
      {container}
    </Tooltip>
  );
}
