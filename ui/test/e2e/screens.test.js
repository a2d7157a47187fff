// What the screens say on the real program: the guardrail chip when one model both writes and
// checks, a project whose later run of a finished step failed, and "Open" on a made file that no
// application on the desktop takes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshotPath } from '../browser/harness.js';
import { appSuite, approveAndStart, call, newProject, nthRunEnd, pageErrors, sentCalls } from './kit.js';

// "Open" and "Show in Files" go to the desktop, which the recording opener stands in for.
const suite = appSuite({ desktop: true });

const SECOND_PASS = 'the check is a second pass rather than an independent opinion';

test('one model of one service writing and checking: the guardrail chip says what the approval board says', async () => {
  const { page } = suite;
  await newProject(page, { card: /Writing/, brief: 'Write a short note on what callers ask about claims.', name: 'callers' });
  const { plan } = await call(page, 'get_state', { engine: 'live' });
  assert.equal(new Set(plan.team.map((a) => `${a.route} ${a.model}`)).size, 1, JSON.stringify(plan.team));
  const chip = page.locator('.guard-strip .guard-chip').first();
  assert.equal(await chip.textContent(), 'Checked in a second pass rather than an independent opinion');
  await page.getByRole('button', { name: 'Review and approve' }).click();
  const card = page.locator('.board-card').first();
  await card.waitFor();
  assert.ok((await card.textContent()).includes(SECOND_PASS), await card.textContent());
  await page.screenshot({ path: screenshotPath('e2e-second-pass.png') });
  await page.keyboard.press('Escape');
  await card.waitFor({ state: 'detached' });
});

test('a later run of a finished step that fails keeps every result, and the step and the project read as failed', async () => {
  const { app, page } = suite;
  await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
  await page.locator('.project-list .run-row', { hasText: 'callers' }).click();
  await approveAndStart(page);
  assert.equal(await nthRunEnd(page, 1), 'finished');
  const { plan } = await call(page, 'get_state', { engine: 'live' });
  const first = plan.stages[0];

  app.ai.script({ status: 400, body: { error: { message: 'The request was refused.' } } });
  await page.locator(`#step-${first.id} .node-btn`).click();
  await page.getByRole('button', { name: 'Run again' }).click();
  await page.locator('.step-failed').waitFor();
  const state = await call(page, 'get_state', { engine: 'live' });
  assert.deepEqual(Object.keys(state.failures), [first.id]);
  assert.deepEqual(new Set(state.artifacts.map((a) => a.name)), new Set(plan.stages.map((s) => s.id)), 'every step keeps a result');

  // The step says what happened and every step keeps its result; the project is not finished while
  // a step's latest run failed, in the sidebar and on Home.
  assert.match(await page.locator(`#step-${first.id}`).getAttribute('class'), /\bfailed\b/);
  const runbar = page.locator('#plan-approval');
  assert.equal(await runbar.locator('h2').evaluate((h) => h.firstChild.textContent.trim()), 'All steps have results');
  assert.equal(await runbar.locator('.status-pill').textContent(), 'Failed');
  const open = page.locator('nav.sidebar .run-row.sel');
  await open.locator('.meta', { hasText: '1 step failed' }).waitFor();
  assert.equal(await open.locator('.meta', { hasText: 'Finished' }).count(), 0);
  await page.screenshot({ path: screenshotPath('e2e-failed-rerun.png') });
  await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
  const row = page.locator('.project-list .project-row', { hasText: 'callers' });
  await row.locator('.status-pill').waitFor();
  assert.equal(await row.locator('.status-pill').getAttribute('title'), '1 step failed');
  assert.equal(await row.locator('.run-count').textContent(), `${plan.stages.length} of ${plan.stages.length} steps`);
  // The cost line under the header keeps its space from the header's rule.
  const gap = await page.evaluate(() => {
    const line = document.querySelector('.all-projects-cost');
    return line ? line.getBoundingClientRect().top - document.querySelector('.home > .toolbar').getBoundingClientRect().bottom : null;
  });
  assert.ok(gap === null || gap >= 12, `${gap} px under the header rule`);
  assert.deepEqual(pageErrors(page), []);
});

test('"Open" on a made file no application takes: the card says so and keeps "Show in Files"', async () => {
  const { app, page } = suite;
  await page.locator('.project-list .run-row', { hasText: 'callers' }).click();
  await page.getByRole('tab', { name: 'Results & sharing' }).click();
  const sheet = page.locator('section.final-files');
  await sheet.waitFor();
  const line = sheet.locator('.file-line').first();
  const before = app.opened().length;

  app.openerEndsWith(3);
  await line.getByRole('button', { name: 'Open' }).click();
  const sentence = 'No app on this computer could open this file. Use Show in Files to find it in the file manager.';
  await sheet.getByRole('alert').filter({ hasText: sentence }).waitFor();
  assert.equal(app.opened().length, before + 1, 'the desktop opener was asked');
  await page.screenshot({ path: screenshotPath('e2e-open-failed.png') });

  // The way on: the file manager, here the made file's folder through the opener.
  app.openerEndsWith(0);
  await line.getByRole('button', { name: 'Show in Files' }).click();
  await page.waitForFunction(() => window.e2eCalls.some(([c]) => c === 'reveal_export'));
  const deadline = Date.now() + 30_000;
  while (app.opened().length < before + 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const [opened] = await sentCalls(page, 'open_export');
  assert.equal(app.opened().at(-1), opened[1].path.replace(/\/[^/]+$/, ''), 'the folder of the file is shown');
  await sheet.getByRole('alert').waitFor({ state: 'detached' });
  assert.deepEqual(pageErrors(page), []);
});
