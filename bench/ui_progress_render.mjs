// Measures how the project screen keeps up with a run's progress events: a 60-step plan on Plan &
// work receives 1,000 progress events at 200 a second over the fake desktop bridge of the browser
// tests, in headless Chromium with the production build of React. Run after the build:
//   node bench/ui_progress_render.mjs [rounds]   (from the repository root)
// For each event it takes the time from handing the event to the page until the busy line in the
// document shows it (the re-render and commit), and over the whole stream the longest gap between
// two animation frames. Target: every event drawn within one 16 ms frame.
import { join } from 'node:path';
import { UI_ROOT, buildTestPage, openBrowser, startServer } from '../ui/test/browser/harness.js';

const STEPS = 60;
const EVENTS = 1000;
const PER_SECOND = 200;
const FRAME_MS = 16;
const rounds = Number(process.argv[2] || 3);

function planView() {
  const stages = Array.from({ length: STEPS }, (_, i) => ({
    id: `s${i + 1}`,
    title: `Step ${i + 1}: gather and check the figures of section ${i + 1}`,
    owner_role: i % 4 === 3 ? 'reviewer' : 'writer',
    ...(i > 0 ? { after: [`s${i}`] } : {}),
  }));
  return {
    open: true,
    name: 'bench',
    brief: 'A long plan',
    plan: {
      brief: 'A long plan',
      stages,
      team: [
        { role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' },
        { role: 'reviewer', route: 'R12', model: 'mistralai/mistral-small-2603', effort: 'high' },
      ],
    },
    role_info: { reviewer: { side: 'checking', label: 'Reviewer' } },
    problems: [],
    gate: 'allowed',
    artifacts: [],
    sources: [],
    review: {},
    failures: {},
    usage_rows: [],
    timings: {},
    app: { opens: false },
    policy: { guardrails: { send_outside: 'ask_each_time', delete_files: 'never', checkers_read_only: true }, matrix: {}, pending: [] },
    budget: null,
    project_limit: null,
  };
}

// Runs in the page: emits the events on schedule, times each until the busy line shows it, and
// records every animation frame meanwhile.
function stream({ events, perSecond }) {
  return new Promise((done) => {
    const busyText = () => document.querySelector('.busy-block .busy')?.textContent ?? '';
    const frames = [];
    let streaming = true;
    const onFrame = (t) => {
      frames.push(t);
      if (streaming) requestAnimationFrame(onFrame);
    };
    requestAnimationFrame(onFrame);
    const drawn = [];
    const interval = 1000 / perSecond;
    const start = performance.now() + 50;
    let i = 0;
    const next = () => {
      if (i === events) {
        streaming = false;
        requestAnimationFrame(() => done({ drawn, frames }));
        return;
      }
      const line = `Reading source ${i + 1} of ${events}`;
      const sent = performance.now();
      const observer = new MutationObserver(() => {
        if (busyText().endsWith(line)) {
          observer.disconnect();
          drawn.push(performance.now() - sent);
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      window.emit('run_stage', { event: 'progress', line });
      i += 1;
      setTimeout(next, Math.max(0, start + i * interval - performance.now()));
    };
    setTimeout(next, 50);
  });
}

const pages = await buildTestPage('lab', join(UI_ROOT, 'test', 'browser', 'pages', 'widget-lab.jsx'));
const server = await startServer({ extraRoots: [pages] });
const browser = await openBrowser();
const results = [];
try {
  for (let round = 0; round <= rounds; round += 1) {
    const page = await browser.newPage({ fakeClock: false });
    await page.goto(`${server.url}/lab.html?show=shell&bridge`);
    await page.locator('.shell').waitFor();
    await page.evaluate((view) => {
      window.answers.projects_overview = [
        { name: 'bench', brief: 'A long plan', steps_done: 0, steps_total: 60, steps_failed: 0, approved: true, outcome: 'Case study', last_at: 0, archived: false },
      ];
      window.answers.get_state = view;
      window.answers.spend_status = { tokens: null, dollars: null };
      window.answers.ready_stages = ['s1'];
      window.holds.run_stage = true;
    }, planView());
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'All projects' }).click();
    await page.locator('.project-list .run-row', { hasText: 'bench' }).first().click();
    await page.getByRole('list', { name: 'Steps' }).waitFor();
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    await page.evaluate(() => window.emit('run_stage', { event: 'started', engine: 'live', what: 'stage s1' }));
    await page.getByText('Working: stage s1 on live').waitFor();
    const { drawn, frames } = await page.evaluate(stream, { events: EVENTS, perSecond: PER_SECOND });
    await page.evaluate(() => window.release('run_stage', 'replay'));
    await page.context().close();
    if (drawn.length !== EVENTS) throw new Error(`only ${drawn.length} of ${EVENTS} events were drawn`);
    const gaps = frames.slice(1).map((t, k) => t - frames[k]);
    // The first round warms up the renderer and is not counted.
    if (round > 0) results.push({ drawn, longestGap: Math.max(...gaps) });
  }
} finally {
  await browser.close();
  await server.close();
}

const all = results.flatMap((r) => r.drawn).sort((a, b) => a - b);
const at = (q) => all[Math.min(all.length - 1, Math.floor(q * all.length))];
const mean = all.reduce((s, x) => s + x, 0) / all.length;
const longestGap = Math.max(...results.map((r) => r.longestGap));
const late = all.filter((x) => x > FRAME_MS).length;
const ms = (x) => `${x.toFixed(2)} ms`;
console.log(`${STEPS}-step plan, ${EVENTS} progress events at ${PER_SECOND}/s, ${results.length} rounds`);
console.log(
  `Time per re-render (event to busy line in the document): mean ${ms(mean)}, median ${ms(at(0.5))}, ` +
    `p95 ${ms(at(0.95))}, p99 ${ms(at(0.99))}, max ${ms(all.at(-1))}`,
);
console.log(`Events drawn later than one ${FRAME_MS} ms frame: ${late} of ${all.length}`);
console.log(`Longest gap between two animation frames: ${ms(longestGap)} (${(longestGap / FRAME_MS).toFixed(2)} frames)`);
