// The static reference scan: the active backend is sent idle, then
// mes_static; the first static measurement within 4 s becomes the project's
// reference.

import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../device/ConnectError';
import { useDeviceStatus, useDeviceEvents } from '../device/DeviceProvider';
import type { PinPair } from '../device/types';

export const STATIC_SCAN_TIMEOUT_MS = 4000;
export const NO_STATIC_MEASUREMENT = 'No static measurement received from the device';

export interface StaticScan {
  scanning: boolean;
  start(): void;
}

export function useStaticScan(setStatic: (pairs: PinPair[]) => number): StaticScan {
  const { backend, actions } = useDeviceStatus();
  const [scanning, setScanning] = useState(false);
  // The running scan's timer; null while none runs. One scan at a time: the button is disabled meanwhile.
  const running = useRef<{ timer: ReturnType<typeof setTimeout> } | null>(null);
  const latest = useRef({ backend, notify: actions.notify, setStatic });
  latest.current = { backend, notify: actions.notify, setStatic };

  const end = useCallback((scan: { timer: ReturnType<typeof setTimeout> }): boolean => {
    if (running.current !== scan) return false;
    clearTimeout(scan.timer);
    running.current = null;
    setScanning(false);
    return true;
  }, []);

  useDeviceEvents((event) => {
    const scan = running.current;
    if (scan === null || event.kind !== 'static_measure') return;
    end(scan);
    const pairs = event.payload.pairs;
    const stored = latest.current.setStatic(pairs);
    if (stored === pairs.length) {
      latest.current.notify(`Static reference updated: ${pairs.length} pair(s)`, 'success');
    } else {
      latest.current.notify(
        `Static reference updated: ${stored} pair(s); ${pairs.length - stored} with a pin outside 1–25 left out`,
        'warning',
      );
    }
  }, scanning);

  const start = useCallback(() => {
    if (running.current !== null) return;
    const scan = {
      timer: setTimeout(() => {
        if (end(scan)) latest.current.notify(NO_STATIC_MEASUREMENT, 'error');
      }, STATIC_SCAN_TIMEOUT_MS),
    };
    running.current = scan;
    setScanning(true);
    const device = latest.current.backend;
    device
      .idle()
      .then(() => device.mesStatic())
      .catch((error: unknown) => {
        end(scan);
        // Also when the scan has already ended: the operator should know the tester refused.
        latest.current.notify(`Static scan: ${failureText(error)}`, 'error');
      });
  }, [end]);

  useEffect(
    () => () => {
      if (running.current !== null) clearTimeout(running.current.timer);
      running.current = null;
    },
    [],
  );

  return { scanning, start };
}
