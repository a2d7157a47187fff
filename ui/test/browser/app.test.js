// The application page: the stored look applied before the first render, and the splash.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { buildTestPage, openBrowser, settled, startServer, UI_ROOT } from './harness.js';

let server;
let browser;

before(async () => {
  const pages = await buildTestPage('stress', join(UI_ROOT, 'test', 'browser', 'pages', 'stress-lab.jsx'));
  server = await startServer({ extraRoots: [pages] });
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function appPage(options = {}) {
  const page = await browser.newPage({ paused: true, ...options });
  await page.goto(`${server.url}/`);
  await splashOf(page).waitFor();
  return page;
}

const splashOf = (page) => page.getByRole('main', { name: 'Welcome to Fernhive' });
const root = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    palette: document.documentElement.getAttribute('data-palette'),
    background: getComputedStyle(document.body).backgroundColor,
  }));

test('the stored palette and theme apply before the first render, and nothing is written back', async () => {
  const cases = [
    // stored palette, stored theme, system, expected attributes and background
    ['sunset', 'dark', 'light', { theme: 'dark', palette: 'classic', background: 'rgb(16, 27, 49)' }],
    ['harbor', 'light', 'dark', { theme: 'light', palette: 'harbor', background: 'rgb(247, 243, 236)' }],
    [null, 'purple', 'dark', { theme: null, palette: 'classic', background: 'rgb(16, 27, 49)' }],
  ];
  const page = await appPage();
  // Record the root's attributes when the first element appears in #root.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.getElementById('root')?.firstChild) return;
      const el = document.documentElement;
      window.atFirstRender = { theme: el.getAttribute('data-theme'), palette: el.getAttribute('data-palette') };
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  for (const [palette, theme, colorScheme, expected] of cases) {
    await page.emulateMedia({ colorScheme });
    await page.evaluate(
      ([p, t]) => {
        localStorage.clear();
        if (p !== null) localStorage.setItem('noxel-palette', p);
        localStorage.setItem('fernhive-theme', t);
      },
      [palette, theme],
    );
    await page.reload();
    await splashOf(page).waitFor();
    assert.deepEqual(await root(page), expected, `${palette} ${theme} ${colorScheme}`);
    assert.deepEqual(await page.evaluate(() => window.atFirstRender), { theme: expected.theme, palette: expected.palette });
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem('noxel-palette'), localStorage.getItem('fernhive-theme')]),
      [palette, theme],
      'stored values are left as they were',
    );
  }
});

test('the splash ends at 2,600 ms, and the window frame follows with no band above it', async () => {
  const page = await appPage();
  const splash = splashOf(page);
  assert.equal(await page.getByRole('button', { name: 'Skip introduction' }).evaluate((el) => el === document.activeElement), true);
  await page.clock.runFor(2599);
  assert.equal(await splash.count(), 1);
  await page.clock.runFor(1);
  await splash.waitFor({ state: 'detached' });
  // The desktop's own title bar is the window's head: the sidebar and the content begin at the top.
  const tops = await page.locator('.shell > *').evaluateAll((els) => els.map((el) => [el.className, el.getBoundingClientRect().top]));
  assert.deepEqual(tops, [['sidebar', 0], ['sash', 0], ['content', 0]]);
});

test('with reduced motion the splash ends at 350 ms', async () => {
  const page = await appPage({ reducedMotion: 'reduce' });
  await page.clock.runFor(349);
  assert.equal(await splashOf(page).count(), 1);
  await page.clock.runFor(1);
  await splashOf(page).waitFor({ state: 'detached' });
});

test('switching to reduced motion during the splash ends it 350 ms after the switch', async () => {
  const page = await appPage();
  await page.clock.runFor(1000);
  await page.evaluate(() => {
    matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', () => {
      window.preferenceChanged = true;
    });
  });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.waitForFunction(() => window.preferenceChanged === true);
  await page.clock.runFor(349);
  assert.equal(await splashOf(page).count(), 1);
  await page.clock.runFor(1);
  await splashOf(page).waitFor({ state: 'detached' });
});

test('Escape, Enter and a click on "Skip introduction" each end the splash at once', async () => {
  const page = await appPage();
  for (const action of ['Escape', 'Enter', 'click']) {
    await page.reload();
    await splashOf(page).waitFor();
    if (action === 'click') await page.getByRole('button', { name: 'Skip introduction' }).click();
    else await page.locator('body').press(action);
    await splashOf(page).waitFor({ state: 'detached' });
    assert.deepEqual(page.errors, [], action);
  }
});

test('?stress opens the stress view at once, runs 8 seconds, reports, and lets the person go back', async () => {
  const page = await browser.newPage({ paused: true });
  await page.goto(`${server.url}/?stress`);
  const report = page.locator('#stress-report');
  await report.waitFor();
  assert.equal(await splashOf(page).count(), 0, 'no splash');
  assert.equal(await report.textContent(), 'running');
  assert.equal(await page.getByText('5000 lines per second for 8 seconds, newest 300 in the page.').count(), 1);
  await page.clock.runFor(8000);
  await page.waitForFunction(() => document.getElementById('stress-report').textContent !== 'running');
  const result = JSON.parse(await report.textContent());
  assert.deepEqual(Object.keys(result), ['lines_produced', 'dom_lines', 'frames', 'longest_frame_gap_ms', 'frames_while_hidden', 'hidden_ms']);
  assert.ok(result.lines_produced > 0 && result.lines_produced <= 40000, `${result.lines_produced} lines`);
  assert.equal(result.dom_lines, 300);
  assert.equal(result.frames_while_hidden, 0);
  assert.ok(result.frames > 5);
  assert.deepEqual(await page.evaluate(() => window.__stress), result);
  const log = (await page.locator('.stress-log').textContent()).split('\n');
  assert.equal(log.length, 12);
  // The newest lines of the last frame drawn, each with its token figure.
  for (const line of log) {
    const [, n, t] = /^event (\d+) item\/agentMessage\/delta tokens=(\d+)$/.exec(line);
    assert.equal(Number(t), (Number(n) * 7) % 997);
    assert.ok(Number(n) <= result.lines_produced);
  }
  assert.equal(Number(/^event (\d+)/.exec(log.at(-1))[1]) - Number(/^event (\d+)/.exec(log[0])[1]), 11, 'consecutive lines');
  await page.getByRole('button', { name: 'Back to Fernhive' }).click();
  await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
});

// The page's visibility as the test sets it: setVisibility("hidden" | "visible") changes the state and
// tells the page, as the browser does when its window is hidden or shown again.
function visibilityControl() {
  let state = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' });
  window.setVisibility = (next) => {
    state = next;
    document.dispatchEvent(new Event('visibilitychange'));
  };
}

const stressResult = async (page) => {
  await page.waitForFunction(() => document.getElementById('stress-report')?.textContent.startsWith('{'));
  return JSON.parse(await page.locator('#stress-report').textContent());
};

test('hidden time: 2 s hidden give hidden_ms of about 2,000 and frames counted while hidden', async () => {
  const cases = [
    // name, steps: [milliseconds to run, visibility to set after them]
    ['hidden in the middle', [[1000, 'hidden'], [2000, 'visible']]],
    ['hidden at the very start', [[0, 'hidden'], [2000, 'visible']]],
    ['the visible event told twice', [[500, 'hidden'], [2000, 'visible'], [300, 'visible']]],
    ['the hidden event told twice', [[500, 'hidden'], [700, 'hidden'], [1300, 'visible']]],
  ];
  for (const [name, steps] of cases) {
    const page = await browser.newPage({ paused: true });
    await page.addInitScript(visibilityControl);
    await page.goto(`${server.url}/?stress`);
    await page.locator('#stress-report').waitFor();
    let spent = 0;
    for (const [ms, state] of steps) {
      if (ms > 0) await page.clock.runFor(ms);
      spent += ms;
      await page.evaluate((state) => window.setVisibility(state), state);
    }
    await page.clock.runFor(8000 - spent);
    const result = await stressResult(page);
    assert.ok(Math.abs(result.hidden_ms - 2000) <= 50, `${name}: ${result.hidden_ms} ms hidden`);
    assert.ok(result.frames_while_hidden > 0 && result.frames_while_hidden < result.frames, `${name}: ${result.frames_while_hidden} hidden frames`);
    assert.deepEqual(page.errors, [], name);
  }
});

test('a refused stress report is ignored: the view still shows its report', async () => {
  const page = await browser.newPage({ paused: true });
  await page.addInitScript(() => {
    window.sent = [];
    window.__FERNHIVE_BRIDGE__ = {
      Channel: class {},
      invoke(command, args) {
        window.sent.push([command, args]);
        if (command === 'write_stress_report') return Promise.reject('stress reporting is not enabled');
        if (command === 'attention_status') return Promise.resolve({ enabled: false, count: 0, errors: 0, last_error: null, open_inbox: false });
        if (command === 'app_info') return Promise.resolve({ version: '2.0.0', built_at: null, stress_mode: false });
        return Promise.resolve(null);
      },
      listenDragDrop: () => Promise.resolve(() => {}),
    };
  });
  await page.goto(`${server.url}/?stress`);
  await page.locator('#stress-report').waitFor();
  await page.clock.runFor(8000);
  const result = await stressResult(page);
  const reports = await page.evaluate(() => window.sent.filter(([c]) => c === 'write_stress_report').map(([, a]) => a.report));
  assert.equal(reports.length, 1, 'sent once');
  assert.deepEqual(Object.keys(reports[0]), [...Object.keys(result), 'user_agent', 'visibility_at_end']);
  assert.equal(reports[0].visibility_at_end, 'visible');
  assert.equal(reports[0].user_agent, await page.evaluate(() => navigator.userAgent));
  await settled(page);
  assert.deepEqual(page.errors, [], 'the refusal leaves no error behind');
  await page.getByRole('button', { name: 'Back to Fernhive' }).waitFor();
});

test('unmounted before the end, the stress view cancels its timers and frames and sends nothing', async () => {
  for (const early of [0, 10, 3000, 7990]) {
    const page = await browser.newPage({ paused: true });
    await page.goto(`${server.url}/stress.html`);
    await page.locator('#stress-report').waitFor();
    if (early > 0) await page.clock.runFor(early);
    assert.deepEqual(await page.evaluate(() => window.liveTimers()), { intervals: 1, ends: 1, frames: 1 }, `${early} ms: running`);
    await page.evaluate(() => window.unmountStress());
    assert.deepEqual(await page.evaluate(() => window.liveTimers()), { intervals: 0, ends: 0, frames: 0 }, `${early} ms: cancelled`);
    await page.clock.runFor(10000);
    assert.deepEqual(await page.evaluate(() => window.calls), [], `${early} ms: nothing sent`);
    assert.equal(await page.evaluate(() => window.__stress), undefined, `${early} ms: no report`);
    assert.deepEqual(page.errors, []);
  }
});
