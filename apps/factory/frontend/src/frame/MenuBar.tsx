// The menu bar: File and Help, the project's caption and the theme switch.

import { useState } from 'react';
import type { MouseEvent } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Divider from '@mui/material/Divider';
import IconButton from '@mui/material/IconButton';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DarkModeIcon from '@mui/icons-material/DarkMode';
import LightModeIcon from '@mui/icons-material/LightMode';
import { failureText } from '../device/ConnectError';
import { useDeviceStatus } from '../device/DeviceProvider';
import { firmwareFailed } from '../device/deviceStore';
import { useProjectCommandGuard } from '../project/guardProjectCommand';
import { useProject } from '../project/ProjectProvider';
import type { ProjectState } from '../project/types';
import { AboutDialog } from './AboutDialog';
import { OpenedOnce } from './startup';
import { FIRMWARE_UPDATE_RUNNING, firmwareUpdating, useCloseRequests } from './closeRequest';
import { MAKER_SITE } from './appInfo';
import { closeAppWindow, openExternal } from './openExternal';
import { useSeriesActive, useSessionActions, useSessionValue } from '../series/SessionProvider';
import { untilLogWritten } from '../series/untilLogWritten';
import type { SessionState } from '../series/sessionMachine';
import { useTheme } from './ThemeProvider';

export interface MenuBarProps {
  onDemoMode: () => void;
  /** Items whose screens are not part of the page yet stay out of the menu. */
  onWelcome?: () => void;
  onCheckUpdates?: () => void;
}

/** "• " while changed, the trimmed name or "Untitled project", then " — {path}" when it has a file. */
export function projectCaption(state: Pick<ProjectState, 'project' | 'dirty' | 'filePath'>): string {
  const name = state.project.meta.name.trim();
  return `${state.dirty ? '• ' : ''}${name === '' ? 'Untitled project' : name}${state.filePath === null ? '' : ` — ${state.filePath}`}`;
}

type MenuName = 'file' | 'help';

const ITEM_SX = { fontSize: '0.875rem' } as const;

const noResults = (session: SessionState) => session.results.length === 0;

export function MenuBar({ onDemoMode, onWelcome, onCheckUpdates }: MenuBarProps) {
  const { mode, toggleTheme } = useTheme();
  const { actions: device, state: deviceState, connected } = useDeviceStatus();
  const project = useProject();
  const series = useSessionActions();
  const seriesRunning = useSeriesActive();
  const nothingToExport = useSessionValue(noResults);
  const [open, setOpen] = useState<{ name: MenuName; anchor: HTMLElement } | null>(null);
  const [aboutOpen, setAboutOpen] = useState(false);
  const { guard, dialog, asking } = useProjectCommandGuard({
    seriesRunning,
    dirty: project.state.dirty,
    save: project.save,
    notify: device.notify,
  });

  const openMenu = (name: MenuName) => (event: MouseEvent<HTMLElement>) => setOpen({ name, anchor: event.currentTarget });
  const close = () => setOpen(null);
  // The menu closes first, then the action runs.
  const choose = (action: () => unknown) => () => {
    close();
    void action();
  };

  const quit = async () => {
    await untilLogWritten(series.logWritten);
    try {
      await closeAppWindow();
    } catch (error) {
      device.notify(`Could not close the window: ${failureText(error)}`, 'error');
    }
  };
  // File ▸ Quit and a close request of the window's frame take the same way.
  const guardedQuit = () => {
    if (firmwareUpdating(deviceState.fwProgress)) {
      device.notify(FIRMWARE_UPDATE_RUNNING, 'warning');
      return;
    }
    guard(quit);
  };
  useCloseRequests(guardedQuit);
  const openHelp = () =>
    openExternal(MAKER_SITE).catch((error: unknown) =>
      device.notify(`Could not open the web site: ${failureText(error)}`, 'error'),
    );

  return (
    <Box
      component="nav"
      sx={{
        display: 'flex',
        alignItems: 'center',
        gap: 0.5,
        height: 32,
        minHeight: 32,
        px: 1,
        borderBottom: 1,
        borderColor: 'divider',
        bgcolor: 'background.paper',
      }}
    >
      <Button size="small" color="inherit" data-tour="file-menu" onClick={openMenu('file')} aria-haspopup="menu">
        File
      </Button>
      <Button size="small" color="inherit" onClick={openMenu('help')} aria-haspopup="menu">
        Help
      </Button>
      {/* Like the dialogs, a menu costs nothing at start until it is first opened. */}
      <OpenedOnce open={open?.name === 'file'}>
        <Menu anchorEl={open?.anchor ?? null} open={open?.name === 'file'} onClose={close}>
          <MenuItem sx={ITEM_SX} onClick={choose(() => guard(project.newProject))}>
            New project
          </MenuItem>
          <MenuItem sx={ITEM_SX} onClick={choose(() => guard(project.open))}>
            Open project…
          </MenuItem>
          <MenuItem sx={ITEM_SX} onClick={choose(project.save)}>
            Save project
          </MenuItem>
          <MenuItem sx={ITEM_SX} onClick={choose(project.saveAs)}>
            Save project as…
          </MenuItem>
          <Divider component="li" />
          <MenuItem sx={ITEM_SX} disabled={nothingToExport} onClick={choose(series.exportCsv)}>
            Export results as CSV…
          </MenuItem>
          <Divider component="li" />
          <MenuItem sx={ITEM_SX} onClick={choose(guardedQuit)}>
            Quit
          </MenuItem>
        </Menu>
      </OpenedOnce>
      <OpenedOnce open={open?.name === 'help'}>
        <Menu anchorEl={open?.anchor ?? null} open={open?.name === 'help'} onClose={close}>
          {onWelcome && (
            <MenuItem sx={ITEM_SX} onClick={choose(onWelcome)}>
              Welcome tour…
            </MenuItem>
          )}
          <MenuItem sx={ITEM_SX} onClick={choose(onDemoMode)}>
            Demo mode (no hardware)
          </MenuItem>
          <MenuItem sx={ITEM_SX} onClick={choose(openHelp)}>
            Online help
          </MenuItem>
          {onCheckUpdates && (
            <MenuItem sx={ITEM_SX} onClick={choose(onCheckUpdates)}>
              Check for updates…
            </MenuItem>
          )}
          {/* A tester left in its bootloader by a failed flash is not connected, yet can be retried. */}
          <MenuItem sx={ITEM_SX} disabled={!connected && !firmwareFailed(deviceState)} onClick={choose(device.openFirmwareUpdate)}>
            Update device firmware…
          </MenuItem>
          <Divider component="li" />
          <MenuItem sx={ITEM_SX} onClick={choose(() => setAboutOpen(true))}>
            About
          </MenuItem>
        </Menu>
      </OpenedOnce>
      <Box sx={{ flex: 1 }} />
      <Typography
        variant="body2"
        color="text.secondary"
        noWrap
        data-testid="project-caption"
        sx={{ maxWidth: 480, mr: 0.5 }}
      >
        {projectCaption(project.state)}
      </Typography>
      <Tooltip title={mode === 'dark' ? 'Switch to light mode' : 'Switch to dark mode'}>
        <IconButton size="small" onClick={toggleTheme} data-testid="theme-switch">
          {mode === 'dark' ? <LightModeIcon fontSize="small" /> : <DarkModeIcon fontSize="small" />}
        </IconButton>
      </Tooltip>
      <OpenedOnce open={asking}>{dialog}</OpenedOnce>
      <OpenedOnce open={aboutOpen}>
        <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} />
      </OpenedOnce>
    </Box>
  );
}
