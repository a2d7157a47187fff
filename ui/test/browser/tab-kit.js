// Shared set-up of the project tab tests: project alpha over the lab page's fake bridge, opened on one tab.

import { openFromHome, stateView } from './project-kit.js';

/** The state view of project alpha, with an approved plan of four steps. */
export function projectView(extra = {}) {
  return stateView('alpha', extra);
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
  await openFromHome(page, 'alpha');
  await page.locator('.tab-body').waitFor();
  return page;
}


/**
 * Runs `act` (a click that starts guarded work) and waits for the refresh that ends the guard: the
 * frame's refresh asks `spend_status` after the state view, so a new call comes after the guard
 * would have put a failure in the project's notice.
 */
export async function afterGuard(page, act) {
  const before = await page.evaluate(() => window.calls.filter(([c]) => c === 'spend_status').length);
  await act();
  await page.waitForFunction((n) => window.calls.filter(([c]) => c === 'spend_status').length > n, before);
}
