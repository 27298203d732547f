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
      // make bench: each figure next to its baseline of the same run.
      benchmark: { include: ['bench/**/*.bench.ts'] },
    },
  }),
);
