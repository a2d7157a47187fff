// Post drafts and approved writes on the Results & sharing tab, over the preview responder or the lab
// page's fake bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { pickDestination, previewResults, sent } from './results-kit.js';
import { projectTab, projectView } from './tab-kit.js';

const lab = labSuite();

// 9:00 on 6 January 2026 in the tests' time zone (Chicago, UTC-6).
const MORNING = '2026-01-06T09:00';
const MORNING_SECONDS = Date.UTC(2026, 0, 6, 15, 0) / 1000;
const NOTION_PAGE = 'https://www.notion.so/Drafts-0123456789abcdef0123456789abcdef';

test('posts: drafts from a step are spaced as asked', async () => {
  const cases = [
    ['0', 0],
    ['1.5', 129600],
    ['', 0],
  ];
  const page = await previewResults(lab.browser, lab.server, { results: 1 });
  await pickDestination(page, 'Post drafts', 'Post drafts');
  const panel = page.getByRole('region', { name: 'Post drafts' });
  const make = panel.getByRole('button', { name: 'Make drafts' });
  assert.equal(await make.isDisabled(), true);
  await panel.getByLabel('The step that has the posts').selectOption({ label: 'Shape the piece' });
  assert.equal(await make.isDisabled(), true);
  await panel.getByLabel('When the first post goes').fill(MORNING);
  for (const [index, [days]] of cases.entries()) {
    await panel.getByLabel('Days between posts').fill(days);
    await make.click();
    await page.waitForFunction((n) => document.querySelectorAll('.post-row').length === n, 2 * (index + 1));
    assert.equal(await panel.locator('.ok-line').textContent(), '2 drafts made.');
  }
  assert.deepEqual(
    await sent(page, 'queue_to_drafts'),
    cases.map(([, spacing]) => ({ stage: 'outline', start: MORNING_SECONDS, spacing })),
  );
  await page.close();
});

test('posts: a hand-written draft stops at 280 characters, a refused one keeps its text, and approval names the local user', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await previewResults(lab.browser, lab.server, { colorScheme });
    await pickDestination(page, 'Post drafts', 'Post drafts');
    const panel = page.getByRole('region', { name: 'Post drafts' });
    assert.equal(await panel.getByRole('button', { name: 'Make drafts' }).count(), 0);
    await panel.getByText('No posts yet.').waitFor();
    const text = panel.getByLabel('Text');
    await text.fill('x'.repeat(300));
    assert.equal((await text.inputValue()).length, 280);
    await text.fill('Launch day is Tuesday.');
    const save = panel.getByRole('button', { name: 'Save as a draft' });
    assert.equal(await save.isDisabled(), true);
    await panel.getByLabel('Send on').fill(MORNING);
    await save.click();
    await panel.locator('.post-row').waitFor();
    assert.equal(await text.inputValue(), '');
    await text.fill('Launch day is Tuesday.');
    await save.click();
    await panel.locator('.field-error', { hasText: 'Duplicate("p1")' }).waitFor();
    assert.equal(await text.inputValue(), 'Launch day is Tuesday.');
    const row = panel.locator('.post-row');
    assert.equal(await row.locator('.status-pill').getAttribute('title'), 'A draft: it needs your approval');
    assert.match(await row.locator('.muted').textContent(), /^Jan 6, 2026, 9:00\sAM$/);
    await row.getByRole('button', { name: 'Review and approve' }).click();
    const gate = page.getByRole('dialog', { name: 'Approve this post?' });
    assert.equal(await gate.getByLabel('Exactly what will be sent').textContent(), 'Launch day is Tuesday.');
    assert.match(await gate.textContent(), /on Jan 6, 2026, 9:00\sAM; no social network receives it\./);
    await page.screenshot({ path: screenshotPath(`posts-approval-${colorScheme}.png`) });
    await gate.getByRole('button', { name: /Approve post/ }).click();
    await row.locator('.status-pill[title="Approved, waiting for its time"]').waitFor();
    assert.deepEqual(await sent(page, 'outbox_approve'), [{ id: 'p1', by: 'Local user' }]);
    assert.equal(await row.getByRole('button', { name: 'Review and approve' }).count(), 0);
    await row.getByRole('button', { name: 'Cancel post' }).click();
    await row.locator('.status-pill[title="Cancelled"]').waitFor();
    assert.equal(await row.getByRole('button').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a sent post shows its receipt after its time', async () => {
  const outbox = [{ id: 'p1', text: 'Hello', scheduled_at: MORNING_SECONDS, status: 'sent', receipt: { remote_id: 'fake-p1' } }];
  const page = await projectTab(lab.browser, lab.server, 'share', projectView({ outbox }), { answers: { final_files: { files: [], notes: [], open: '' } } });
  await pickDestination(page, 'Post drafts', 'Post drafts');
  const row = page.locator('.post-row');
  assert.match(await row.locator('.muted').textContent(), /^Jan 6, 2026, 9:00\sAM, receipt fake-p1$/);
  assert.equal(await row.locator('.status-pill').getAttribute('title'), 'Sent');
  await page.close();
});

test('writes: a GitHub write is read in full, loaded once per file, approved and sent', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await previewResults(lab.browser, lab.server, { results: 1, colorScheme });
    await pickDestination(page, 'GitHub', 'Send to GitHub');
    const panel = page.getByRole('region', { name: 'Send to GitHub' });
    const review = panel.getByRole('button', { name: 'Review the files' });
    assert.equal(await review.isDisabled(), true);
    await panel.getByLabel('Repository').fill('me/timer');
    await panel.getByLabel('Folder for this app').fill('timer');
    await review.click();
    const list = page.getByRole('region', { name: 'Waiting and sent' });
    const row = list.locator('.write-row').first();
    await row.getByText('GitHub: me/timer').waitFor();
    assert.deepEqual(await sent(page, 'propose_github'), [{ repo: 'me/timer', branch: '', folder: 'timer' }]);
    assert.equal(await row.locator('.status-pill').getAttribute('title'), 'Waiting for your approval');
    await row.getByText('2 files').click();
    const readme = row.locator('.file-viewer', { hasText: 'timer/README.md' });
    await readme.locator('summary').click();
    await readme.getByText('Mock text of timer/README.md').waitFor();
    await readme.locator('summary').click();
    await readme.locator('summary').click();
    await row.getByRole('button', { name: 'Review and approve' }).click();
    const gate = page.getByRole('dialog', { name: 'Approve this write?' });
    assert.equal(await gate.getByLabel('Exactly what will be sent').textContent(), 'timer/README.md  (120 bytes)\ntimer/src/timer.py  (900 bytes)');
    await gate.locator('.file-viewer', { hasText: 'timer/README.md' }).locator('summary').click();
    await gate.getByText('Mock text of timer/README.md').waitFor();
    assert.deepEqual(await sent(page, 'write_file'), [{ id: 'w1', path: 'timer/README.md' }]);
    await page.screenshot({ path: screenshotPath(`writes-approval-${colorScheme}.png`) });
    await gate.getByRole('button', { name: /Approve write/ }).click();
    await row.getByRole('button', { name: 'Send now' }).click();
    await row.locator('.status-pill[title="Written"]').waitFor();
    assert.equal(await row.locator('.status-pill').textContent(), 'Done');
    assert.match(await row.locator('.mono').textContent(), /\/me\/timer\/tree\/noxel\/launch-notes-1700000000$/);
    assert.deepEqual(await sent(page, 'approve_write'), [{ id: 'w1', by: 'Local user' }]);
    assert.equal(await row.getByRole('button').count(), 0);
    await list.scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath(`writes-list-${colorScheme}.png`) });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('writes: a Notion write that adds to a page says so, and a refused proposal shows on the panel', async () => {
  const page = await previewResults(lab.browser, lab.server, { results: 2 });
  await pickDestination(page, 'Notion', 'Send to Notion');
  const panel = page.getByRole('region', { name: 'Send to Notion' });
  assert.equal(await panel.getByLabel('Which result to send').inputValue(), 'draft-00000002.md');
  await panel.getByRole('radio', { name: 'Add to the end of a page I already have' }).check();
  assert.match(await panel.textContent(), /The key is the keyring item notion-write\./);
  await panel.getByLabel('Page to add to').fill('not a page');
  await panel.getByLabel('Heading above the added text').fill('Launch notes');
  await panel.getByRole('button', { name: 'Review what will be added' }).click();
  await panel.locator('.field-error', { hasText: 'paste the address of a Notion page, or its 32-character id' }).waitFor();
  await panel.getByLabel('Page to add to').fill(NOTION_PAGE);
  await panel.getByRole('button', { name: 'Review what will be added' }).click();
  const row = page.locator('.write-row');
  await row.getByText('Added to a Notion page: Launch notes').waitFor();
  assert.equal(await panel.locator('.field-error').count(), 0);
  const proposal = (await sent(page, 'propose_notion'))[1];
  assert.deepEqual({ ...proposal, body: undefined }, { parent: NOTION_PAGE, title: 'Launch notes', body: undefined, append: true });
  assert.deepEqual(await sent(page, 'read_artifact'), [{ file: 'draft-00000002.md' }, { file: 'draft-00000002.md' }]);
  await row.getByRole('button', { name: 'Review and approve' }).click();
  const gate = page.getByRole('dialog', { name: 'Approve this write?' });
  assert.match(await gate.textContent(), /under the heading “Launch notes”\. Nothing already on the page is changed\./);
  assert.equal(await gate.locator('.payload').textContent(), proposal.body);
  await gate.getByRole('button', { name: /Not yet/ }).click();
  await row.getByRole('button', { name: 'Cancel write' }).click();
  await row.locator('.status-pill[title="Cancelled"]').waitFor();
  await page.close();
});

test('writes: a cut-off send shows only the arrival form, and a failed file load shows in its viewer', async () => {
  const write = (id, status, extra = {}) => ({ id, kind: 'github', repo: 'me/app', branch: 'b', folder: 'alpha', files: [{ path: 'alpha/README.md', bytes: 120 }], status, note: '', url: '', ...extra });
  const writes = [write('w1', 'sending'), write('w2', 'failed', { note: 'the branch already exists' }), write('w3', 'approved')];
  const page = await projectTab(lab.browser, lab.server, 'share', projectView({ writes }), {
    answers: { final_files: { files: [], notes: [], open: '' }, write_file: { reject: 'the file is gone' } },
  });
  const buttons = (id) => page.locator(`#write-${id} .row-actions button`).allTextContents();
  const sending = page.locator('#write-w1');
  assert.deepEqual(await buttons('w1'), []);
  assert.deepEqual(await buttons('w2'), ['Retry write', 'Cancel write']);
  assert.deepEqual(await buttons('w3'), ['Send now', 'Cancel write']);
  assert.equal(await page.locator('#write-w2 .field-error').textContent(), 'the branch already exists');
  const arrived = sending.getByRole('button', { name: 'It arrived' });
  assert.equal(await arrived.isDisabled(), true);
  await sending.getByLabel('Address of what was written').fill(' https://github.com/me/app/tree/b ');
  await arrived.click();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'resolve_write'));
  await sending.getByRole('button', { name: 'It did not arrive' }).click();
  await page.waitForFunction(() => window.calls.filter(([c]) => c === 'resolve_write').length === 2);
  assert.deepEqual(await sent(page, 'resolve_write'), [
    { id: 'w1', arrived: ' https://github.com/me/app/tree/b ' },
    { id: 'w1', arrived: null },
  ]);
  await sending.getByText('1 files').click();
  await sending.locator('.file-viewer summary').click();
  await sending.locator('.file-viewer .field-error', { hasText: 'the file is gone' }).waitFor();
  assert.equal(await page.locator('.notice.error').count(), 0);
  await page.close();
});
