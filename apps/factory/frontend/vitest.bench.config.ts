import { defineConfig } from 'vitest/config';

// Page benchmarks (make bench): each prints its ratios against a baseline
// measured in the same run. They assert no timings.
export default defineConfig({
  test: {
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
