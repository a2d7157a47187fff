// The first run of the real program from Chromium: the own AI service saved in Settings, a project
// from a use case, its plan approved, and every step run by the page's run-all loop.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { screenshotPath } from '../browser/harness.js';
import { FAKE_MODEL } from './fake-ai.js';
import { approveAndStart, call, connectOwnService, newProject, nthRunEnd, receivedEvents, sentCalls, startApp, pageErrors } from './kit.js';

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  const how = await app?.stop();
  assert.deepEqual(how, { code: 0, signal: null }, 'the program ends cleanly on SIGTERM');
});

test('the own service saved in Settings is ready; a brainstorm is planned, approved and run to the end', async () => {
  const page = await app.page();
  const own = await connectOwnService(page, app.ai);
  await own.getByText('Ready', { exact: true }).waitFor();
  await own.getByText(`It answered and offers: ${FAKE_MODEL}.`).waitFor();
  await own.screenshot({ path: screenshotPath('e2e-own-service.png'), animations: 'disabled' });
  const routes = await call(page, 'api_routes');
  assert.deepEqual(
    routes.find((r) => r.route === 'R13'),
    { route: 'R13', state: 'ready', address: app.ai.url, model: FAKE_MODEL, has_key: false },
  );
  assert.ok(app.ai.requests.some((r) => r.method === 'GET' && r.path === '/v1/models'), 'the check asked for the models');
  assert.equal(app.ai.requests.every((r) => r.headers.authorization === undefined), true, 'no key is sent');

  await newProject(page, { card: /Brainstorm/, brief: 'Should we add a shared family calendar to our meal-planning app?', name: 'calendar' });
  const [[, workflow]] = await sentCalls(page, 'use_workflow');
  assert.deepEqual([workflow.name, workflow.author[0], workflow.author[1]], ['brainstorm', 'R13', FAKE_MODEL]);
  const planned = await call(page, 'get_state', { engine: 'live' });
  assert.equal(planned.name, 'calendar');
  const stageIds = planned.plan.stages.map((s) => s.id);
  assert.ok(stageIds.length > 3, 'the use case brings its plan');
  assert.notEqual(planned.gate, 'allowed', 'nothing runs before the approval');

  await approveAndStart(page);
  // The busy line shows the core's progress while the steps run.
  await page.locator('.busy-block .busy').filter({ hasText: /^Working: / }).first().waitFor();
  assert.equal(await nthRunEnd(page), 'finished');
  await page.getByRole('heading', { name: /All steps have results/ }).waitFor();
  // The sidebar reads the project list again once the run ended.
  await page.locator('nav.sidebar .run-row').filter({ hasText: `Finished${stageIds.length}/${stageIds.length}` }).waitFor();
  await page.screenshot({ path: screenshotPath('e2e-run-finished.png'), animations: 'disabled' });

  const loop = (await sentCalls(page, 'run_stage', 'run_wave', 'notify_run')).map(([c, a]) => [c, a.stageId ?? a.stageIds ?? a.outcome]);
  const ran = loop.flatMap(([c, x]) => (c === 'run_stage' ? [x] : c === 'run_wave' ? x : []));
  assert.deepEqual([...ran].sort(), [...stageIds].sort(), 'every step ran once');
  assert.ok(loop.some(([c, x]) => c === 'run_wave' && x.length > 1), 'steps ready together ran as a wave');
  assert.deepEqual(loop.at(-1), ['notify_run', 'finished'], 'the run ends with notify_run');

  const events = (await receivedEvents(page)).map(([, e]) => e);
  assert.ok(events.some((e) => e.event === 'started'), 'a start line');
  assert.ok(events.some((e) => e.event === 'progress' && String(e.line).length > 0), 'progress lines');
  const finished = events.filter((e) => e.event === 'finished');
  assert.ok(finished.length > 0 && finished.every((e) => e.ok === true), JSON.stringify(finished));

  const done = await call(page, 'get_state', { engine: 'live' });
  assert.equal(done.gate, 'allowed');
  assert.deepEqual(done.failures, {});
  for (const id of stageIds) {
    assert.ok(
      done.artifacts.some((a) => a.name === id),
      `step ${id} ends with a result: ${JSON.stringify(done.artifacts.map((a) => a.name))}`,
    );
  }
  assert.equal(app.ai.chats().length >= stageIds.length, true, 'each step asked the own service');

  // This session has no desktop: the final document offers nothing that cannot work and gives each
  // file's place instead, and the program refuses to open or show a file with that place.
  await page.getByRole('tab', { name: 'Results & sharing' }).click();
  const finals = page.locator('section.final-files');
  await finals.locator('.no-desktop').waitFor();
  const made = await call(page, 'final_files');
  assert.equal(made.desktop, false);
  assert.ok(made.files.length > 0, JSON.stringify(made));
  assert.equal(await finals.getByRole('button').count(), 0);
  assert.deepEqual(await finals.locator('.file-place').allTextContents(), made.files.map((f) => f.path));
  const refusal = (command) => call(page, command, { path: made.files[0].path }).then(() => 'done', (e) => e.message);
  assert.equal(
    await refusal('open_export'),
    `Fernhive is running without a desktop here, so it cannot open files. This one is at ${made.files[0].path}`,
  );
  assert.equal(
    await refusal('reveal_export'),
    `Fernhive is running without a desktop here, so no file manager can show this. It is at ${made.files[0].path}`,
  );
  assert.deepEqual(app.opened(), [], 'nothing was handed to an opener');
  assert.deepEqual(pageErrors(page), []);
});
