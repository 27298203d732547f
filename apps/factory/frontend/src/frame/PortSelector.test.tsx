// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { portInfo } from '../device/testing';
import type { ConnectionState, PortInfo } from '../device/types';
import { PortSelector, portLabel, type PortSelectorProps } from './PortSelector';

afterEach(cleanup);

describe('portLabel', () => {
  it.each<[string, PortInfo, string]>([
    [
      'a tester port with its serial number',
      portInfo('COM7', { vid: 8137, pid: 33443, is_vx40b: true, product: 'LPC55 VCOM', serial_number: '0001A2' }),
      'COM7 · VX40B · 0001A2',
    ],
    ['a tester port without product text', portInfo('/dev/ttyACM0', { vid: 8137, pid: 33443, is_vx40b: true }), '/dev/ttyACM0 · VX40B'],
    ['the tester simulator', portInfo('/dev/pts/3', { is_vx40b: true, product: 'VX40B simulator' }), '/dev/pts/3 · VX40B simulator'],
    ['a tester port with neither USB data nor product text', portInfo('/dev/pts/4', { is_vx40b: true }), '/dev/pts/4 · VX40B'],
    ['a plain port with product text', portInfo('/dev/ttyUSB0', { product: 'FT232R USB UART', serial_number: 'A50285BI' }), '/dev/ttyUSB0 · FT232R USB UART · A50285BI'],
    ['a port with nothing but its path', portInfo('COM3'), 'COM3'],
    ['a port with empty texts', portInfo('COM4', { product: '', serial_number: '' }), 'COM4'],
  ])('lists %s', (_what, p, label) => {
    expect(portLabel(p)).toBe(label);
  });
});

const PORTS = [portInfo('/dev/ttyACM0', { is_vx40b: true, serial_number: '0001A2' }), portInfo('/dev/ttyS0')];

function renderSelector(connection: ConnectionState, more: Partial<PortSelectorProps> = {}) {
  const props: PortSelectorProps = {
    ports: PORTS,
    value: '__auto__',
    connection,
    onChange: vi.fn(),
    onRefresh: vi.fn(),
    onConnect: vi.fn(),
    onDisconnect: vi.fn(),
    extraItems: [{ value: '__demo__', label: 'Demo device (no hardware)', italic: true }],
    ...more,
  };
  render(<PortSelector {...props} />);
  return props;
}

describe('PortSelector', () => {
  it('lists auto-detection, the ports in order, then the extra entries, and hands on the choice', () => {
    const props = renderSelector({ state: 'disconnected' });
    fireEvent.mouseDown(screen.getByRole('combobox'));
    const options = within(screen.getByRole('listbox')).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual([
      'Auto-detect VX40B',
      '/dev/ttyACM0 · VX40B · 0001A2',
      '/dev/ttyS0',
      'Demo device (no hardware)',
    ]);
    expect(options.map((o) => getComputedStyle(o).fontWeight)).toEqual(['400', '600', '400', '400']);
    expect(getComputedStyle(options[3]!).fontStyle).toBe('italic');
    fireEvent.click(options[1]!);
    expect(props.onChange).toHaveBeenCalledWith('/dev/ttyACM0');
  });

  it.each<[string, string, ConnectionState, boolean, boolean]>([
    ['disconnected', 'Connect', { state: 'disconnected' }, false, false],
    ['connecting', 'Connecting…', { state: 'connecting', port: '/dev/ttyACM0' }, true, true],
    [
      'connected',
      'Disconnect',
      { state: 'connected', info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null } },
      false,
      true,
    ],
  ])('while %s offers "%s"', (_what, button, connection, buttonDisabled, listDisabled) => {
    const props = renderSelector(connection);
    const action = screen.getByRole('button', { name: button });
    expect((action as HTMLButtonElement).disabled).toBe(buttonDisabled);
    expect(screen.getByRole('combobox').getAttribute('aria-disabled') === 'true').toBe(listDisabled);
    expect((screen.getByRole('button', { name: 'Refresh port list' }) as HTMLButtonElement).disabled).toBe(listDisabled);
    fireEvent.click(action);
    if (button === 'Connect') expect(props.onConnect).toHaveBeenCalledOnce();
    if (button === 'Disconnect') expect(props.onDisconnect).toHaveBeenCalledOnce();
  });

  it('refreshes the list', () => {
    const props = renderSelector({ state: 'disconnected' });
    fireEvent.click(screen.getByRole('button', { name: 'Refresh port list' }));
    expect(props.onRefresh).toHaveBeenCalledOnce();
  });

  it('still shows a selected port that has left the list', () => {
    renderSelector({ state: 'disconnected' }, { value: '/dev/ttyACM3' });
    expect(screen.getByRole('combobox').textContent).toBe('/dev/ttyACM3');
  });
});
