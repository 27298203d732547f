// @vitest-environment jsdom
import { cleanup, configure, fireEvent, render, screen } from '@testing-library/react';
import { ThemeProvider, createTheme } from '@mui/material/styles';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Db25Connector } from './Db25Connector';

// Counts the pins drawn (each reads its colour once) and the tooltips drawn.
const drawn = vi.hoisted(() => ({ pins: 0, tooltips: 0 }));
vi.mock('../device/pinModel', async (importOriginal) => {
  const model = await importOriginal<typeof import('../device/pinModel')>();
  return {
    ...model,
    pinStateColor: (state: string) => {
      drawn.pins += 1;
      return model.pinStateColor(state);
    },
  };
});
vi.mock('@mui/material/Tooltip', async (importOriginal) => {
  const { default: Tooltip } = await importOriginal<typeof import('@mui/material/Tooltip')>();
  return {
    default: (props: Parameters<typeof Tooltip>[0]) => {
      drawn.tooltips += 1;
      return <Tooltip {...props} />;
    },
  };
});

// Generous waits: the machine may be busy with other builds.
configure({ asyncUtilTimeout: 5000 });

afterEach(cleanup);

const renderConnector = (props: Parameters<typeof Db25Connector>[0]) =>
  render(
    <ThemeProvider theme={createTheme()}>
      <Db25Connector {...props} />
    </ThemeProvider>,
  );

const pin = (i: number) => {
  const g = document.querySelector<SVGGElement>(`g[data-pin="${i}"]`);
  if (g === null) throw new Error(`pin ${i} is not drawn`);
  return g;
};
const circle = (i: number) => pin(i).querySelector('circle:not([data-selection])') as SVGCircleElement;
const texts = (i: number) => [...pin(i).querySelectorAll('text')].map((t) => t.textContent);

describe('Db25Connector', () => {
  it('draws 25 pins, a missing state as not connected', () => {
    renderConnector({ states: ['LED_A'] });
    expect(screen.getByRole('img', { name: 'DB25 connector' })).toBeTruthy();
    expect(document.querySelectorAll('g[data-pin]')).toHaveLength(25);
    expect(pin(24).dataset.state).toBe('NOT_CONNECTED');
    expect(texts(24)).toEqual(['25']);
    expect(circle(24).getAttribute('stroke-opacity')).toBe('0.5');
  });

  it.each([
    // index, the DB25 number shown, the row's centre
    [0, '1', 40, 40],
    [1, '2', 80, 40],
    [12, '13', 520, 40],
    [13, '14', 60, 88],
    [24, '25', 500, 88],
  ])('shows index %i as DB25 pin %s', (i, shown, x, y) => {
    renderConnector({ states: [] });
    expect(texts(i)).toEqual([shown]);
    expect([circle(i).getAttribute('cx'), circle(i).getAttribute('cy')]).toEqual([String(x), String(y)]);
    expect(pin(i).getAttribute('aria-label')).toBe(`DB25 pin ${shown} · NOT_CONNECTED`);
  });

  it.each([
    // state, fill, stroke width, texts, label size
    ['LED_A', '#72FF54', '1.5', ['1', 'A'], '9'],
    ['COM', '#54B4FF', '1.5', ['1', 'COM'], '7'],
    ['BUT0', 'none', '3', ['1', 'B'], '9'],
    ['TCH1', '#C77DFF', '1.5', ['1', 'T'], '9'],
  ])('draws %s with fill %s', (state, fill, strokeWidth, shown, labelSize) => {
    renderConnector({ states: [state] });
    expect(circle(0).getAttribute('fill')).toBe(fill);
    expect(circle(0).getAttribute('stroke-width')).toBe(strokeWidth);
    expect(texts(0)).toEqual(shown);
    expect(pin(0).querySelectorAll('text')[1]?.getAttribute('font-size')).toBe(labelSize);
  });

  it('shows the DB25 pin number and the state as a tooltip', async () => {
    renderConnector({ states: ['LED_A'] });
    fireEvent.mouseOver(pin(0));
    expect(await screen.findByRole('tooltip')).toHaveProperty('textContent', 'DB25 pin 1 · LED_A');
  });

  it('circles the selected pins, and pins are clickable only with a handler', () => {
    const onPinClick = vi.fn();
    const { rerender } = renderConnector({ states: [], selected: [3, 17] });
    expect([...document.querySelectorAll('[data-selection]')].map((c) => c.closest('g')?.dataset.pin)).toEqual(['3', '17']);
    expect(pin(3).style.cursor).toBe('');
    fireEvent.click(pin(3));

    rerender(
      <ThemeProvider theme={createTheme()}>
        <Db25Connector states={[]} onPinClick={onPinClick} />
      </ThemeProvider>,
    );
    fireEvent.click(pin(17).querySelector('text') as Element);
    expect(onPinClick.mock.calls).toEqual([[17]]);
    expect(pin(17).style.cursor).toBe('pointer');
  });

  it.each([
    // what changes, the pins drawn again
    ['one pin’s state', { states: ['LED_A', 'BUT1'] }, 1],
    ['nothing but the list', { states: ['LED_A', 'BUT0'] }, 0],
    ['one pin’s selection', { states: ['LED_A', 'BUT0'], selected: [4] }, 1],
  ])('draws again only the pins that change: %s', (_what, next, pins) => {
    const theme = createTheme();
    const { rerender } = render(
      <ThemeProvider theme={theme}>
        <Db25Connector states={['LED_A', 'BUT0']} />
      </ThemeProvider>,
    );
    drawn.pins = 0;
    drawn.tooltips = 0;
    rerender(
      <ThemeProvider theme={theme}>
        <Db25Connector {...next} />
      </ThemeProvider>,
    );
    expect(drawn.pins).toBe(pins);
    // The connector's one tooltip, not one per pin.
    expect(drawn.tooltips).toBe(1);
    expect(document.querySelectorAll('g[data-pin]')).toHaveLength(25);
    expect(pin(1).dataset.state).toBe(next.states[1]);
  });
});
