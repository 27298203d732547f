// Builds the page's benchmarks for Node with Vite (which compiles the
// TypeScript), then runs them one after another with the garbage collector
// exposed. The browser benchmarks need the built page (npm run build).
// Names on the command line run only those (node bench/run.mjs seriesHeapBench).
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { printScriptSizes } from './scriptSize.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const ALL = ['seriesBench', 'tourOverlayBench', 'seriesHeapBench', 'seriesAllocBench'];
const chosen = process.argv.slice(2);
const unknown = chosen.filter((name) => !ALL.includes(name));
if (unknown.length > 0) throw new Error(`no benchmark ${unknown.join(', ')}; there are ${ALL.join(', ')}`);
const BENCHMARKS = chosen.length > 0 ? chosen : ALL;
// Inside the page's folder, so that the built benchmarks find node_modules.
mkdirSync(join(root, 'node_modules', '.cache'), { recursive: true });
const out = mkdtempSync(join(root, 'node_modules', '.cache', 'vx40b-page-bench-'));
// Bundled, the benchmarks no longer know where they came from.
const env = {
  ...process.env,
  VX40B_PAGE_DIST: process.env.VX40B_PAGE_DIST ?? join(root, '..', 'dist'),
  VX40B_TEST_ARTIFACTS: process.env.VX40B_TEST_ARTIFACTS ?? join(out, 'artifacts'),
  // For the benchmarks that build the page themselves.
  VX40B_PAGE_ROOT: root,
};
try {
  printScriptSizes(env.VX40B_PAGE_DIST);
  let status = 0;
  for (const name of BENCHMARKS) {
    const dir = join(out, name);
    await build({
      configFile: false,
      root,
      logLevel: 'warn',
      build: {
        ssr: `bench/${name}.ts`,
        outDir: dir,
        emptyOutDir: true,
        minify: false,
        rolldownOptions: { output: { entryFileNames: `${name}.mjs` } },
      },
    });
    const run = spawnSync(process.execPath, ['--expose-gc', join(dir, `${name}.mjs`)], { stdio: 'inherit', env });
    if (run.status !== 0) status = run.status ?? 1;
  }
  process.exitCode = status;
} finally {
  rmSync(out, { recursive: true, force: true });
}
