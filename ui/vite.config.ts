/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// Tests expect written-out dates and times: one time zone and one locale, whatever the machine's.
// Set before Vitest starts its worker processes, which read them at their start.
process.env.TZ = 'UTC';
process.env.LC_ALL = 'en_US.UTF-8';
process.env.LANG = 'en_US.UTF-8';

// The build must be exactly dist/index.html plus one stylesheet and one script under
// dist/assets/ (the native side embeds these three files): no public dir, nothing inlined
// as data URLs, no module-preload helper, a single chunk.
export default defineConfig({
  publicDir: false,
  // The development URL the native configuration names.
  server: { host: 'localhost', port: 5173, strictPort: true },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'react' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    rolldownOptions: {
      // lucide-react marks its modules "use client"; that means nothing in a client bundle.
      onLog(level, log, handler) {
        if (log.code === 'MODULE_LEVEL_DIRECTIVE') return;
        handler(level, log);
      },
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    pool: 'forks',
  },
});
