// Measures the Usage & limits tab of a busy project: 10,000 usage rows over 200 models, in headless
// Chromium with the production build of React over the fake desktop bridge of the browser tests.
// Run after the build:
//   node bench/ui_usage_render.mjs [rounds]   (from the repository root)
// It times (1) drawing the tab, from the click on its tab until the grouped table is in the document
// and the next frame has started, and (2) switching the grouping (Day, Month, Role, Model) the same way.
// Target: under 100 ms each.
import { join } from 'node:path';
import { UI_ROOT, buildTestPage, openBrowser, startServer } from '../ui/test/browser/harness.js';

const ROWS = 10000;
const MODELS = 200;
const rounds = Number(process.argv[2] || 5);

function usageView() {
  const models = Array.from({ length: MODELS }, (_, i) => `provider-${i % 7}/model-${i + 1}`);
  const start = Date.parse('2025-06-01T00:00:00Z') / 1000;
  const rows = Array.from({ length: ROWS }, (_, i) => ({
    at: start + i * 1800,
    task: i % 50 === 0 ? 'plan' : `t${i}`,
    role: ['writer', 'reviewer', 'researcher', 'editor'][i % 4],
    route: 'R12',
    model: models[i % MODELS],
    tokens: i % 13 === 0 ? null : 500 + (i % 900),
    dollars: i % 11 === 0 ? null : 0.0001 * (i % 300),
  }));
  return {
    open: true,
    name: 'bench',
    brief: 'A long project',
    plan: {
      brief: 'A long project',
      stages: Array.from({ length: 20 }, (_, i) => ({ id: `s${i + 1}`, title: `Step ${i + 1}`, owner_role: 'writer' })),
      team: [{ role: 'writer', route: 'R12', model: models[0], effort: 'medium' }],
    },
    role_info: {},
    problems: [],
    gate: 'allowed',
    artifacts: Array.from({ length: 12 }, (_, i) => ({ name: `s${i + 1}`, from_task: `t${i + 1}` })),
    sources: [],
    review: {},
    failures: {},
    usage_rows: rows,
    tokens_by_model: models.map((model, i) => ({ route: 'R12', model, tokens: i % 17 === 0 ? null : 10000 + i * 37, unknown_token_steps: i % 5 })),
    steps: Array.from({ length: 12 }, (_, i) => ({ step: `t${i + 1}`, tokens: '1234', plan_window: 'unknown' })),
    timings: {},
    meters: { tokens: '5123456 (769 entries unknown)', plan_window: 'weekly 42%, five_hour 12%', api_dollars: '$14.95 (910 entries unknown)' },
    app: { opens: false },
    policy: { guardrails: { send_outside: 'ask_each_time', delete_files: 'never', checkers_read_only: true }, matrix: {}, pending: [] },
    budget: { limit: 6000000, spent: 5123456, available: 876544, paused: false, unknown_charges: 3 },
    project_limit: { cap: 20, spent: 14.95, held: 0, available: 5.05, unknown_charges: 2, locked: null },
  };
}

// Runs in the page: clicks `name` among the elements of `selector` and times until `ready` holds
// (the update is in the document) and until the next frame after that starts.
function timeClick({ selector, name, ready }) {
  const target = [...document.querySelectorAll(selector)].find((el) => el.textContent.trim().startsWith(name));
  const isReady = () => [...document.querySelectorAll(ready.selector)].some((el) => el.textContent.trim() === ready.text);
  return new Promise((done) => {
    const observer = new MutationObserver(() => {
      if (!isReady()) return;
      observer.disconnect();
      const committed = performance.now() - t0;
      requestAnimationFrame(() => done({ committed, framed: performance.now() - t0 }));
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    const t0 = performance.now();
    target.click();
  });
}

const pages = await buildTestPage('lab', join(UI_ROOT, 'test', 'browser', 'pages', 'widget-lab.jsx'));
const server = await startServer({ extraRoots: [pages] });
const browser = await openBrowser();
const draws = [];
const switches = [];
try {
  for (let round = 0; round <= rounds; round += 1) {
    const page = await browser.newPage({ fakeClock: false, reducedMotion: 'reduce' });
    await page.goto(`${server.url}/lab.html?show=shell&bridge`);
    await page.locator('.shell').waitFor();
    await page.evaluate((view) => {
      window.answers.projects_overview = [
        { name: 'bench', brief: 'A long project', steps_done: 12, steps_total: 20, steps_failed: 0, approved: true, outcome: 'Case study', last_at: 0, archived: false },
      ];
      window.answers.get_state = view;
      window.answers.spend_status = { tokens: { cap: 10000000, spent: 5123456, held: 0, available: 4876544, unknown_charges: 0 }, dollars: null };
    }, usageView());
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'All projects' }).click();
    await page.locator('.project-list .run-row', { hasText: 'bench' }).first().click();
    await page.getByRole('tab', { name: 'Sources' }).waitFor();
    await page.getByRole('tab', { name: 'Sources' }).click();
    await page.locator('.sources-tab').waitFor();
    const draw = await page.evaluate(timeClick, { selector: '[role="tab"]', name: 'Usage & limits', ready: { selector: '.usage-table th', text: 'Day' } });
    const times = [];
    for (const name of ['Month', 'Role', 'Model', 'Day']) {
      times.push(await page.evaluate(timeClick, { selector: '[role="tablist"][aria-label="Group usage by"] [role="tab"]', name, ready: { selector: '.usage-table th', text: name } }));
    }
    await page.context().close();
    // The first round warms up the renderer and is not counted.
    if (round > 0) {
      draws.push(draw);
      switches.push(...times);
    }
  }
} finally {
  await browser.close();
  await server.close();
}

const summary = (list, key) => {
  const sorted = list.map((x) => x[key]).sort((a, b) => a - b);
  const mean = sorted.reduce((s, x) => s + x, 0) / sorted.length;
  return `mean ${mean.toFixed(1)} ms, median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
};
console.log(`Usage & limits with ${ROWS.toLocaleString('en-US')} usage rows and ${MODELS} models, ${draws.length} rounds`);
console.log(`Drawing the tab: committed ${summary(draws, 'committed')}; to the next frame ${summary(draws, 'framed')}`);
console.log(`Switching the grouping: committed ${summary(switches, 'committed')}; to the next frame ${summary(switches, 'framed')}`);
