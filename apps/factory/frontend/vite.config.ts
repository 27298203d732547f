import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
// package.json holds the version and the development server's port for the
// whole application: CMake reads them from there too.
const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as {
  version: string;
  config: { devServerPort: number };
};

// The shell embeds the build's output and serves exactly what lands there, so
// the build is kept to index.html, one module script and the icon: no split
// chunks, no data: URLs, no source maps. CMake names the output folder of each
// build directory (--outDir); a build by hand goes to apps/factory/dist.
export default defineConfig({
  root: here,
  base: '/',
  define: {
    __APP_VERSION__: JSON.stringify(pkg.version),
  },
  server: {
    host: '127.0.0.1',
    port: pkg.config.devServerPort,
    strictPort: true,
    fs: { allow: [here, fileURLToPath(new URL('../backend/icons', import.meta.url))] },
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: { codeSplitting: false },
      // MUI marks its modules "use client" for server rendering; a bundle for
      // one page has nothing to keep there.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
});
