// The one window layout every screen lives in: menu bar, status bar, the four
// tabs and, while the demo device is connected, its panel at the right.

import { useState } from 'react';
import type { ComponentType } from 'react';
import Box from '@mui/material/Box';
import Tab from '@mui/material/Tab';
import Tabs from '@mui/material/Tabs';
import { DemoPanel } from '../demo/DemoPanel';
import { useDevice } from '../device/DeviceProvider';
import { ProjectTab } from '../projectScreen/ProjectTab';
import { TestTab } from '../testScreen/TestTab';
import { MenuBar } from './MenuBar';
import { Notification } from './Notification';
import { SettingsTab } from './SettingsTab';
import { StatusBar } from './StatusBar';

export type TabId = 'project' | 'discovery' | 'test' | 'settings';

// The screens of these tabs are not part of the page yet.
function EmptyTab() {
  return null;
}

const TABS: ReadonlyArray<{ id: TabId; label: string; Body: ComponentType }> = [
  { id: 'project', label: 'Project', Body: ProjectTab },
  { id: 'discovery', label: 'Discovery', Body: EmptyTab },
  { id: 'test', label: 'Test', Body: TestTab },
  { id: 'settings', label: 'Settings', Body: SettingsTab },
];

export function MainLayout() {
  const [tab, setTab] = useState<TabId>('project');
  const { actions } = useDevice();

  return (
    <Box sx={{ height: '100%', display: 'flex', flexDirection: 'column', bgcolor: 'background.default', color: 'text.primary' }}>
      <MenuBar onDemoMode={() => void actions.connectDemo()} />
      <StatusBar />
      <Box sx={{ flex: 1, minHeight: 0, display: 'flex' }}>
        <Box sx={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column' }}>
          <Tabs
            value={tab}
            onChange={(_event, value: TabId) => setTab(value)}
            sx={{ px: 1, borderBottom: 1, borderColor: 'divider', bgcolor: 'background.paper', flexShrink: 0 }}
          >
            {TABS.map(({ id, label }) => (
              <Tab key={id} value={id} label={label} id={`tab-${id}`} aria-controls={`tabpanel-${id}`} />
            ))}
          </Tabs>
          {/* Every body stays mounted, so screen state and subscriptions survive a tab change. */}
          <Box sx={{ flex: 1, minHeight: 0, position: 'relative' }}>
            {TABS.map(({ id, Body }) => (
              <Box
                key={id}
                role="tabpanel"
                id={`tabpanel-${id}`}
                aria-labelledby={`tab-${id}`}
                hidden={tab !== id}
                sx={{ position: 'absolute', inset: 0, display: tab === id ? 'flex' : 'none' }}
              >
                <Body />
              </Box>
            ))}
          </Box>
        </Box>
        <DemoPanel />
      </Box>
      <Notification />
    </Box>
  );
}
