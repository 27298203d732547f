// The bar under the menu: the port selector and what is connected.

import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Stack from '@mui/material/Stack';
import Tooltip from '@mui/material/Tooltip';
import MemoryIcon from '@mui/icons-material/Memory';
import ScienceIcon from '@mui/icons-material/Science';
import { useDeviceStatus } from '../device/DeviceProvider';
import { DEMO_PORT } from '../device/deviceReducer';
import { inShell } from '../device/nativeApi';
import { versionText } from '../device/pinModel';
import type { ConnectionState } from '../device/types';
import { PortSelector, type PortSelectorItem } from './PortSelector';

const DEMO_ITEM: PortSelectorItem[] = [{ value: DEMO_PORT, label: 'Demo device (no hardware)', italic: true }];

function ConnectionChips({ connection, isDemo }: { connection: ConnectionState; isDemo: boolean }) {
  if (connection.state === 'connected') {
    const { info } = connection;
    return (
      <Stack direction="row" spacing={1} data-testid="connection-chips">
        {isDemo && <Chip size="small" color="warning" icon={<ScienceIcon />} label="DEMO" />}
        <Chip size="small" color="success" icon={<MemoryIcon />} label={`VX40B ${versionText(info.firmware)}`} />
        <Chip size="small" variant="outlined" label={info.port} />
        {info.serial_number ? <Chip size="small" variant="outlined" label={info.serial_number} /> : null}
      </Stack>
    );
  }
  return (
    <Stack direction="row" spacing={1} data-testid="connection-chips">
      {connection.state === 'connecting' ? (
        <Chip size="small" variant="outlined" color="info" label="Connecting…" />
      ) : (
        <Chip size="small" variant="outlined" label="Disconnected" />
      )}
    </Stack>
  );
}

export function StatusBar() {
  const { state, actions, isDemo } = useDeviceStatus();
  return (
    <Stack
      direction="row"
      data-tour="status-bar"
      sx={{
        alignItems: 'center',
        gap: 2,
        px: 2,
        py: 1,
        bgcolor: 'background.paper',
        borderBottom: 1,
        borderColor: 'divider',
      }}
    >
      <PortSelector
        ports={state.ports}
        value={state.selectedPort}
        connection={state.connection}
        onChange={actions.selectPort}
        onRefresh={() => void actions.refreshPorts()}
        onConnect={() => void actions.connect()}
        onDisconnect={() => void actions.disconnect()}
        extraItems={DEMO_ITEM}
      />
      {!inShell() && (
        <Tooltip title="Running in a browser: only the demo device is available">
          <Chip size="small" variant="outlined" color="warning" label="Browser" />
        </Tooltip>
      )}
      <Box sx={{ flex: 1 }} />
      <ConnectionChips connection={state.connection} isDemo={isDemo} />
    </Stack>
  );
}
