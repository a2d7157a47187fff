// Shared set-up of the project tab tests: project alpha over the lab page's fake bridge, opened on one tab.

export function projectView(extra = {}) {
  return {
    open: true,
    name: 'alpha',
    brief: 'Write the note',
    plan: {
      brief: 'Write the note',
      stages: ['a', 'b', 'c', 'd'].map((id) => ({ id, title: `Step ${id.toUpperCase()}`, owner_role: 'writer' })),
      team: [{ role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' }],
    },
    role_info: {},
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
    ...extra,
  };
}

/**
 * Project alpha over the fake bridge of the lab page, opened on tab `tab`; `answers` are set as the
 * bridge's answers, `setup` runs in the page for answers that are functions.
 */
export async function projectTab(browser, server, tab, view, { answers = {}, setup = null, fallback = false, reducedMotion = 'no-preference', colorScheme = 'light' } = {}) {
  const page = await browser.newPage({ paused: true, reducedMotion, colorScheme });
  await page.addInitScript((tab) => {
    sessionStorage.setItem('fernhive:tab', tab);
    window.listenDragDrop = (handler) => {
      window.dropHandler = handler;
      return Promise.resolve(() => {});
    };
  }, tab);
  await page.goto(`${server.url}/lab.html?show=shell&bridge${fallback ? '&fallback' : ''}`);
  await page.locator('.shell').waitFor();
  await page.evaluate(
    ({ view, answers }) => {
      Object.assign(window.answers, {
        projects_overview: [{ name: 'alpha', brief: '', steps_done: 0, steps_total: 4, steps_failed: 0, approved: true, outcome: 'Case study', last_at: 0, archived: false }],
        open_project: null,
        get_state: view,
        spend_status: { tokens: { cap: 1000000, spent: 250000, held: 0, available: 750000, unknown_charges: 0 }, dollars: null },
        ...answers,
      });
    },
    { view, answers },
  );
  if (setup) await page.evaluate(setup);
  const sidebar = page.locator('nav.sidebar');
  await sidebar.getByRole('button', { name: 'Settings' }).click();
  await sidebar.getByRole('button', { name: 'All projects' }).click();
  await page.locator('.project-list .run-row', { hasText: 'alpha' }).first().click();
  await page.locator('.tab-body').waitFor();
  return page;
}

