import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The page font comes from the npm registry at build time and is copied under /brand/fonts/ with its
// licence and a note of where it came from; none of it is kept in the repository.
const FONT_PACKAGE = '@fontsource-variable/dm-sans';
const FONT_URL = '/brand/fonts/dm-sans-latin.woff2';
const require = createRequire(import.meta.url);

function fontFiles() {
  const root = dirname(require.resolve(`${FONT_PACKAGE}/package.json`));
  const version = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).version;
  const files = {
    [FONT_URL.slice(1)]: () => readFileSync(join(root, 'files', 'dm-sans-latin-wght-normal.woff2')),
    'brand/fonts/OFL.txt': () => readFileSync(join(root, 'LICENSE')),
    'brand/fonts/SOURCE.txt': () =>
      `DM Sans, variable weights 400 to 700, Latin subset, WOFF2.\n` +
      `Taken at build time from the npm package ${FONT_PACKAGE}@${version}\n` +
      `(file files/dm-sans-latin-wght-normal.woff2). The DM Sans Project Authors; SIL Open Font License 1.1.\n`,
  };
  return {
    name: 'fernhive-font-files',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = files[(req.url || '').split('?')[0].replace(/^\//, '')];
        if (!file) return next();
        res.end(file());
      });
    },
    generateBundle() {
      for (const [fileName, source] of Object.entries(files)) {
        this.emitFile({ type: 'asset', fileName, source: source() });
      }
    },
  };
}

const SHARED = ['/node_modules/', '/src/widgets.jsx', '/src/splash.jsx', '/src/wording.js', '/src/plan-graph.js',
  '/src/money.js', '/src/motion.js', '/src/brand.js', '/src/theme.js', '/src/storage.js',
  '/src/styles/screens.css'];

export default defineConfig({
  plugins: [react(), fontFiles()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { app: 'index.html', designSystem: 'design-system.html' },
      // The page font is written by the plugin above and served at this address, so the style
      // sheet's reference to it stays as it is rather than being resolved at build time.
      external: [FONT_URL],
      output: {
        // The component runtime, shared widgets and the shared style sheet load once for both pages.
        manualChunks(id) {
          return SHARED.some((part) => id.includes(part)) ? 'screens' : undefined;
        },
      },
    },
  },
});
