// Shared set-up of the browser tests: serves ui/dist (and optional test pages) on a loopback port,
// and drives Debian's Chromium through playwright-core with a fresh profile, a fixed clock, the en-US
// locale and a fixed time zone. Nothing here reaches beyond this machine.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const UI_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST = join(UI_ROOT, 'dist');
export const FIXED_TIME = new Date('2026-01-05T15:00:00Z');
export const TIME_ZONE = 'America/Chicago';
export const SHOTS_DIR = process.env.FERNHIVE_UI_SHOTS || join(UI_ROOT, 'test-output', 'screenshots');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.json': 'application/json',
};

function fileIn(root, urlPath) {
  const path = normalize(join(root, decodeURIComponent(urlPath)));
  if (!path.startsWith(root)) return null;
  return existsSync(path) && statSync(path).isFile() ? path : null;
}

/**
 * Serves the built pages like the window shell does: a path without a file of its own gets the
 * application page. `extraRoots` are searched first (test pages).
 */
export async function startServer({ extraRoots = [] } = {}) {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error(`No built front end in ${DIST}: run "npm run build" in ui/ first.`);
  }
  const roots = [...extraRoots, DIST];
  const server = createServer((req, res) => {
    const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
    let file = null;
    for (const root of roots) {
      file = fileIn(root, urlPath) || fileIn(root, `${urlPath.replace(/\/$/, '')}.html`);
      if (file) break;
    }
    file ||= join(DIST, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * A browser with a fresh profile. Each `newPage(options)` opens a page in its own context with the
 * fixed clock installed, so storage and time never leak from one page to the next.
 */
export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'fernhive-ui-profile-'));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [...ARGS, `--disk-cache-dir=${join(profile, 'cache')}`],
  });
  return {
    browser,
    async newPage({ colorScheme = 'light', reducedMotion = 'no-preference', viewport, paused = false, fakeClock = true } = {}) {
      const context = await browser.newContext({
        locale: 'en-US',
        timezoneId: TIME_ZONE,
        colorScheme,
        reducedMotion,
        viewport: viewport || { width: 1120, height: 780 },
      });
      if (fakeClock) await context.clock.install({ time: FIXED_TIME });
      if (fakeClock && paused) await context.clock.pauseAt(FIXED_TIME);
      // A busy machine starts renderers slowly; waits are generous, and no test measures time.
      context.setDefaultTimeout(Number(process.env.FERNHIVE_UI_WAIT_MS || 120_000));
      context.setDefaultNavigationTimeout(120_000);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error));
      page.on('console', (message) => {
        if (message.type() === 'error') errors.push(new Error(message.text()));
      });
      page.errors = errors;
      return page;
    },
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function screenshotPath(name) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  return join(SHOTS_DIR, name);
}

/**
 * Bundles a test page that mounts widgets on their own, styled by the built style sheet. Returns the
 * folder to serve beside ui/dist; the page is at `/<name>.html`.
 */
export async function buildTestPage(name, entry) {
  const { build } = await import('esbuild');
  const out = mkdtempSync(join(tmpdir(), 'fernhive-ui-page-'));
  await build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    outfile: join(out, `${name}.js`),
    jsx: 'automatic',
    loader: { '.css': 'empty' },
    define: { 'process.env.NODE_ENV': '"production"' },
    logLevel: 'error',
  });
  const appPage = readFileSync(join(DIST, 'index.html'), 'utf8');
  const sheet = /href="(\/assets\/screens-[^"]+\.css)"/.exec(appPage)[1];
  writeFileSync(
    join(out, `${name}.html`),
    `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>${name}</title>` +
      `<link rel="stylesheet" href="${sheet}"></head>` +
      `<body><div id="root"></div><script type="module" src="/${name}.js"></script></body></html>`,
  );
  return out;
}

/**
 * The set-up of a suite over the widget lab page (`/lab.html`): builds the page, serves it beside
 * ui/dist and opens the browser before the tests, and closes both after them. The returned object
 * holds `server` and `browser` once the tests run.
 */
export function labSuite() {
  const suite = { server: null, browser: null };
  before(async () => {
    const pages = await buildTestPage('lab', join(UI_ROOT, 'test', 'browser', 'pages', 'widget-lab.jsx'));
    suite.server = await startServer({ extraRoots: [pages] });
    suite.browser = await openBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}
