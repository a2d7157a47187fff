// Measures the production build: JavaScript size after gzip, and the first paint of
// /design-system.html in headless Chromium (median of several fresh loads). Run after the build:
//   node bench/ui_first_paint.mjs [runs]   (from the repository root)
// Prints the figures against their budgets (400 KB of gzipped JavaScript, 300 ms to first paint).
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { DIST, openBrowser, startServer } from '../ui/test/browser/harness.js';

const JS_BUDGET = 400 * 1024;
const PAINT_BUDGET_MS = 300;
const runs = Number(process.argv[2] || 7);

const scripts = readdirSync(join(DIST, 'assets')).filter((name) => name.endsWith('.js'));
const gzipped = scripts.reduce((sum, name) => sum + gzipSync(readFileSync(join(DIST, 'assets', name)), { level: 9 }).length, 0);

const server = await startServer();
const browser = await openBrowser();
const paints = [];
try {
  // One warm-up load so that the first figure does not include starting the browser's renderer.
  for (let i = 0; i <= runs; i += 1) {
    const page = await browser.newPage({ fakeClock: false });
    await page.goto(`${server.url}/design-system.html`);
    await page.locator('.ds-head').waitFor();
    const paint = await page.evaluate(
      () => performance.getEntriesByType('paint').find((entry) => entry.name === 'first-paint')?.startTime ?? null,
    );
    await page.context().close();
    if (i > 0 && paint !== null) paints.push(paint);
  }
} finally {
  await browser.close();
  await server.close();
}

paints.sort((a, b) => a - b);
const median = paints[Math.floor(paints.length / 2)];
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
console.log(`JavaScript (gzip): ${kb(gzipped)} of ${kb(JS_BUDGET)} (${(gzipped / JS_BUDGET).toFixed(2)} of budget)`);
console.log(
  `First paint of /design-system.html: median ${median.toFixed(0)} ms over ${paints.length} loads ` +
    `(${(median / PAINT_BUDGET_MS).toFixed(2)} of the ${PAINT_BUDGET_MS} ms budget; ` +
    `range ${paints[0].toFixed(0)}–${paints.at(-1).toFixed(0)} ms)`,
);
