// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ThemeProvider, createTheme } from '@mui/material/styles';
import { afterEach, describe, expect, it } from 'vitest';
import { TargetTooltip } from './TargetTooltip';

// Generous waits: the machine may be busy with other builds.
configure({ asyncUtilTimeout: 5000 });

afterEach(cleanup);

type Texts = Record<string, string>;

function Fixture({ texts }: { texts: Texts }) {
  return (
    <ThemeProvider theme={createTheme()}>
      <TargetTooltip attribute="data-item" titleOf={(value) => texts[value]}>
        <div data-testid="box" aria-label="Items">
          {Object.keys(texts).map((item) => (
            <span key={item} data-item={item}>
              <b>{item}</b>
            </span>
          ))}
          <i data-testid="gap">between</i>
        </div>
      </TargetTooltip>
    </ThemeProvider>
  );
}

const item = (value: string) => document.querySelector(`[data-item="${value}"]`) as HTMLElement;
const shown = async () => (await screen.findByRole('tooltip')).textContent;
const gone = () => waitFor(() => expect(screen.queryByRole('tooltip')).toBeNull());

describe('TargetTooltip', () => {
  it('shows the text of the target under the pointer and follows it to the next', async () => {
    render(<Fixture texts={{ a: 'first', b: 'second' }} />);
    // Over an inner element of the target, as the pointer usually is.
    fireEvent.mouseOver(item('a').querySelector('b') as Element);
    expect(await shown()).toBe('first');
    fireEvent.mouseOver(item('b'));
    await waitFor(() => expect(screen.getByRole('tooltip').textContent).toBe('second'));
    // The container keeps its own name and gets no title of its own.
    const box = screen.getByTestId('box');
    expect(box.getAttribute('aria-label')).toBe('Items');
    expect(box.hasAttribute('title')).toBe(false);
  });

  it('follows a change of the shown target’s text', async () => {
    const { rerender } = render(<Fixture texts={{ a: 'pin 1 · COM' }} />);
    fireEvent.mouseOver(item('a'));
    expect(await shown()).toBe('pin 1 · COM');
    rerender(<Fixture texts={{ a: 'pin 1 · LED_A' }} />);
    expect(screen.getByRole('tooltip').textContent).toBe('pin 1 · LED_A');
  });

  it.each([
    ['the pointer is between targets', () => fireEvent.mouseOver(screen.getByTestId('gap'))],
    ['the pointer leaves the container', () => fireEvent.mouseLeave(screen.getByTestId('box'))],
    ['Escape is pressed', () => fireEvent.keyDown(document, { key: 'Escape' })],
  ])('closes when %s', async (_when, act) => {
    render(<Fixture texts={{ a: 'first' }} />);
    fireEvent.mouseOver(item('a'));
    expect(await shown()).toBe('first');
    act();
    await gone();
  });

  it('opens again on a target after the pointer was between targets', async () => {
    render(<Fixture texts={{ a: 'first', b: 'second' }} />);
    fireEvent.mouseOver(item('a'));
    expect(await shown()).toBe('first');
    fireEvent.mouseOver(screen.getByTestId('gap'));
    await gone();
    fireEvent.mouseOver(item('b'));
    expect(await shown()).toBe('second');
  });

  it('closes when its target is taken away under it', async () => {
    const { rerender } = render(<Fixture texts={{ a: 'first', b: 'second' }} />);
    fireEvent.mouseOver(item('b'));
    expect(await shown()).toBe('second');
    rerender(<Fixture texts={{ a: 'first' }} />);
    await gone();
  });

  it('shows nothing for a target without text', async () => {
    render(<Fixture texts={{ a: '' }} />);
    fireEvent.mouseOver(item('a'));
    // Longer than the tooltip's delay.
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('shows a target’s text on a long press', async () => {
    render(<Fixture texts={{ a: 'first' }} />);
    fireEvent.touchStart(item('a'));
    expect(await shown()).toBe('first');
  });
});
