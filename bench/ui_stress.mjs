// Runs the transcript stress view of the production build (`/?stress`) in headless Chromium with the
// real clock, several times, and records what its report says: frames drawn, lines produced and the
// longest gap between two frames, with the transcript lines left in the page at the end.
// Run after the build:
//   node bench/ui_stress.mjs [runs]   (from the repository root)
// Target: a longest frame gap under 50 ms while at most 300 lines stay in the page.
// The baseline is an empty page that only asks for frames for as long, measured the same way (the first
// 5 frames left out): on a busy machine it shows how much of a gap the machine itself makes.
import { openBrowser, startServer } from '../ui/test/browser/harness.js';

const GAP_TARGET_MS = 50;
const LINES_TARGET = 300;
const runs = Number(process.argv[2] || 3);

const server = await startServer();
const browser = await openBrowser();
const results = [];
const baselines = [];
try {
  for (let i = 0; i < runs; i += 1) {
    const page = await browser.newPage({ fakeClock: false });
    await page.goto(`${server.url}/brand/fonts/SOURCE.txt`);
    baselines.push(
      await page.evaluate(
        () =>
          new Promise((done) => {
            let frames = 0;
            let last = performance.now();
            let longest = 0;
            const start = last;
            const draw = (time) => {
              frames += 1;
              if (frames > 5) longest = Math.max(longest, time - last);
              last = time;
              if (time - start < 8000) requestAnimationFrame(draw);
              else done(Math.round(longest));
            };
            requestAnimationFrame(draw);
          }),
      ),
    );
    await page.context().close();
  }
  for (let i = 0; i < runs; i += 1) {
    const page = await browser.newPage({ fakeClock: false });
    await page.goto(`${server.url}/?stress`);
    await page.waitForFunction(() => window.__stress !== undefined, null, { timeout: 60_000, polling: 250 });
    const report = await page.evaluate(() => window.__stress);
    const inPage = await page.locator('.stress-log').evaluate((el) => (el.textContent === '' ? 0 : el.textContent.split('\n').length));
    results.push({ ...report, in_page: inPage });
    await page.context().close();
  }
} finally {
  await browser.close();
  await server.close();
}

for (const [i, r] of results.entries()) {
  console.log(
    `run ${i + 1}: frames ${r.frames}, lines_produced ${r.lines_produced}, longest_frame_gap_ms ${r.longest_frame_gap_ms}, ` +
      `buffer ${r.dom_lines} lines, ${r.in_page} lines drawn in the page`,
  );
}
console.log(`baseline (an empty page asking for frames): longest frame gaps ${baselines.join(', ')} ms`);
const worst = Math.max(...results.map((r) => r.longest_frame_gap_ms));
const lines = Math.max(...results.map((r) => Math.max(r.dom_lines, r.in_page)));
console.log(
  `Longest frame gap: ${worst} ms (target under ${GAP_TARGET_MS} ms, ${(worst / GAP_TARGET_MS).toFixed(2)} of it); ` +
    `at most ${lines} lines kept (target at most ${LINES_TARGET}).`,
);
