// The port drop-down with its refresh and connect buttons.

import Button from '@mui/material/Button';
import FormControl from '@mui/material/FormControl';
import IconButton from '@mui/material/IconButton';
import InputLabel from '@mui/material/InputLabel';
import MenuItem from '@mui/material/MenuItem';
import Select from '@mui/material/Select';
import Stack from '@mui/material/Stack';
import Tooltip from '@mui/material/Tooltip';
import RefreshIcon from '@mui/icons-material/Refresh';
import UsbIcon from '@mui/icons-material/Usb';
import UsbOffIcon from '@mui/icons-material/UsbOff';
import { AUTO_PORT } from '../device/deviceReducer';
import type { ConnectionState, PortInfo } from '../device/types';

/**
 * A port as the operator reads it: "COM7 · VX40B · 0001A2", "COM3". A tester
 * port without USB data is the tester simulator that test builds list; its
 * product text says so: "/dev/pts/3 · VX40B simulator".
 */
export function portLabel(port: PortInfo): string {
  const parts = [port.path];
  const product = port.is_vx40b ? (port.vid === null && port.product) || 'VX40B' : port.product;
  if (product) parts.push(product);
  if (port.serial_number) parts.push(port.serial_number);
  return parts.join(' · ');
}

export interface PortSelectorItem {
  value: string;
  label: string;
  italic?: boolean;
}

export interface PortSelectorProps {
  ports: PortInfo[];
  value: string;
  connection: ConnectionState;
  onChange: (value: string) => void;
  onRefresh: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
  /** Entries placed after the ports. */
  extraItems?: PortSelectorItem[];
}

export function PortSelector({
  ports,
  value,
  connection,
  onChange,
  onRefresh,
  onConnect,
  onDisconnect,
  extraItems = [],
}: PortSelectorProps) {
  const connected = connection.state === 'connected';
  const connecting = connection.state === 'connecting';
  const locked = connected || connecting;
  // A selection the list no longer holds (a port unplugged) still shows as itself.
  const known = value === AUTO_PORT || ports.some((p) => p.path === value) || extraItems.some((i) => i.value === value);
  return (
    <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
      <FormControl size="small" sx={{ minWidth: 260 }} disabled={locked}>
        <InputLabel id="port-selector-label">Port</InputLabel>
        <Select
          labelId="port-selector-label"
          label="Port"
          value={value}
          onChange={(event) => onChange(String(event.target.value))}
          data-testid="port-select"
        >
          <MenuItem value={AUTO_PORT}>Auto-detect VX40B</MenuItem>
          {ports.map((port) => (
            <MenuItem key={port.path} value={port.path} sx={{ fontWeight: port.is_vx40b ? 600 : 400 }}>
              {portLabel(port)}
            </MenuItem>
          ))}
          {extraItems.map((item) => (
            <MenuItem key={item.value} value={item.value} sx={item.italic ? { fontStyle: 'italic' } : undefined}>
              {item.label}
            </MenuItem>
          ))}
          {!known && <MenuItem value={value}>{value}</MenuItem>}
        </Select>
      </FormControl>
      <Tooltip title="Refresh port list">
        <span>
          <IconButton size="small" onClick={onRefresh} disabled={locked} aria-label="Refresh port list">
            <RefreshIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      {connected ? (
        <Button variant="outlined" color="warning" size="small" startIcon={<UsbOffIcon />} onClick={onDisconnect}>
          Disconnect
        </Button>
      ) : (
        <Button variant="contained" size="small" startIcon={<UsbIcon />} onClick={onConnect} disabled={connecting}>
          {connecting ? 'Connecting…' : 'Connect'}
        </Button>
      )}
    </Stack>
  );
}
