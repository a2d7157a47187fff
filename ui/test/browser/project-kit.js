// The project screen over the fake bridge of the widget lab, shared by the project tests: a state view
// of an approved plan, the shell with projects alpha and beta, and opening a project from Home.
const row = (name) => ({ name, brief: `Brief of ${name}`, steps_done: 0, steps_total: 4, steps_failed: 0, approved: true, outcome: 'Case study', last_at: 0, archived: false });

// A state view of an approved plan of four steps that all wait only for nothing (each names a missing step).
export function stateView(name, extra = {}) {
  return {
    open: true,
    name,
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

/** The shell over the fake bridge, with projects alpha and beta; `views` gives each project's state view. */
export async function bridgedShell(browser, server, { views = {}, reducedMotion = 'no-preference', colorScheme = 'light' } = {}) {
  const page = await browser.newPage({ paused: true, reducedMotion, colorScheme });
  await page.goto(`${server.url}/lab.html?show=shell&bridge`);
  await page.locator('.shell').waitFor();
  await page.evaluate(
    ({ rows, views }) => {
      window.views = views;
      window.openName = null;
      window.answers.projects_overview = rows;
      window.answers.open_project = ({ name }) => {
        window.openName = name;
        return null;
      };
      // A fresh copy each time, as the bridge gives: the page never holds the test's own object, so a
      // change the test makes shows only through the page's next fetch.
      window.answers.get_state = () => structuredClone(window.views[window.openName]);
      window.answers.spend_status = { tokens: null, dollars: null };
    },
    { rows: [row('alpha'), row('beta')], views: { alpha: stateView('alpha'), beta: stateView('beta'), ...views } },
  );
  return page;
}

export async function openFromHome(page, name) {
  // Home asks for the project list again whenever it is entered.
  const sidebar = page.locator('nav.sidebar');
  await sidebar.getByRole('button', { name: 'Settings' }).click();
  await sidebar.getByRole('button', { name: 'All projects' }).click();
  await page.locator('.project-list .run-row', { hasText: name }).first().click();
}

export async function openProject(page, name) {
  await openFromHome(page, name);
  await page.getByRole('heading', { level: 1, name }).waitFor();
  await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
}

