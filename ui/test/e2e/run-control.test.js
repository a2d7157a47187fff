// Runs of the real program that wait, stop and hold the open project: the own service's 429
// answers with their countdown, Stop during a slow step, and a refused switch of project.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { appSuite, approveAndStart, call, failedNotes, newProject, nthRunEnd, openByPalette, pageErrors, receivedEvents, sentCalls } from './kit.js';

const suite = appSuite();

const BRIEF = 'Should we offer a yearly plan at a discount?';

/**
 * Makes project `name` from the quick brainstorm, scripts `answers` for its first requests and
 * approves and starts it; resolves once the first step asked the service, with the count of chat
 * requests before it and of the run ends before it.
 */
async function startRun(name, answers, { beforeStart = () => {} } = {}) {
  const { app, page } = suite;
  await newProject(page, { card: /Quick brainstorm/, brief: BRIEF, name });
  const asked = app.ai.chats().length;
  const ends = (await sentCalls(page, 'notify_run')).filter(([, a]) => a.outcome !== 'waiting').length;
  app.ai.script(...answers);
  const shown = beforeStart();
  await approveAndStart(page);
  await app.ai.untilChats(asked + 1);
  return { asked, ends, shown };
}

test('a step answered twice with 429 and then with text counts down each wait and finishes', async () => {
  const { app, page } = suite;
  // The countdown shows on the busy line while the step waits (about two seconds in all).
  const { asked: before, ends, shown } = await startRun('yearly', [{ status: 429 }, { status: 429 }, { text: 'The decision, framed.' }], {
    beforeStart: () => page.locator('.busy-block .busy').filter({ hasText: /^Working: .* Retrying in 1 second\.$/ }).waitFor(),
  });
  await shown;
  assert.equal(await nthRunEnd(page, ends + 1), 'finished', (await failedNotes(page)).join('\n'));

  const first = app.ai.chats().slice(before, before + 3);
  assert.deepEqual(first.map((r) => r.answered.status ?? 200), [429, 429, 200], 'the same step was asked again after each wait');
  const countdown = (await receivedEvents(page)).filter(([, e]) => e.event === 'progress' && /Retrying in/.test(e.line));
  // The line is sampled twice a second, so the two equal waits may show as one line.
  assert.ok(countdown.length >= 1, 'the countdown came over the channel');
  assert.ok(countdown.every(([, e]) => e.line.endsWith('Retrying in 1 second.')), JSON.stringify(countdown));
  assert.ok((await sentCalls(page, 'notify_run')).some(([, a]) => a.outcome === 'waiting'), 'the wait asked for the waiting alert');
  const state = await call(page, 'get_state', { engine: 'live' });
  assert.deepEqual(state.failures, {});
  await page.getByRole('heading', { name: /All steps have results/ }).waitFor();
});

test('Stop during a slow step ends the run as stopped with nothing more sent; the next run starts and finishes', async () => {
  const { app, page } = suite;
  // A request already sent is not called back: the slow step ends when its answer comes.
  const { asked, ends } = await startRun('stopping', [{ text: 'The decision, framed.', delayMs: 3_000 }]);
  const runbar = page.locator('#plan-approval');
  await runbar.getByRole('button', { name: /^Stop/ }).click();
  assert.equal(await nthRunEnd(page, ends + 1), 'stopped');
  await page.waitForFunction(() => document.querySelector('.busy-block') === null);
  assert.ok((await sentCalls(page, 'stop_run')).length > 0, 'Stop reached the core');
  assert.equal(app.ai.chats().length, asked + 1, 'no step was started after Stop');
  const stopped = await call(page, 'get_state', { engine: 'live' });
  assert.ok(stopped.artifacts.length < stopped.plan.stages.length);

  // The next run starts normally and runs the rest to the end.
  await runbar.getByRole('button', { name: /Run all steps|Run the rest/ }).click();
  assert.equal(await nthRunEnd(page, ends + 2), 'finished', (await failedNotes(page)).join('\n'));
  const done = await call(page, 'get_state', { engine: 'live' });
  assert.deepEqual(done.failures, {});
  assert.deepEqual(new Set(done.artifacts.map((a) => a.name)), new Set(done.plan.stages.map((s) => s.id)), 'every step has its result');
});

test('opening another project while a step runs is refused and the running project stays on screen', async () => {
  const { page } = suite;
  const { ends } = await startRun('holding', [{ text: 'The decision, framed.', delayMs: 4_000 }]);
  await openByPalette(page, 'yearly');
  await page.getByText('Finish or stop the current work before you open another project.').waitFor();
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'holding');
  assert.equal((await call(page, 'get_state', { engine: 'live' })).name, 'holding', 'the core kept its open project');
  // The run goes on in its own project to the end.
  assert.equal(await nthRunEnd(page, ends + 1), 'finished');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'holding');
  assert.deepEqual(pageErrors(page), []);
});
