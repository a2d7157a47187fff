// Reviews and held actions in the real program: an action that waits under an "ask" policy shows in
// the decision inbox and goes ahead once approved; a second opinion with one finding, its decision
// and the owner's revision.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { promptOf } from './fake-ai.js';
import { appSuite, approveAndStart, call, newProject, nthRunEnd, pageErrors, sentCalls } from './kit.js';

const suite = appSuite();

const CLAIM = 'The framing never names who decides.';

test('an action held by an "ask" policy waits in the inbox; a finding is accepted and the owner revises', async () => {
  const { app, page } = suite;
  await newProject(page, { card: /Quick brainstorm/, brief: 'Should we offer a yearly plan at a discount?', name: 'yearly-plan' });
  const { plan, policy } = await call(page, 'get_state', { engine: 'live' });
  const held = plan.stages[1];
  // The second step's owner must ask before its result is kept.
  const matrix = structuredClone(policy.matrix);
  matrix[held.owner_role] = { ...matrix[held.owner_role], artifact: 'ask' };
  await call(page, 'set_action_policy', { matrix });

  await approveAndStart(page);
  assert.equal(await nthRunEnd(page, 1), 'failed', 'the run ends at the held step');
  const waiting = (await call(page, 'get_state', { engine: 'live' })).policy.pending;
  assert.equal(waiting.length, 1, JSON.stringify(waiting));
  assert.equal(waiting[0].action.stage, held.id);

  await page.locator('nav.sidebar').getByRole('button', { name: /Decision inbox/ }).click();
  const card = page.locator('.decision-card').filter({ hasText: 'yearly-plan' });
  await card.waitFor();
  assert.match(await card.locator('.eyebrow').textContent(), /action/);
  assert.match(await card.textContent(), new RegExp(`Step: ${held.id}`));
  await card.getByRole('button', { name: 'Review in project' }).click();

  const requests = page.locator('section.pending-actions');
  await requests.getByRole('button', { name: 'Approve once' }).click();
  await requests.waitFor({ state: 'detached' });
  await page.locator('#plan-approval').getByRole('button', { name: /Run the rest|Run all steps/ }).click();
  assert.equal(await nthRunEnd(page, 2), 'finished');
  const afterRun = await call(page, 'get_state', { engine: 'live' });
  assert.deepEqual(afterRun.policy.pending, []);
  assert.deepEqual(afterRun.failures, {});

  // A second opinion on the first step's result: one finding, accepted, then the owner's revision.
  const first = plan.stages[0];
  app.ai.findings = [{ id: 'F1', claim: CLAIM, evidence: 'the opening paragraph' }];
  await page.locator(`#step-${first.id} .node-btn`).click();
  const review = page.locator('section.review');
  await review.getByRole('button', { name: /Ask for a second opinion|Check again/ }).click();
  const finding = review.locator('li.finding').filter({ hasText: CLAIM });
  await finding.waitFor();
  await finding.getByRole('button', { name: 'Accept' }).click();
  await finding.getByText('Accepted').waitFor();
  const [[, decided]] = await sentCalls(page, 'decide');
  assert.deepEqual([decided.finding, decided.decision], ['F1', 'accept']);

  const asked = app.ai.chats().length;
  app.ai.script({ text: 'The framing, revised: the finance lead decides.' });
  await review.getByRole('button', { name: /address 1 accepted finding/ }).click();
  await page.waitForFunction(() => window.e2eCalls.some(([c]) => c === 'revise'));
  await review.getByText(/version 2/).waitFor();
  const revision = app.ai.chats()[asked];
  assert.ok(promptOf(revision).includes(CLAIM), 'the owner is asked to answer the accepted finding');
  const revised = await call(page, 'get_state', { engine: 'live' });
  const record = Object.values(revised.review).find((r) => r.version === 2);
  assert.ok(record, JSON.stringify(revised.review));
  assert.deepEqual(pageErrors(page), []);
});
