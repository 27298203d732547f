import { defineConfig } from 'vitest/config';

// The browser test drives Debian's chromium against the built page in dist.
export default defineConfig({
  test: {
    include: ['tests/**/*.browser.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // Generous waits: CI machines may be small and busy.
    expect: { poll: { timeout: 15_000 } },
  },
});
