// Benchmarks of a long series, each reported as a ratio against a baseline
// measured in the same run:
// - a verdict (the last key report reaching the page until its buzzer call
//   has been made) with 10,000 results in the series, against 10 results;
// - resultsCsv of 10,000 results against JSON.stringify of the same results.
// Also shown: the heap that one more keypad keeps, next to its result's JSON.

import type { DutResult } from '../src/checks/keypadChecks';
import type { DeviceEvent, PinPair } from '../src/device/types';
import type { DeviceCalls } from '../src/machine/runEffect';
import { createProject } from '../src/project/model';
import type { Marker, Project } from '../src/project/types';
import { resultsCsv } from '../src/results/resultsCsv';
import { ResultList } from '../src/series/resultList';
import { INITIAL_SESSION_STATE, type SessionState } from '../src/series/sessionMachine';
import { createSessionStore } from '../src/series/sessionStore';

const pair = (pin_a: number, state_a: string, pin_b: number, state_b: string): PinPair => ({
  pin_a,
  state_a,
  pin_b,
  state_b,
  vdrop_ab: 1.9,
  vdrop_ba: 0,
});

// A 4 x 3 keypad with two LEDs and a fixed short, as on a production line.
const ROWS = [2, 3, 4, 5];
const COLUMNS = [6, 7, 8];
const STATIC = [pair(0, 'LED_A', 1, 'LED_C'), pair(22, 'LED_A', 23, 'LED_C'), pair(20, 'SHORT', 21, 'SHORT')];
const KEYS: Marker[] = Array.from({ length: 12 }, (_, i) => ({
  id: `key-${i}`,
  kind: 'button',
  name: `B${i + 1}`,
  x: (i % 3) / 3,
  y: Math.floor(i / 3) / 4,
  contact: { kind: 'mech', pin_a: COLUMNS[i % 3] as number, pin_b: ROWS[Math.floor(i / 3)] as number },
}));
const LEDS: Marker[] = [
  { id: 'led-pwr', kind: 'led', name: 'PWR', x: 0.9, y: 0.1, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
  { id: 'led-run', kind: 'led', name: 'RUN', x: 0.9, y: 0.2, contact: { kind: 'led', pin_a: 22, pin_b: 23 } },
];

function keypadProject(): Project {
  const base = createProject(new Date(Date.UTC(2026, 11, 14, 8)));
  return {
    ...base,
    meta: { ...base.meta, name: 'Panel 7', client: 'ACME', operator: 'op1', lot: 'L42' },
    markers: [...KEYS, ...LEDS],
    reference: { static: STATIC },
  };
}

const keyPress = (marker: Marker): DeviceEvent => {
  const c = marker.contact as { pin_a: number; pin_b: number };
  return { kind: 'button_mech', payload: { pairs: [pair(c.pin_a, 'BUT1', c.pin_b, 'BUT1')] } };
};

function sampleResult(index: number): DutResult {
  const startedAt = new Date(Date.UTC(2026, 11, 14, 8) + index * 9000).toISOString();
  const pass = index % 7 !== 0;
  const buttons = Object.fromEntries(KEYS.map((k, i) => [k.id, pass || i !== 4 ? 'ok' : 'missing'] as const));
  return {
    index,
    serial: `SN-${String(index).padStart(6, '0')}`,
    startedAt,
    endedAt: startedAt,
    durationMs: 8000 + (index % 500),
    verdict: pass ? 'PASS' : 'FAIL',
    failures: pass ? [] : [{ kind: 'button', name: 'B5', detail: 'not pressed' }],
    buttons,
    failedLeds: [],
    staticOk: true,
  };
}

function seriesAt(results: DutResult[]): SessionState {
  const passCount = results.filter((r) => r.verdict === 'PASS').length;
  return {
    ...INITIAL_SESSION_STATE,
    active: true,
    phase: { name: 'waiting_insert' },
    startedAt: new Date(Date.UTC(2026, 11, 14, 8)).toISOString(),
    csvPath: '/bench/live.csv',
    dutIndex: results.length + 1,
    results: ResultList.of(results),
    passCount,
    failCount: results.length - passCount,
  };
}

const resolved = Promise.resolve();
const backend: DeviceCalls & { buzzes: number } = {
  buzzes: 0,
  idle: () => resolved,
  setConfig: () => resolved,
  detectInsert: () => resolved,
  detectRemove: () => resolved,
  mesStatic: () => resolved,
  mesButtonMech: () => resolved,
  mesButtonCap: () => resolved,
  buzOk() {
    this.buzzes += 1;
    return resolved;
  },
  buzErr() {
    this.buzzes += 1;
    return resolved;
  },
};

/** A series store on a stand-in device; `emit` hands it one device event. */
function series(initial: SessionState) {
  const project = keypadProject();
  let handler: (event: DeviceEvent) => void = () => {};
  const store = createSessionStore({
    device: {
      getSnapshot: () => ({ backend, connected: true, isDemo: false }),
      subscribeState: () => () => {},
      subscribe: (h) => {
        handler = h;
        return () => {};
      },
      notify: () => {},
    },
    project: { getState: () => ({ project, filePath: null, dirty: false, loadId: 0 }) },
    inShell: () => true,
    saveFileDialog: async () => null,
    appendTextFile: () => resolved,
    saveTextFile: () => resolved,
    initialState: initial,
  });
  // The screens' subscription reads the state on every change.
  store.subscribe(() => void store.getState().results.last());
  const stop = store.start();
  return { store, stop, emit: (event: DeviceEvent) => handler(event) };
}

const flush = () => new Promise<void>((done) => setImmediate(done));
const STATIC_EVENT: DeviceEvent = { kind: 'static_measure', payload: { pairs: STATIC } };
const LAST_KEY = KEYS[KEYS.length - 1] as Marker;

/** Runs `count` keypads; with `times`, records the time of each verdict in nanoseconds. */
async function verdicts(s: ReturnType<typeof series>, count: number, times: number[] | null): Promise<void> {
  for (let n = 0; n < count; n += 1) {
    s.emit({ kind: 'insert' });
    s.emit(STATIC_EVENT);
    for (const key of KEYS) if (key !== LAST_KEY) s.emit(keyPress(key));
    const before = backend.buzzes;
    const event = keyPress(LAST_KEY);
    const t0 = process.hrtime.bigint();
    s.emit(event);
    const t1 = process.hrtime.bigint();
    if (backend.buzzes !== before + 1) throw new Error('the verdict did not sound the buzzer');
    times?.push(Number(t1 - t0));
    s.emit({ kind: 'remove' });
    // Lets the live log's appends settle, as the page's event loop would.
    if (n % 16 === 15) await flush();
  }
}

const median = (values: number[]): number => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] as number;
};
const mean = (values: number[]): number => values.reduce((a, b) => a + b, 0) / values.length;

/**
 * The mean verdict time with the series kept between `size` and 2 × `size`
 * results (a new series in the same store whenever it reaches that), or, for
 * a long series, from `size` results on without restarting. Median of rounds.
 */
async function verdictCost(size: number, rounds: number, perRound: number, restart: boolean): Promise<number> {
  const base = Array.from({ length: size }, (_, i) => sampleResult(i + 1));
  const roundMeans: number[] = [];
  for (let r = 0; r < rounds; r += 1) {
    const s = series(seriesAt(base));
    const times: number[] = [];
    while (times.length < perRound) {
      await verdicts(s, restart ? size : perRound, times);
      if (!restart) continue;
      s.store.actions.stop();
      s.store.send({ type: 'start', csvPath: '/bench/live.csv', demo: false });
      await verdicts(s, size, null);
    }
    s.stop();
    roundMeans.push(mean(times));
  }
  return median(roundMeans);
}

function timeEach(fn: () => unknown, minMs: number): number {
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < BigInt(minMs) * 1_000_000n) {
    fn();
    iterations += 1;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / iterations;
}

async function retainedPerKeypad(count: number): Promise<number | null> {
  const gc = (globalThis as { gc?: () => void }).gc;
  if (gc === undefined) return null;
  const s = series(seriesAt([]));
  await verdicts(s, 50, null);
  await flush();
  gc();
  const h0 = process.memoryUsage().heapUsed;
  await verdicts(s, count, null);
  await flush();
  gc();
  const h1 = process.memoryUsage().heapUsed;
  if (s.store.getState().results.length !== count + 50) throw new Error('lost results');
  s.stop();
  return (h1 - h0) / count;
}

async function main() {
  const ratios: Array<[string, string, number]> = [];
  const print = (name: string, ns: number) => console.log(`  ${name.padEnd(48)} ${(ns / 1000).toFixed(2).padStart(10)} µs`);

  console.log('Verdict of a keypad (store and machine, live log on):');
  await verdictCost(10, 1, 2000, true); // warm-up
  await verdictCost(10_000, 1, 500, false);
  const small = await verdictCost(10, 7, 1000, true);
  const large = await verdictCost(10_000, 7, 1000, false);
  print('verdict at 10 results', small);
  print('verdict at 10,000 results', large);
  ratios.push(['verdict at 10,000 results', 'verdict at 10 results', large / small]);

  console.log('\nExport of 10,000 results:');
  const results = ResultList.of(Array.from({ length: 10_000 }, (_, i) => sampleResult(i + 1)));
  const array = results.toArray();
  const meta = keypadProject().meta;
  const started = new Date(Date.UTC(2026, 11, 14, 8)).toISOString();
  timeEach(() => resultsCsv(meta, started, false, results), 300);
  timeEach(() => JSON.stringify(array), 300);
  const csv = median(Array.from({ length: 5 }, () => timeEach(() => resultsCsv(meta, started, false, results), 400)));
  const json = median(Array.from({ length: 5 }, () => timeEach(() => JSON.stringify(array), 400)));
  print('resultsCsv of 10,000 results', csv);
  print('JSON.stringify of the same results', json);
  ratios.push(['resultsCsv of 10,000 results', 'JSON.stringify of the same results', csv / json]);

  const retained = await retainedPerKeypad(10_000);
  if (retained !== null) {
    const own = JSON.stringify(sampleResult(1)).length;
    console.log(`\nHeap kept per keypad over 10,000 keypads: ${retained.toFixed(0)} bytes (its result as JSON: ${own} bytes)`);
  }

  console.log('\nRatios (against the baseline of the same run):');
  for (const [name, baseline, ratio] of ratios) console.log(`  ${name.padEnd(40)} / ${baseline.padEnd(40)} = ${ratio.toFixed(2)}`);
}

await main();
