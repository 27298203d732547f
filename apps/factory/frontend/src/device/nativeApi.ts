// One call per native command, with the argument keys the native side reads,
// and the subscriptions to the native events the page listens to. "raw-frame"
// is deliberately not among them: nothing on the page shows frames.

import { invoke, listen, inShell as shellPresent } from '../shell/shell';
import { toConnectError } from './ConnectError';
import { serializeDeviceCalls } from './callQueue';
import type { DeviceBackend, Handler, Unsubscribe } from './DeviceBackend';
import type {
  Base64File,
  ConnectionInfo,
  ConnectionState,
  DeviceErrorRecord,
  DeviceEvent,
  FirmwareInfo,
  FirmwareVersion,
  FwUpdateProgress,
  PortInfo,
} from './types';

/** Whether the page runs inside the application window (false in a plain browser). */
export const inShell = (): boolean => shellPresent();

const done = async (name: string, args?: Record<string, unknown>): Promise<void> => {
  await invoke<null>(name, args);
};

const subscribe =
  <T>(event: string) =>
  (handler: Handler<T>): Promise<Unsubscribe> =>
    listen<T>(event, (e) => handler(e.payload));

export const nativeApi = {
  listPorts: (): Promise<PortInfo[]> => invoke<PortInfo[]>('list_ports'),
  connect: async (port?: string): Promise<ConnectionInfo> => {
    try {
      return await invoke<ConnectionInfo>('connect', { port: port ?? null });
    } catch (error) {
      throw toConnectError(error);
    }
  },
  installUdevRule: (): Promise<void> => done('install_udev_rule'),
  disconnect: (): Promise<void> => done('disconnect'),
  getConnection: (): Promise<ConnectionInfo | null> => invoke<ConnectionInfo | null>('get_connection'),
  ping: (): Promise<FirmwareVersion> => invoke<FirmwareVersion>('ping'),
  setConfig: (sensitivity: number, buzzer: number): Promise<void> => done('set_config', { sensitivity, buzzer }),
  detectInsert: (): Promise<void> => done('detect_insert'),
  detectRemove: (): Promise<void> => done('detect_remove'),
  mesStatic: (): Promise<void> => done('mes_static'),
  mesButtonMech: (): Promise<void> => done('mes_button_mech'),
  mesButtonCap: (pins: number[]): Promise<void> => done('mes_button_cap', { pins }),
  buzErr: (): Promise<void> => done('buz_err'),
  buzOk: (): Promise<void> => done('buz_ok'),
  idle: (): Promise<void> => done('idle'),
  saveTextFile: (path: string, contents: string): Promise<void> => done('save_text_file', { path, contents }),
  readTextFile: (path: string): Promise<string> => invoke<string>('read_text_file', { path }),
  appendTextFile: (path: string, contents: string): Promise<void> => done('append_text_file', { path, contents }),
  readFileBase64: (path: string): Promise<Base64File> => invoke<Base64File>('read_file_base64', { path }),
  firmwareInfo: (): Promise<FirmwareInfo> => invoke<FirmwareInfo>('firmware_info'),
  updateFirmware: (): Promise<FirmwareVersion> => invoke<FirmwareVersion>('update_firmware'),
  onDeviceEvent: subscribe<DeviceEvent>('device-event'),
  onConnectionState: subscribe<ConnectionState>('connection-state'),
  onDeviceError: subscribe<DeviceErrorRecord>('device-error'),
  onFwUpdate: subscribe<FwUpdateProgress>('fw-update'),
};

export type NativeApi = typeof nativeApi;

/** The native side as a DeviceBackend, its tester requests queued. */
export function createNativeBackend(api: NativeApi = nativeApi): DeviceBackend {
  return serializeDeviceCalls({
    listPorts: () => api.listPorts(),
    connect: (port) => api.connect(port),
    disconnect: () => api.disconnect(),
    getConnection: () => api.getConnection(),
    ping: () => api.ping(),
    setConfig: (sensitivity, buzzer) => api.setConfig(sensitivity, buzzer),
    detectInsert: () => api.detectInsert(),
    detectRemove: () => api.detectRemove(),
    mesStatic: () => api.mesStatic(),
    mesButtonMech: () => api.mesButtonMech(),
    mesButtonCap: (pins) => api.mesButtonCap(pins),
    buzErr: () => api.buzErr(),
    buzOk: () => api.buzOk(),
    idle: () => api.idle(),
    firmwareInfo: () => api.firmwareInfo(),
    updateFirmware: () => api.updateFirmware(),
    onDeviceEvent: (handler) => api.onDeviceEvent(handler),
    onConnectionState: (handler) => api.onConnectionState(handler),
    onDeviceError: (handler) => api.onDeviceError(handler),
    onFwUpdate: (handler) => api.onFwUpdate(handler),
  });
}

/** The page's one native backend: every caller shares its queue. */
export const nativeBackend: DeviceBackend = createNativeBackend();
