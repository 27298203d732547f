// The one window layout every screen lives in: menu bar, status bar, the four
// tabs and, while the demo device is connected, its panel at the right; the
// welcome dialog, the tour, the sample-project offer, the update and access
// dialogs and the notification on top.

import { memo, useEffect, useMemo, useRef, useState } from 'react';
import type { ComponentType } from 'react';
import Box from '@mui/material/Box';
import Tab from '@mui/material/Tab';
import Tabs from '@mui/material/Tabs';
import { DemoPanel } from '../demo/DemoPanel';
import { sampleProject } from '../demo/sampleProject';
import { DiscoveryTab } from '../discovery/DiscoveryTab';
import { useDeviceStatus } from '../device/DeviceProvider';
import { SERIES_RUNNING_WARNING, useProjectCommandGuard } from '../project/guardProjectCommand';
import { useProject } from '../project/ProjectProvider';
import { ProjectTab } from '../projectScreen/ProjectTab';
import { useSeriesActive, useSessionActions } from '../series/SessionProvider';
import { untilLogWritten } from '../series/untilLogWritten';
import { inShell } from '../shell/shell';
import { TestTab } from '../testScreen/TestTab';
import { onboardingDone, type OnboardingStorage, pageStorage } from '../tour/onboarding';
import { TourOverlay } from '../tour/TourOverlay';
import { useTourPlace } from '../tour/TourProvider';
import type { TourTab } from '../tour/tourSteps';
import { WelcomeDialog } from '../tour/WelcomeDialog';
import { AppUpdateDialog } from '../updates/AppUpdateDialog';
import { FirmwareDialog } from '../updates/FirmwareDialog';
import { SerialAccessDialog } from '../updates/SerialAccessDialog';
import { useAppUpdater } from '../updates/useAppUpdater';
import { PRODUCT_NAME } from './appInfo';
import { MenuBar } from './MenuBar';
import { Notification } from './Notification';
import { SampleProjectOffer, projectIsEmpty } from './SampleProjectOffer';
import { SettingsTab } from './SettingsTab';
import { OpenedOnce, useAfterFirstPaint } from './startup';
import { StatusBar } from './StatusBar';

export type TabId = 'project' | 'discovery' | 'test' | 'settings';

// Memoised: the layout draws again with every change of the device store
// (each batch of key reports), the bodies only when what they read changes.
const TABS: ReadonlyArray<{ id: TabId; label: string; Body: ComponentType }> = [
  { id: 'project', label: 'Project', Body: memo(ProjectTab) },
  { id: 'discovery', label: 'Discovery', Body: memo(DiscoveryTab) },
  { id: 'test', label: 'Test', Body: memo(TestTab) },
  { id: 'settings', label: 'Settings', Body: memo(SettingsTab) },
];

/** Switches to the tab a tour step names, only when the named tab changes. */
function useFollowTour(setTab: (tab: TabId) => void): void {
  const { active, step } = useTourPlace();
  const named = useRef<TourTab | null>(null);
  const wanted = active ? (step?.tab ?? null) : null;
  useEffect(() => {
    if (!active) {
      named.current = null;
      return;
    }
    // Steps without a tab leave the tab alone.
    if (wanted === null || wanted === named.current) return;
    named.current = wanted;
    setTab(wanted);
  }, [active, wanted, setTab]);
}

export interface MainLayoutProps {
  /** Where the onboarding memory lives; the page's local storage unless a test gives its own. */
  storage?: OnboardingStorage | null;
}

export function MainLayout({ storage }: MainLayoutProps = {}) {
  const [tab, setTab] = useState<TabId>('project');
  const { state, actions, isDemo, connected } = useDeviceStatus();
  const { project, state: projectState, loadProject, save } = useProject();
  const seriesActive = useSeriesActive();
  const series = useSessionActions();
  // Decided once, at the start of the window.
  const [welcomeOpen, setWelcomeOpen] = useState(() => !onboardingDone(storage === undefined ? pageStorage() : storage));
  const [offerPending, setOfferPending] = useState(false);
  const offered = useRef(false);
  useFollowTour(setTab);
  // Only the desktop application checks for a new version of itself at start.
  const [autoCheck] = useState(inShell);
  const updater = useAppUpdater({ autoCheck, notify: actions.notify, beforeRestart: () => untilLogWritten(series.logWritten) });
  // The restart into the new version ends the page as Quit does, and asks
  // what Quit asks first.
  const installGuard = useProjectCommandGuard({ seriesRunning: seriesActive, dirty: projectState.dirty, save, notify: actions.notify });
  const { guard: guardInstall } = installGuard;
  const guardedUpdater = useMemo(
    () => ({ ...updater, install: async () => guardInstall(updater.install) }),
    [updater, guardInstall],
  );
  const serialAccess = state.serialAccess;
  // The current tab comes first; the others follow once it is on the screen,
  // and every body stays mounted from then on.
  const painted = useAfterFirstPaint();
  const shown = useRef(new Set<TabId>());
  shown.current.add(tab);

  const empty = projectIsEmpty(project, projectState.dirty);
  useEffect(() => {
    if (offered.current || !isDemo || !connected || !empty) return;
    offered.current = true;
    setOfferPending(true);
  }, [isDemo, connected, empty]);

  const loadSample = () => {
    // The sample would replace the project and its reference in the middle of the series.
    if (seriesActive) {
      actions.notify(SERIES_RUNNING_WARNING, 'warning');
      return;
    }
    loadProject(sampleProject(), null);
    setOfferPending(false);
    setTab('test');
  };

  return (
    <Box sx={{ height: '100%', display: 'flex', flexDirection: 'column', bgcolor: 'background.default', color: 'text.primary' }}>
      <MenuBar
        onDemoMode={() => void actions.connectDemo()}
        onWelcome={() => setWelcomeOpen(true)}
        onCheckUpdates={updater.checkNow}
      />
      <AppUpdateDialog updater={guardedUpdater} productName={PRODUCT_NAME} />
      {installGuard.dialog}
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
          {/* Once mounted a body stays, so screen state and subscriptions survive a tab change. */}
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
                {(painted || shown.current.has(id)) && <Body />}
              </Box>
            ))}
          </Box>
        </Box>
        <DemoPanel />
      </Box>
      <OpenedOnce open={welcomeOpen}>
        <WelcomeDialog
          open={welcomeOpen}
          onClose={() => setWelcomeOpen(false)}
          onTourStarting={() => {
            offered.current = true;
            setOfferPending(false);
          }}
          {...(storage === undefined ? {} : { storage })}
        />
      </OpenedOnce>
      <TourOverlay />
      <OpenedOnce open={offerPending && !welcomeOpen}>
        <SampleProjectOffer open={offerPending && !welcomeOpen} onStartEmpty={() => setOfferPending(false)} onLoadSample={loadSample} />
      </OpenedOnce>
      <OpenedOnce open={serialAccess !== null}>
        <SerialAccessDialog
          open={serialAccess !== null}
          path={serialAccess?.path ?? null}
          canFix={serialAccess?.canFix ?? false}
          busy={serialAccess?.busy ?? false}
          error={serialAccess?.error ?? null}
          onFix={() => void actions.fixSerialAccess()}
          onClose={actions.dismissSerialAccess}
        />
      </OpenedOnce>
      <OpenedOnce open={state.fwDialogOpen}>
        <FirmwareDialog />
      </OpenedOnce>
      <Notification />
    </Box>
  );
}
