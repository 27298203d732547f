// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { SettingsTab, settingNumber } from './SettingsTab';
import { renderFrame } from './testRig';

afterEach(() => {
  cleanup();
  Reflect.deleteProperty(globalThis, '__VX40B_SHELL__');
});

describe('settingNumber', () => {
  it.each([
    ['', 0],
    ['abc', 0],
    ['2.5', 2.5],
    ['-3', 0],
    ['45', 45],
    [' 7 ', 7],
  ])('%j stores %d', (text, value) => {
    expect(settingNumber(text)).toBe(value);
  });
});

const field = (name: string) => screen.getByRole('spinbutton', { name }) as HTMLInputElement;
const slider = (name: string) => screen.getByRole('slider', { name }) as HTMLInputElement;

describe('the Settings tab', () => {
  it('shows the project settings with their texts', () => {
    renderFrame(<SettingsTab />);
    for (const text of [
      'Test settings',
      'Stored in the project file.',
      'Capacitive keys',
      'Touch sensitivity',
      'Buzzer volume',
      'Keypad timeout (s)',
      'Detection auto-skip (ms)',
      'Scan touch pins (MES_BUTTON_CAP) instead of mechanical contacts',
      '0 (most sensitive) … 128, sent in CFG',
      '0 … 100, sent in CFG',
      'From keypad insertion to verdict; 0 disables',
      'Without a static reference the tester cannot detect insertion; skip after this delay',
    ]) {
      expect(screen.getAllByText(text).length).toBeGreaterThan(0);
    }
    expect(screen.getByText('Mechanical')).toBeTruthy();
    expect(field('Keypad timeout (s)').value).toBe('30');
    expect(field('Detection auto-skip (ms)').value).toBe('2000');
  });

  it('stores every change at once and marks the project changed', () => {
    const rig = renderFrame(<SettingsTab />);
    fireEvent.click(screen.getByRole('switch', { name: 'Mechanical' }));
    expect(rig.project().project.config.capacitive).toBe(true);
    expect(rig.project().state.dirty).toBe(true);
    expect(screen.getByRole('switch', { name: 'Capacitive' })).toBeTruthy();
    fireEvent.change(slider('Buzzer volume'), { target: { value: '35' } });
    fireEvent.change(slider('Touch sensitivity'), { target: { value: '12' } });
    expect(rig.project().project.config).toMatchObject({ buzzer: 35, sensitivity: 12 });
  });

  it.each([
    ['', 0],
    ['2.5', 2.5],
    ['-4', 0],
    ['90', 90],
  ])('a typed %j stores %d', (text, value) => {
    const rig = renderFrame(<SettingsTab />);
    fireEvent.change(field('Keypad timeout (s)'), { target: { value: text } });
    fireEvent.change(field('Detection auto-skip (ms)'), { target: { value: text } });
    expect(rig.project().project.config).toMatchObject({ dutTimeoutS: value, detectAutoSkipMs: value });
    // The text stays as typed until the field is left.
    expect(field('Keypad timeout (s)').value).toBe(text);
    fireEvent.blur(field('Keypad timeout (s)'));
    expect(field('Keypad timeout (s)').value).toBe(String(value));
  });

  it('shows a project loaded from elsewhere', () => {
    const rig = renderFrame(<SettingsTab />);
    const project = rig.project().project;
    act(() => rig.project().loadProject({ ...project, config: { ...project.config, dutTimeoutS: 12.5, capacitive: true } }));
    expect(field('Keypad timeout (s)').value).toBe('12.5');
    expect(screen.getByText('Capacitive')).toBeTruthy();
  });

  it.each<[string, number, string[], number[]]>([
    ['Touch sensitivity', 128, ['ArrowRight', 'ArrowUp', 'PageUp', 'ArrowLeft', 'PageDown', 'PageDown', 'End', 'ArrowRight', 'Home', 'ArrowDown'], [41, 42, 52, 51, 41, 31, 128, 128, 0, 0]],
    ['Buzzer volume', 100, ['ArrowLeft', 'ArrowDown', 'PageDown', 'End', 'ArrowUp', 'PageUp', 'Home'], [39, 38, 28, 100, 100, 100, 0]],
  ])('steps the %s (0 to %d) by the keyboard: one by the arrows, ten by the page keys', (name, max, keys, values) => {
    const rig = renderFrame(<SettingsTab />);
    act(() => rig.project().setConfig({ capacitive: true, sensitivity: 40, buzzer: 40 }));
    const input = slider(name);
    expect([input.min, input.max, input.getAttribute('aria-valuenow')]).toEqual(['0', String(max), '40']);
    const key = name === 'Touch sensitivity' ? 'sensitivity' : 'buzzer';
    const seen: number[] = [];
    for (const press of keys) {
      fireEvent.keyDown(input, { key: press });
      seen.push(rig.project().project.config[key]);
    }
    expect(seen).toEqual(values);
    expect(input.getAttribute('aria-valuenow')).toBe(String(values.at(-1)));
  });

  it.each<[string, (input: HTMLElement) => void, (input: HTMLElement) => void]>([
    ['pointed at', (i) => fireEvent.mouseOver(i.closest('.MuiSlider-thumb')!), (i) => fireEvent.mouseLeave(i.closest('.MuiSlider-thumb')!)],
    ['focused', (i) => fireEvent.focus(i), (i) => fireEvent.blur(i)],
  ])('shows the touch sensitivity above its thumb while %s, the buzzer volume never', (_what, start, end) => {
    const rig = renderFrame(<SettingsTab />);
    act(() => rig.project().setConfig({ capacitive: true, sensitivity: 40, buzzer: 60 }));
    const shown = (name: string) =>
      slider(name).closest('.MuiSlider-root')!.querySelector('.MuiSlider-valueLabelOpen')?.textContent ?? null;
    expect(shown('Touch sensitivity')).toBeNull();
    start(slider('Touch sensitivity'));
    expect(shown('Touch sensitivity')).toBe('40');
    end(slider('Touch sensitivity'));
    expect(shown('Touch sensitivity')).toBeNull();
    start(slider('Buzzer volume'));
    expect(shown('Buzzer volume')).toBeNull();
  });

  it('keeps the touch sensitivity, disabled, while the keys are mechanical', () => {
    const rig = renderFrame(<SettingsTab />);
    expect(slider('Touch sensitivity').disabled).toBe(true);
    expect(slider('Buzzer volume').disabled).toBe(false);
    act(() => rig.project().setConfig({ capacitive: true, sensitivity: 90 }));
    expect(slider('Touch sensitivity').disabled).toBe(false);
    act(() => rig.project().setConfig({ capacitive: false }));
    expect(slider('Touch sensitivity').disabled).toBe(true);
    expect(slider('Touch sensitivity').value).toBe('90');
    expect(rig.project().project.config.sensitivity).toBe(90);
  });
});
