import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config.ts';

// Unit tests of the page's logic; the browser test has its own config.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'bench/**/*.test.ts'],
      environment: 'node',
      restoreMocks: true,
      // Component tests render MUI in jsdom; on a machine busy with builds and
      // other tests they take many times their usual second.
      testTimeout: 30_000,
      // make bench: each figure next to its baseline of the same run.
      benchmark: { include: ['bench/**/*.bench.ts'] },
    },
  }),
);
