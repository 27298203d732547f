import { describe, expect, it } from 'vitest';
import type { DeviceEvent } from '../device/types';
import { createDeviceMachine } from './deviceMachineStore';
import { fakeDeviceCalls, fakeDeviceSource } from './testing';

type State = { running: boolean; seen: string[] };
type Event = { type: 'device'; event: DeviceEvent } | { type: 'run' } | { type: 'timer' } | { type: 'ipcError' };

function machineOn(hearsDevice?: (state: State) => boolean) {
  const device = fakeDeviceSource({ backend: fakeDeviceCalls().backend, connected: true });
  const handed: string[] = [];
  const machine = createDeviceMachine<State, Event, { backend: ReturnType<typeof fakeDeviceCalls>['backend']; connected: boolean }>({
    device: device.source,
    machine: (state, event) => {
      if (event.type === 'run') return { state: { ...state, running: true }, effects: [] };
      if (event.type !== 'device') return { state, effects: [] };
      handed.push(event.event.kind);
      return { state: state.running ? { ...state, seen: [...state.seen, event.event.kind] } : state, effects: [] };
    },
    initialState: { running: false, seen: [] },
    config: () => ({ sensitivity: 64, buzzer: 100 }),
    events: { device: (event) => ({ type: 'device', event }), timer: () => ({ type: 'timer' }), ipcError: () => ({ type: 'ipcError' }) },
    running: (state) => state.running,
    ...(hearsDevice ? { hearsDevice } : {}),
  });
  const stop = machine.start();
  return { device, machine, handed, stop };
}

describe('createDeviceMachine', () => {
  it.each([
    ['hands every device event to a machine that hears them all', undefined, ['insert', 'remove', 'insert']],
    ['hands a machine only the events of the states it hears them in', (s: State) => s.running, ['insert']],
  ])('%s', (_what, hears, handed) => {
    const rig = machineOn(hears);
    rig.device.emit({ kind: 'insert' });
    rig.device.emit({ kind: 'remove' });
    rig.machine.send({ type: 'run' });
    rig.device.emit({ kind: 'insert' });
    expect(rig.handed).toEqual(handed);
    expect(rig.machine.store.getState().seen).toEqual(['insert']);
    rig.stop();
    rig.device.emit({ kind: 'remove' });
    expect(rig.handed).toEqual(handed);
  });
});
