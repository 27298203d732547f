// @vitest-environment jsdom
import { Profiler } from 'react';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ThemeProvider, createTheme } from '@mui/material/styles';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Marker } from '../project/types';
import { MembraneCanvas, type CanvasMode, type MembraneCanvasProps } from './MembraneCanvas';


// jsdom lays nothing out: the box is given a size of 400 x 200 at the page's
// origin, and a picture of 200 x 200 fits in the middle (left 100, 200 wide).
const BOX = { width: 400, height: 200 };
const IMAGE = { dataUrl: 'data:image/png;base64,AAAA', width: 200, height: 200 };
const KEY: Marker = { id: 'k1', kind: 'button', name: 'K1', x: 0.5, y: 0.5, contact: null };
const LED: Marker = { id: 'l1', kind: 'led', name: 'PWR', x: 0.25, y: 0.25, contact: null };

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(BOX.width);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(BOX.height);
  HTMLElement.prototype.setPointerCapture = vi.fn();
  HTMLElement.prototype.hasPointerCapture = vi.fn(() => true);
  HTMLElement.prototype.releasePointerCapture = vi.fn();
});
afterEach(cleanup);

function renderCanvas(props: Partial<MembraneCanvasProps> = {}) {
  const callbacks = { onAdd: vi.fn(), onMove: vi.fn(), onSelect: vi.fn() };
  const all: MembraneCanvasProps = { image: IMAGE, markers: [KEY, LED], mode: 'select', ...callbacks, ...props };
  const view = render(
    <ThemeProvider theme={createTheme()}>
      <MembraneCanvas {...all} />
    </ThemeProvider>,
  );
  return { ...view, ...callbacks };
}

const canvas = () => screen.getByTestId('membrane-canvas');
const marker = (id: string) => {
  const element = document.querySelector<HTMLElement>(`[data-marker-id="${id}"]`);
  if (element === null) throw new Error(`marker ${id} is not drawn`);
  return element;
};
const at = (x: number, y: number) => ({ clientX: x, clientY: y, pointerId: 1, button: 0 });

describe('a press on the picture', () => {
  it.each<[CanvasMode, 'add' | 'clear' | 'nothing']>([
    ['add-button', 'add'],
    ['add-led', 'add'],
    ['select', 'clear'],
    ['view', 'nothing'],
  ])('in %s does: %s', (mode, outcome) => {
    const { onAdd, onSelect, onMove } = renderCanvas({ mode });
    fireEvent.pointerDown(canvas(), at(150, 50));
    expect(onAdd.mock.calls).toEqual(outcome === 'add' ? [[0.25, 0.25]] : []);
    expect(onSelect.mock.calls).toEqual(outcome === 'clear' ? [[null]] : []);
    expect(onMove).not.toHaveBeenCalled();
  });

  it('in the margin beside the picture lands on its nearest edge', () => {
    const { onAdd } = renderCanvas({ mode: 'add-button' });
    fireEvent.pointerDown(canvas(), at(20, 150));
    fireEvent.pointerDown(canvas(), at(390, -10));
    expect(onAdd.mock.calls).toEqual([
      [0, 0.75],
      [1, 0],
    ]);
  });

  it('with another button than the main one does nothing', () => {
    const { onAdd } = renderCanvas({ mode: 'add-led' });
    fireEvent.pointerDown(canvas(), { ...at(150, 50), button: 2 });
    expect(onAdd).not.toHaveBeenCalled();
  });
});

describe('a press on a marker', () => {
  it.each<CanvasMode>(['select', 'add-button', 'add-led'])('in %s selects it, and a move of 3 px drags it', (mode) => {
    const { onAdd, onSelect, onMove } = renderCanvas({ mode });
    const key = marker('k1');
    fireEvent.pointerDown(key, at(200, 100));
    expect(onSelect.mock.calls).toEqual([['k1']]);
    expect(key.setPointerCapture).toHaveBeenCalledWith(1);

    fireEvent.pointerMove(key, at(202, 101)); // 2.2 px: still a click
    expect(onMove).not.toHaveBeenCalled();
    fireEvent.pointerMove(key, at(203, 100)); // 3 px: now it moves, centre jumps to the pointer
    fireEvent.pointerMove(key, at(201, 100)); // back under the threshold still moves once moving
    expect(onMove.mock.calls).toEqual([
      ['k1', 0.515, 0.5],
      ['k1', 0.505, 0.5],
    ]);

    fireEvent.pointerUp(key, at(201, 100));
    fireEvent.pointerMove(key, at(250, 150));
    expect(onMove).toHaveBeenCalledTimes(2);
    expect(onAdd).not.toHaveBeenCalled();
  });

  it('under the threshold only selects it', () => {
    const { onSelect, onMove, onAdd } = renderCanvas({ mode: 'add-button' });
    const key = marker('k1');
    fireEvent.pointerDown(key, at(200, 100));
    fireEvent.pointerMove(key, at(201, 102));
    fireEvent.pointerUp(key, at(201, 102));
    expect(onSelect.mock.calls).toEqual([['k1']]);
    expect(onMove).not.toHaveBeenCalled();
    expect(onAdd).not.toHaveBeenCalled();
  });

  it('in view only selects it: no capture, no drag', () => {
    const { onSelect, onMove } = renderCanvas({ mode: 'view' });
    const led = marker('l1');
    fireEvent.pointerDown(led, at(150, 50));
    fireEvent.pointerMove(led, at(190, 90));
    expect(onSelect.mock.calls).toEqual([['l1']]);
    expect(led.setPointerCapture).not.toHaveBeenCalled();
    expect(onMove).not.toHaveBeenCalled();
  });

  it('after a cancelled pointer no longer drags', () => {
    const { onMove } = renderCanvas();
    const key = marker('k1');
    fireEvent.pointerDown(key, at(200, 100));
    fireEvent.pointerCancel(key, at(200, 100));
    fireEvent.pointerMove(key, at(220, 100));
    expect(onMove).not.toHaveBeenCalled();
    expect(key.releasePointerCapture).toHaveBeenCalledWith(1);
  });
});

describe('drawing', () => {
  it('places each marker at its fractions and colours it by status', () => {
    renderCanvas({ status: { k1: 'ok', l1: 'pending' }, selectedId: 'l1' });
    expect(getComputedStyle(marker('k1')).left).toBe('50%');
    expect(getComputedStyle(marker('l1')).top).toBe('25%');
    // The default theme's success colour for "ok"; the kind colour for any other status.
    expect(getComputedStyle(marker('k1')).backgroundColor).toBe('rgb(46, 125, 50)');
    expect(getComputedStyle(marker('l1')).backgroundColor).toBe('rgb(114, 255, 84)');
    expect(marker('l1').dataset.selected).toBe('true');
    expect(marker('k1').dataset.selected).toBeUndefined();
  });

  it.each([
    // marker, what the canvas is given, corner radius, animation, stacking
    ['k1', {}, '8.4px', false, '1'],
    ['l1', {}, '15px', false, '1'],
    ['k1', { highlightId: 'k1' }, '8.4px', true, '2'],
    ['l1', { highlightId: 'k1' }, '15px', false, '1'],
    ['l1', { selectedId: 'l1' }, '15px', false, '2'],
  ])('shapes %s by its kind with %o, pulsing only when highlighted', (id, props, radius, pulses, z) => {
    renderCanvas(props);
    const style = getComputedStyle(marker(id));
    expect(style.borderRadius).toBe(radius);
    // (jsdom keeps shorthands as they are written.)
    expect(style.animation.includes('infinite')).toBe(pulses);
    expect(style.zIndex).toBe(z);
  });

  it('outlines the selected marker in the primary colour', () => {
    renderCanvas({ selectedId: 'k1' });
    expect(getComputedStyle(marker('k1')).borderColor).toBe('rgb(25, 118, 210)');
    expect(getComputedStyle(marker('k1')).outline).toMatch(/^3px solid rgba\(25, 118, 210, 0\.33/);
    expect(getComputedStyle(marker('l1')).outline).toBe('none');
  });

  // The page keeps every class emotion ever made: a position or a size in sx
  // would add rules with every drag step and every resize, for good.
  it('adds no style rule as markers move and the picture changes size', () => {
    const styleRules = () =>
      [...document.querySelectorAll('style')].reduce((n, style) => n + (style.sheet?.cssRules.length ?? 0), 0);
    const draw = (step: number) => (
      <ThemeProvider theme={createTheme()}>
        <MembraneCanvas
          image={{ ...IMAGE, width: 200 + step }}
          markers={[{ ...KEY, x: step / 100, y: 1 - step / 100 }, LED]}
          mode="select"
          status={{ k1: 'ok' }}
        />
      </ThemeProvider>
    );
    const { rerender } = render(draw(0));
    const rules = styleRules();
    expect(rules).toBeGreaterThan(0);
    for (let step = 1; step <= 30; step += 1) rerender(draw(step));
    expect(getComputedStyle(marker('k1')).left).toBe('30%');
    expect(getComputedStyle(canvas().querySelector('img') as HTMLElement).width).toBe('230px');
    expect(styleRules()).toBe(rules);
  });

  it('draws no marker on a picture that decoded to zero size', () => {
    renderCanvas({ image: { ...IMAGE, width: 0 } });
    expect(document.querySelector('[data-marker-id]')).toBeNull();
  });

  it('without a picture shows the placeholder, with a load button only when asked for', () => {
    const onLoadImage = vi.fn();
    const { rerender, onAdd } = renderCanvas({ image: null, mode: 'add-button', onLoadImage });
    expect(screen.getByText('No membrane image')).toBeTruthy();
    expect(document.querySelector('[data-marker-id]')).toBeNull();
    fireEvent.pointerDown(canvas(), at(150, 50));
    expect(onAdd).not.toHaveBeenCalled();
    act(() => screen.getByRole('button', { name: 'Load image…' }).click());
    expect(onLoadImage).toHaveBeenCalledOnce();

    rerender(
      <ThemeProvider theme={createTheme()}>
        <MembraneCanvas image={null} markers={[KEY]} mode="view" />
      </ThemeProvider>,
    );
    expect(screen.queryByRole('button', { name: 'Load image…' })).toBeNull();
  });
});

describe('the start', () => {
  // Each round of the canvas before the window's first paint delays that
  // paint: the box is measured in the commit that mounts it, and the fit it
  // gives is the only update that follows. (No markers here: the markers'
  // tooltip takes a round of its own.)
  it('measures its box in the commit that mounts it', () => {
    const commits: string[] = [];
    render(
      <ThemeProvider theme={createTheme()}>
        <Profiler id="canvas" onRender={(_id, phase) => commits.push(phase)}>
          <MembraneCanvas image={IMAGE} markers={[]} mode="select" />
        </Profiler>
      </ThemeProvider>,
    );
    expect(commits).toEqual(['mount', 'nested-update']);
    const picture = canvas().querySelector('img');
    expect(picture && getComputedStyle(picture).left).toBe('100px');
  });
});
