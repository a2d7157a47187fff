// Shared set-up of the browser tests: serves ui/dist (and optional test pages) on a loopback port,
// and drives Debian's Chromium through playwright-core with a fresh profile, a fixed clock, the en-US
// locale and a fixed time zone. Nothing here reaches beyond this machine.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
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

// Chromium's headless mode is the whole browser without a screen: every page gets a window whose
// address bar prepares two suggestion pop-ups of its own, each a web page in a renderer process,
// which cost several times what the tested page costs. They are switched off. Chromium reads only
// the last --disable-features, so the list repeats playwright-core's own before adding them.
const DISABLED_FEATURES = [
  // playwright-core's list
  'AvoidUnnecessaryBeforeUnloadCheckSync',
  'DestroyProfileOnBrowserClose',
  'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable',
  'LensOverlay',
  'MediaRouter',
  'PaintHolding',
  'SuppressFullscreenFromUnfocusedView',
  'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin',
  'OptimizationHints',
  'NetworkTimeServiceQuerying',
  'AimEnabled',
  'PreconnectToSearch',
  // the address bar's pop-ups
  'WebUIOmniboxPopup',
  'WebUIOmniboxAimPopup',
];

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  `--disable-features=${DISABLED_FEATURES.join(',')}`,
];

/** The launch options of Chromium with its disk cache in `profile`. */
export function launchOptions(profile) {
  return {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [...ARGS, `--disk-cache-dir=${join(profile, 'cache')}`],
  };
}

/**
 * A browser with a fresh profile. Each `newPage(options)` opens a page in its own context with the
 * fixed clock installed, so storage and time never leak from one page to the next. Under the page
 * suites' runner (run.js) every suite connects to the one browser it started
 * (FERNHIVE_UI_BROWSER, its address), in contexts of its own; otherwise the browser is started here.
 */
export async function openBrowser() {
  const shared = process.env.FERNHIVE_UI_BROWSER;
  const profile = shared ? null : mkdtempSync(join(tmpdir(), 'fernhive-ui-profile-'));
  const browser = shared ? await chromium.connect(shared) : await chromium.launch(launchOptions(profile));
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
      checkKeptPictures(page);
      return page;
    },
    async close() {
      // For a shared browser this closes this suite's contexts and the connection only.
      await browser.close();
      if (profile) rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Waits until the page has done the work it had queued when called: promise callbacks, then the
 * tasks posted before (React renders in such a task), three rounds over so that the work those
 * start is done too. A check that something did not happen comes after the event that would have
 * brought it and then this, never after a fixed wait.
 */
export async function settled(page) {
  await page.evaluate(
    () =>
      new Promise((done) => {
        const channel = new MessageChannel();
        let rounds = 0;
        channel.port1.onmessage = () => {
          rounds += 1;
          if (rounds < 3) channel.port2.postMessage(null);
          else {
            channel.port1.close();
            done();
          }
        };
        channel.port2.postMessage(null);
      }),
  );
}

// ---- The pictures the suites keep ----
//
// A screenshot written to a file (`path`) is a picture a person looks at, so each one is checked as
// it is taken: it is drawn in the colour scheme the page shows (the root's data-theme, else the
// context's), so its most common colour is light in light and dark in dark, and it holds legible
// content, many pixels that stand well apart from that colour.

/** Width, height and RGBA pixels of an 8-bit, non-interlaced PNG (what Chromium writes). */
export function decodePng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let type = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const kind = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      type = body[9];
      if (body[8] !== 8 || body[12] !== 0 || (type !== 2 && type !== 6)) throw new Error('not an 8-bit RGB(A) PNG');
    } else if (kind === 'IDAT') data.push(body);
    else if (kind === 'IEND') break;
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const step = type === 6 ? 4 : 3;
  const line = width * step;
  const rows = Buffer.alloc(line * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (line + 1)];
    const from = y * (line + 1) + 1;
    for (let x = 0; x < line; x += 1) {
      const left = x >= step ? rows[y * line + x - step] : 0;
      const up = y > 0 ? rows[(y - 1) * line + x] : 0;
      const corner = x >= step && y > 0 ? rows[(y - 1) * line + x - step] : 0;
      let value = raw[from + x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      rows[y * line + x] = value & 0xff;
    }
  }
  const pixels = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i += 1) {
    pixels[i * 4] = rows[i * step];
    pixels[i * 4 + 1] = rows[i * step + 1];
    pixels[i * 4 + 2] = rows[i * step + 2];
    pixels[i * 4 + 3] = step === 4 ? rows[i * step + 3] : 255;
  }
  return { width, height, pixels };
}

/** The colour [r, g, b] of the picture `png` at (x, y), in its pixels. */
export function pixelOf(png, x, y) {
  const { width, pixels } = decodePng(png);
  const i = (Math.round(y) * width + Math.round(x)) * 4;
  return [pixels[i], pixels[i + 1], pixels[i + 2]];
}

/** [r, g, b] of a colour as the browser's computed style gives it ("rgb(…)") or as "#rrggbb". */
export function rgbOf(colour) {
  if (colour.startsWith('#')) return [1, 3, 5].map((at) => parseInt(colour.slice(at, at + 2), 16));
  return colour.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
}

/** The relative lightness (0 to 1) of an [r, g, b] colour. */
export const lightnessOf = ([r, g, b]) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;

/** The largest difference between two colours in one channel. */
export const colourDistance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

/** What a picture shows in brief: its most common colour, that colour's lightness and the share of
 * pixels whose lightness stands at least 0.35 apart from it (text, lines, controls). */
export function pictureSummary({ width, height, pixels }) {
  const lightness = (i) => (0.2126 * pixels[i] + 0.7152 * pixels[i + 1] + 0.0722 * pixels[i + 2]) / 255;
  const counts = new Map();
  for (let i = 0; i < pixels.length; i += 4) {
    const key = ((pixels[i] >> 3) << 10) | ((pixels[i + 1] >> 3) << 5) | (pixels[i + 2] >> 3);
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  let common = 0;
  let most = -1;
  for (const [key, count] of counts) {
    if (count > most) [common, most] = [key, count];
  }
  const channel = (shift) => (((common >> shift) & 31) << 3) + 4;
  const base = (0.2126 * channel(10) + 0.7152 * channel(5) + 0.0722 * channel(0)) / 255;
  let apart = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (Math.abs(lightness(i) - base) >= 0.35) apart += 1;
  }
  return { lightness: base, contentShare: apart / (width * height) };
}

async function checkPicture(page, options, png) {
  if (!options?.path) return;
  const scheme = await page.evaluate(
    () => document.documentElement.getAttribute('data-theme') || (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'),
  );
  const { lightness, contentShare } = pictureSummary(decodePng(png));
  const name = basename(options.path);
  if (scheme === 'dark' ? lightness > 0.3 : lightness < 0.45) {
    throw new Error(`${name}: a ${scheme} page, but the picture's most common colour has lightness ${lightness.toFixed(2)}`);
  }
  if (contentShare < 0.001) {
    throw new Error(`${name}: the picture shows next to nothing (${(contentShare * 100).toFixed(3)}% of its pixels stand out)`);
  }
}

let patchedLocators = false;

function checkKeptPictures(page) {
  const shoot = page.screenshot.bind(page);
  page.screenshot = async (options) => {
    const png = await shoot(options);
    await checkPicture(page, options, png);
    return png;
  };
  if (patchedLocators) return;
  patchedLocators = true;
  const locator = Object.getPrototypeOf(page.locator('html'));
  const shootElement = locator.screenshot;
  locator.screenshot = async function screenshot(options) {
    const png = await shootElement.call(this, options);
    await checkPicture(this.page(), options, png);
    return png;
  };
}

export function screenshotPath(name) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  return join(SHOTS_DIR, name);
}

// The test pages of the suites, by name (pages/<file>); the runner builds them once for every suite.
export const TEST_PAGES = { lab: 'widget-lab.jsx', stress: 'stress-lab.jsx' };

const madePageFolders = [];
process.once('exit', () => {
  for (const folder of madePageFolders) rmSync(folder, { recursive: true, force: true });
});

/**
 * Bundles a test page that mounts widgets on their own, styled by the built style sheet. Returns the
 * folder to serve beside ui/dist; the page is at `/<name>.html`. Under the runner, a page it built
 * already (in FERNHIVE_UI_TEST_PAGES) is served from there; `into` names the folder to build in
 * (a fresh one, removed at exit, when not given).
 */
export async function buildTestPage(name, entry, into = null) {
  const built = process.env.FERNHIVE_UI_TEST_PAGES;
  if (!into && built && TEST_PAGES[name] && entry === join(UI_ROOT, 'test', 'browser', 'pages', TEST_PAGES[name])) {
    if (existsSync(join(built, `${name}.html`))) return built;
  }
  const { build } = await import('esbuild');
  const out = into || mkdtempSync(join(tmpdir(), 'fernhive-ui-page-'));
  if (into) mkdirSync(into, { recursive: true });
  else madePageFolders.push(out);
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
    const pages = await buildTestPage('lab', join(UI_ROOT, 'test', 'browser', 'pages', TEST_PAGES.lab));
    suite.server = await startServer({ extraRoots: [pages] });
    suite.browser = await openBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}
