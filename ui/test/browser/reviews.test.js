// Reviews on Plan & work over the fake bridge: the review panel and its findings, the checkers line of
// a step, and the code review board with its drafts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath, settled } from './harness.js';
import { bridgedShell, openProject, stateView } from './project-kit.js';

const lab = labSuite();

const WRITER = { role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' };
const REVIEWER = { role: 'reviewer', route: 'R3', model: 'claude-sonnet', effort: 'high' };
const HEAD = 'ab'.repeat(32);
const finding = (id, extra = {}) => ({
  id,
  claim: `Claim ${id}`,
  evidence: `Evidence ${id}`,
  decision: null,
  reason: null,
  escalated: false,
  ...extra,
});
const review = (findings, reviewers = { reviewer: 'valid' }, extra = {}) => ({
  a: { owner: 'writer', version: 1, head: HEAD, reviewers, findings, ...extra },
});

/** Project alpha with step A focused and done; `extra` is laid over its state view. */
async function stepA(extra = {}, { answers = {}, team = [WRITER, REVIEWER], pick = 'a', ...options } = {}) {
  const base = stateView('alpha');
  const view = stateView('alpha', { plan: { ...base.plan, team }, artifacts: [{ name: 'a', file: 'a-1.md' }], ...extra });
  const page = await bridgedShell(lab.browser, lab.server, { views: { alpha: view }, ...options });
  await page.evaluate((more) => Object.assign(window.answers, { read_artifact: 'The result.', ...more }), answers);
  await openProject(page, 'alpha');
  await page.locator(`#step-${pick} .node-btn`).click();
  await page.locator('section.focus').waitFor();
  return page;
}

const calls = (page, command) => page.evaluate((c) => window.calls.filter(([n]) => n === c).map(([, a]) => a), command);
const withoutChannel = (list) => list.map(({ onEvent, ...rest }) => rest);
const panel = (page) => page.locator('section.review');
const buttonsOf = (locator) => locator.getByRole('button').allTextContents();

describe('review panel', () => {
  test('the second-opinion button and the reviewer choice', async () => {
    const cases = [
      { name: 'before any review', reviewers: {}, team: [WRITER, REVIEWER], button: 'Ask for a second opinion', chips: [] },
      { name: 'after a review', reviewers: { reviewer: 'valid' }, team: [WRITER, REVIEWER], button: 'Check again', chips: ['Reviewer found nothing to change'] },
      { name: 'an out-of-date check', reviewers: { reviewer: 'invalidated' }, team: [WRITER, REVIEWER], button: 'Check again', chips: ['Reviewer: check is out of date'] },
      { name: 'a team of only the owner', reviewers: {}, team: [WRITER], button: null, chips: [] },
    ];
    for (const c of cases) {
      const page = await stepA({ review: review([], c.reviewers) }, { team: c.team });
      assert.equal(await panel(page).locator('.review-head .meta').textContent(), 'Written by Writer, version 1', c.name);
      assert.deepEqual(await panel(page).locator('.review-head .chip').allTextContents(), c.chips, c.name);
      if (c.button) {
        await panel(page).getByRole('button', { name: c.button }).click();
        await page.waitForFunction(() => window.calls.some(([n]) => n === 'review'));
        assert.deepEqual(withoutChannel(await calls(page, 'review')), [{ engine: 'live', artifact: 'a', reviewer: 'reviewer' }], c.name);
      } else {
        assert.equal(await panel(page).getByText('Add a second role to the team to get a second opinion.').count(), 1);
        assert.equal(await panel(page).getByRole('combobox').count(), 0);
        assert.deepEqual(await buttonsOf(panel(page)), []);
      }
      await page.close();
    }
  });

  test('a result without a review entry shows no panel', async () => {
    const page = await stepA({ review: {} });
    await page.locator('.doc-text').waitFor();
    assert.equal(await panel(page).count(), 0);
    await page.close();
  });
});

describe('findings', () => {
  const cases = [
    {
      name: 'one accepted and one rejected: revise in the singular',
      findings: [finding('f1', { decision: 'accept' }), finding('f2', { decision: 'reject', reason: 'Out of scope' })],
      chips: [['Accepted'], ['Rejected']],
      buttons: ['Check again', 'Have Writer address 1 accepted finding'],
      line: null,
    },
    {
      name: 'two accepted: revise in the plural',
      findings: [finding('f1', { decision: 'accept' }), finding('f2', { decision: 'accept' })],
      chips: [['Accepted'], ['Accepted']],
      buttons: ['Check again', 'Have Writer address 2 accepted findings'],
      line: null,
    },
    {
      name: 'one undecided: the to-decide line and no revise',
      findings: [finding('f1', { decision: 'accept' }), finding('f2')],
      chips: [['Accepted'], []],
      buttons: ['Check again', 'Accept', 'Reject', 'Escalate this finding'],
      line: '1 to decide. Accepted points go back to Writer. A rejected one keeps its reason.',
    },
    {
      name: 'an escalated undecided finding keeps Accept and Reject and blocks revising',
      findings: [finding('f1', { decision: 'accept' }), finding('f2', { escalated: true })],
      chips: [['Accepted'], ['Escalated for your judgment']],
      buttons: ['Check again', 'Accept', 'Reject'],
      line: '1 to decide. Accepted points go back to Writer. A rejected one keeps its reason.',
    },
    {
      name: 'after a revision: dimmed, no buttons, the earlier-version sentence',
      reviewers: { reviewer: 'invalidated' },
      version: 2,
      findings: [finding('f1', { decision: 'accept' }), finding('f2')],
      chips: [['Accepted'], []],
      buttons: ['Check again'],
      line: 'These points are about an earlier version. Version 2 has been revised, so ask for another check.',
      old: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await stepA({ review: review(c.findings, c.reviewers, { version: c.version ?? 1 }) });
      const items = panel(page).locator('li.finding');
      assert.deepEqual(await items.evaluateAll((lis) => lis.map((li) => li.id)), ['finding-a-f1', 'finding-a-f2']);
      assert.deepEqual(await items.evaluateAll((lis) => lis.map((li) => li.classList.contains('old'))), [!!c.old, !!c.old]);
      assert.deepEqual(await items.evaluateAll((lis) => lis.map((li) => [...li.querySelectorAll('.chip')].map((x) => x.textContent))), c.chips);
      assert.deepEqual(await buttonsOf(panel(page)), c.buttons);
      const lines = panel(page).locator('p.meta, p.muted').filter({ hasText: /to decide\.|earlier version/ });
      assert.deepEqual(await lines.allTextContents(), c.line ? [c.line] : []);
      await page.close();
    });
  }

  test('accept, reject with a reason, escalate and revise send what the core expects', async () => {
    const page = await stepA({ review: review([finding('f1'), finding('f2'), finding('f3')]) });
    const item = (id) => page.locator(`#finding-a-${id}`);
    await item('f1').getByRole('button', { name: 'Accept' }).click();
    await page.waitForFunction(() => window.calls.some(([n]) => n === 'decide'));
    assert.deepEqual(await calls(page, 'decide'), [{ artifact: 'a', finding: 'f1', decision: 'accept', reason: '' }]);

    await item('f2').getByRole('button', { name: 'Reject' }).click();
    const reason = item('f2').getByRole('textbox', { name: 'Why are you rejecting it?' });
    assert.equal(await reason.evaluate((el) => el === document.activeElement), true);
    const send = item('f2').getByRole('button', { name: 'Reject this point' });
    await reason.fill('   ');
    assert.equal(await send.isDisabled(), true);
    await reason.fill('Not in the brief');
    await send.click();
    await item('f2').getByRole('button', { name: 'Reject this point' }).waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'decide'))[1], { artifact: 'a', finding: 'f2', decision: 'reject', reason: 'Not in the brief' });

    await item('f3').getByRole('button', { name: 'Escalate this finding' }).click();
    const why = item('f3').getByRole('textbox', { name: 'What needs your judgment?' });
    const keep = item('f3').getByRole('button', { name: 'Keep in decision inbox' });
    assert.equal(await keep.isDisabled(), true);
    await why.fill('Legal should look at this.');
    await keep.click();
    await keep.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'escalate_finding'), [
      { artifact: 'a', finding: 'f3', base: HEAD, reason: 'Legal should look at this.', by: 'Local user' },
    ]);
    await page.close();
  });

  test('a refused rejection leaves the form open with the reason', async () => {
    const page = await stepA({ review: review([finding('f1')]) }, { answers: { decide: { reject: 'This finding is not waiting for a decision' } } });
    await page.getByRole('button', { name: 'Reject', exact: true }).click();
    await page.getByRole('textbox', { name: 'Why are you rejecting it?' }).fill('Wrong figure');
    await page.getByRole('button', { name: 'Reject this point' }).click();
    await page.locator('.notice.error').filter({ hasText: 'This finding is not waiting for a decision' }).waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Why are you rejecting it?' }).inputValue(), 'Wrong figure');
    await page.close();
  });

  test('revising names the owner and the review head', async () => {
    const page = await stepA({ review: review([finding('f1', { decision: 'accept' })]) });
    await page.getByRole('button', { name: 'Have Writer address 1 accepted finding' }).click();
    await page.waitForFunction(() => window.calls.some(([n]) => n === 'revise'));
    assert.deepEqual(withoutChannel(await calls(page, 'revise')), [{ engine: 'live', artifact: 'a', by: 'writer', base: HEAD }]);
    await page.close();
  });
});

describe('checkers line', () => {
  const stages = [
    { id: 'a', title: 'Draft', owner_role: 'writer' },
    { id: 'c1', title: 'Fact check', owner_role: 'reviewer', after: ['a'] },
    { id: 'w2', title: 'Polish', owner_role: 'writer', after: ['a'] },
    { id: 'c2', title: 'Tone check', owner_role: 'checker', after: ['w2'] },
    { id: 'c3', title: 'Legal check', owner_role: 'reviewer', after: ['c2'] },
  ];
  test('checking steps that wait for the step, directly or not, in plan order', async () => {
    const page = await stepA({
      plan: { brief: '', stages, team: [WRITER, REVIEWER] },
      role_info: { checker: { side: 'checking', label: 'Checker' } },
      artifacts: [{ name: 'a', file: 'a-1.md' }, { name: 'c2', file: 'c2-1.md' }],
    }, { pick: 'a' });
    assert.equal(await page.locator('.step-checks').textContent(), 'Checked by Fact check, Tone check (done) and Legal check.');
    await page.locator('.step-checks').getByRole('button', { name: 'Tone check' }).click();
    await page.getByRole('heading', { level: 2, name: 'Tone check' }).waitFor();
    // The last checking step is checked by nothing.
    await page.locator('#step-c3 .node-btn').click();
    await page.getByRole('heading', { level: 2, name: 'Legal check' }).waitFor();
    assert.equal(await page.locator('.step-checks').count(), 0);
    await page.close();
  });
});

describe('code review board', () => {
  const draft = (task, status, extra = {}) => ({
    task,
    stage: 'build_app',
    status,
    summary: `Summary of ${task}`,
    base: 'c0ffee1',
    patch_hash: `hash-${task}`,
    patch: '--- a/app.js\n+++ b/app.js\n@@ -1 +1 @@\n-old\n+new\n',
    ...extra,
  });
  const board = (items, head = 'beef002') => ({ code_review: { items, head } });

  test('each status offers only its own actions', async () => {
    const cases = [
      ['drafting', ['Reject code draft and keep current code'], false],
      ['needs_permission', ['Reject code draft and keep current code', 'Prepare diff after file permission'], false],
      ['pending', ['Approve this exact diff', 'Reject code draft'], true],
      ['stale', ['Reject code draft and keep current code', 'Open explicit reconciliation'], true],
      ['applying', [], false],
      ['applied', [], false],
    ];
    const page = await stepA(board(cases.map(([status]) => draft(status, status))));
    await page.getByRole('heading', { name: 'Code review board' }).waitFor();
    for (const [status, buttons, open] of cases) {
      const sheet = page.locator(`#code-${status}`);
      assert.equal(await sheet.locator('h3').textContent(), `build_app · ${status}`);
      assert.deepEqual(await buttonsOf(sheet), buttons, status);
      assert.equal(await sheet.locator('details').evaluate((d) => d.open), open, status);
    }
    assert.equal(await page.locator('#code-applying .notice.error').textContent(), 'This apply was interrupted. Inspect the local code and journal before continuing; no automatic retry is allowed.');
    assert.match(await page.locator('#code-stale').textContent(), /Current base: beef002/);
    await page.close();
  });

  test('a draft with an empty patch hash is not staged and shows no diff; no items shows no board', async () => {
    const page = await stepA(board([draft('t1', 'drafting', { patch_hash: '', patch: '' })]));
    assert.equal(await page.locator('#code-t1 .code-refs').innerText(), 'Base: c0ffee1\nPatch: not staged');
    assert.equal(await page.locator('#code-t1 details').count(), 0);
    await page.close();
    const none = await stepA(board([]));
    await none.locator('.doc-text').waitFor();
    assert.equal(await none.getByRole('heading', { name: 'Code review board' }).count(), 0);
    await none.close();
  });

  test('approving and rejecting name the exact patch; approval waits for an approved plan', async () => {
    for (const gate of ['allowed', 'plan_changed']) {
      const page = await stepA({ gate, ...board([draft('t1', 'pending'), draft('t2', 'needs_permission')]) });
      const approve = page.locator('#code-t1').getByRole('button', { name: 'Approve this exact diff' });
      assert.equal(await approve.isDisabled(), gate !== 'allowed');
      if (gate === 'allowed') await approve.click();
      await page.locator('#code-t1').getByRole('button', { name: 'Reject code draft', exact: true }).click();
      await page.locator('#code-t2').getByRole('button', { name: 'Prepare diff after file permission' }).click();
      await page.waitForFunction(() => window.calls.some(([n]) => n === 'stage_code_draft'));
      const sent = [{ task: 't1', patchHash: 'hash-t1', approve: false, by: 'Local user' }];
      if (gate === 'allowed') sent.unshift({ ...sent[0], approve: true });
      assert.deepEqual(await calls(page, 'decide_code'), sent);
      assert.deepEqual(await calls(page, 'stage_code_draft'), [{ task: 't2' }]);
      await page.close();
    }
  });

  test('reconciling: the bundle as JSON, a box that is not JSON sends nothing, a valid one is sent parsed', async () => {
    const bundle = { summary: 'Resolved', files: [{ path: 'app.js', content: 'new\n' }] };
    const page = await stepA(board([draft('t1', 'stale')]), { answers: { code_bundle: bundle } });
    await page.getByRole('button', { name: 'Open explicit reconciliation' }).click();
    const box = page.getByRole('textbox', { name: 'Resolved file bundle against the current base' });
    await box.waitFor();
    assert.equal(await box.inputValue(), JSON.stringify(bundle, null, 2));
    assert.equal(await box.getAttribute('spellcheck'), 'false');

    await box.fill('{"summary": "Resolved",');
    await page.getByRole('button', { name: 'Create reconciled draft' }).click();
    await page.locator('.notice.error').filter({ hasText: /JSON/ }).waitFor();
    assert.deepEqual(await calls(page, 'reconcile_code'), []);
    assert.equal(await box.inputValue(), '{"summary": "Resolved",');

    await box.fill('{"summary": "Fixed", "files": []}');
    await page.getByRole('button', { name: 'Create reconciled draft' }).click();
    await box.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'reconcile_code'), [{ task: 't1', base: 'beef002', bundle: { summary: 'Fixed', files: [] } }]);
    await page.close();
  });

  test('without a current head no reconciled draft can be made', async () => {
    const page = await stepA(board([draft('t1', 'stale')], ''), { answers: { code_bundle: { summary: '', files: [] } } });
    await page.getByRole('button', { name: 'Open explicit reconciliation' }).click();
    assert.equal(await page.getByRole('button', { name: 'Create reconciled draft' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Cancel reconciliation' }).click();
    assert.equal(await page.getByRole('textbox', { name: 'Resolved file bundle against the current base' }).count(), 0);
    await page.close();
  });
});

test('screenshots of a review and the code board, light and dark', async () => {
  const findings = [
    finding('f1', { claim: 'The 4.2 days average mixes May and June cohorts.', evidence: 'The table on page 3 lists them apart.', decision: 'accept' }),
    finding('f2', { claim: 'The intake cost is not sourced.', evidence: 'No quote supports the $18 figure.', escalated: true }),
    finding('f3', { claim: 'The summary repeats the second paragraph.', evidence: 'Paragraphs 1 and 2 overlap.', decision: 'reject', reason: 'Kept on purpose for skimmers.' }),
  ];
  const code = {
    items: [
      { task: 't1', stage: 'build_app', status: 'pending', summary: 'Adds the intake form.', base: 'c0ffee1', patch_hash: 'e3b0c442', patch: '--- a/app.js\n+++ b/app.js\n@@ -1 +1 @@\n-old\n+new\n' },
    ],
    head: 'c0ffee1',
  };
  for (const colorScheme of ['light', 'dark']) {
    const page = await stepA({ review: review(findings), code_review: code }, { colorScheme });
    await panel(page).waitFor();
    // The details panel alone under the diagram, in a window tall enough to show all of it.
    await page.getByRole('button', { name: 'Diagram', exact: true }).click();
    await page.setViewportSize({ width: 1120, height: 1800 });
    await panel(page).screenshot({ path: screenshotPath(`review-${colorScheme}.png`), animations: 'disabled' });
    await page.locator('#code-t1').screenshot({ path: screenshotPath(`code-board-${colorScheme}.png`), animations: 'disabled' });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('in the preview: a second opinion, deciding its points, and a revision that dates them', async () => {
  const page = await lab.browser.newPage({ reducedMotion: 'reduce' });
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  await page.getByRole('button', { name: 'Review and approve' }).click();
  await page.getByRole('button', { name: 'Approve only' }).click();
  const focus = page.locator('section.focus');
  await focus.getByRole('button', { name: 'Run this step' }).click();
  await page.clock.runFor(30_000);
  await focus.locator('.doc-text').waitFor();

  await focus.getByRole('button', { name: 'Ask for a second opinion' }).click();
  await page.clock.runFor(30_000);
  const items = focus.locator('li.finding');
  await items.first().waitFor();
  assert.equal(await focus.locator('.review-head .chip').textContent(), 'Editor raised points');
  assert.equal(await focus.getByRole('button', { name: 'Check again' }).count(), 1);

  // A decided point loses its buttons: the focus goes on to the next open point, then to revising.
  const focused = () => page.evaluate(() => [document.activeElement.closest('li.finding')?.querySelector('.finding-claim').textContent ?? null, document.activeElement.textContent]);
  const claims = await items.locator('.finding-claim').allTextContents();
  await items.nth(0).getByRole('button', { name: 'Accept' }).click();
  await items.nth(0).getByText('Accepted').waitFor();
  await settled(page);
  assert.deepEqual(await focused(), [claims[1], 'Accept']);
  await items.nth(1).getByRole('button', { name: 'Reject' }).click();
  await items.nth(1).getByRole('textbox', { name: 'Why are you rejecting it?' }).fill('The date is in the brief.');
  await items.nth(1).getByRole('button', { name: 'Reject this point' }).click();
  await items.nth(1).getByText('Reason: The date is in the brief.').waitFor();
  await settled(page);
  assert.match((await focused())[1], /^Have .+ address 1 accepted finding$/);
  assert.equal((await focused())[0], null);

  await focus.getByRole('button', { name: /^Have .+ address 1 accepted finding$/ }).click();
  await page.clock.runFor(30_000);
  await focus.getByText(/^These points are about an earlier version\./).waitFor();
  assert.deepEqual(await items.evaluateAll((lis) => lis.map((li) => li.classList.contains('old'))), [true, true]);
  assert.deepEqual(await focus.locator('.findings').getByRole('button').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
