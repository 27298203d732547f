// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RangeSlider, type RangeSliderProps } from './RangeSlider';

afterEach(cleanup);

function renderSlider(props: Partial<RangeSliderProps> = {}) {
  const onChange = vi.fn();
  render(<RangeSlider label="Touch sensitivity" value={40} min={0} max={128} showValue onChange={onChange} {...props} />);
  return { input: screen.getByRole('slider', { name: 'Touch sensitivity' }) as HTMLInputElement, onChange };
}

const shownValue = () => screen.queryByTestId('slider-value')?.textContent ?? null;

describe('RangeSlider', () => {
  it('hands on every value as a number, within its range and step', () => {
    const { input, onChange } = renderSlider({ step: 2 });
    expect([input.min, input.max, input.step, input.value]).toEqual(['0', '128', '2', '40']);
    fireEvent.change(input, { target: { value: '64' } });
    fireEvent.change(input, { target: { value: '66' } });
    expect(onChange.mock.calls).toEqual([[64], [66]]);
  });

  it.each<[string, (input: HTMLInputElement) => void, (input: HTMLInputElement) => void]>([
    ['pointed at', (i) => fireEvent.pointerEnter(i), (i) => fireEvent.pointerLeave(i)],
    ['focused', (i) => fireEvent.focus(i), (i) => fireEvent.blur(i)],
    [
      'dragged, also when the pointer leaves it on the way',
      (i) => {
        fireEvent.pointerDown(i);
        fireEvent.pointerLeave(i);
      },
      () => act(() => void window.dispatchEvent(new Event('pointerup'))),
    ],
  ])('shows its value while %s', (_what, start, end) => {
    const { input } = renderSlider();
    expect(shownValue()).toBeNull();
    start(input);
    expect(shownValue()).toBe('40');
    end(input);
    expect(shownValue()).toBeNull();
  });

  it.each<[string, Partial<RangeSliderProps>]>([
    ['without showValue', { showValue: false }],
    ['while disabled', { disabled: true }],
  ])('shows no value %s', (_what, props) => {
    const { input } = renderSlider(props);
    fireEvent.pointerEnter(input);
    fireEvent.focus(input);
    expect(shownValue()).toBeNull();
    expect(input.disabled).toBe(props.disabled === true);
  });
});
