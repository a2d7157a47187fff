// A step too long for its service on the real program, with six sources: five that fill the step's
// material and a sixth, of letters that take two bytes each, that no step is given while the five
// are there. What the advice needs is kept as data, so the card and the notice name every source as
// it was when the step was tried; following the advice once lets the step run; two refusals that
// sent nothing are counted nowhere; and a finished step whose latest run failed reads as failed.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotPath } from '../browser/harness.js';
import { appSuite, approveAndStart, call, newProject, nthRunEnd, pageErrors } from './kit.js';

const PLAIN = ['1-alpha.txt', '2-beta.txt', '3-gamma.txt', '4-delta.txt', '5-epsilon.txt'];
const ACCENTS = '6-accents.txt';

/** Five files of 40,000 plain letters and one of 30,000 characters of which 16,950 take two bytes. */
function writeSources(folder, names = [...PLAIN, ACCENTS]) {
  mkdirSync(folder, { recursive: true });
  for (const name of names) {
    const text = name === ACCENTS ? `${'é'.repeat(16_950)}${'a'.repeat(13_050)}` : name[2].repeat(40_000);
    writeFileSync(join(folder, name), text);
  }
}

const suite = appSuite({
  seed(home) {
    writeSources(join(home, 'notes'));
  },
});

const card = (page) => page.locator('.step-failed');
const cardLines = (page) => card(page).locator(':scope > div > p:not(.meta)').allTextContents();
const state = (page) => call(page, 'get_state', { engine: 'live' });

async function addFolder(page, path) {
  await page.getByRole('tab', { name: 'Sources' }).click();
  await page.getByText('Add a file or folder by its location').click();
  await page.getByLabel('Or paste a path to a file or a folder').fill(path);
  await page.getByRole('button', { name: 'Add path' }).click();
  await page.getByRole('status').filter({ hasText: 'Added' }).waitFor();
}

/** The names the advice gives to remove, read from its last paragraph. */
function namedToRemove(line) {
  const m = /(?:^Remove |leave out )(.+?) (?:in Sources|there): without/.exec(line);
  assert.ok(m, line);
  return m[1].split(/, | and /);
}

test('the advice names every source as the step saw it, and followed once the step runs', async () => {
  const { app, page } = suite;
  await newProject(page, { card: /Writing/, brief: 'Write a short note on what the six files say.', name: 'six' });
  await addFolder(page, '~/notes');
  const sources = (await state(page)).sources;
  assert.deepEqual(sources.map((s) => s.name).sort(), [...PLAIN, ACCENTS]);

  await page.getByRole('tab', { name: /Plan & work/ }).click();
  await approveAndStart(page);
  assert.equal(await nthRunEnd(page, 1), 'failed');
  assert.equal(app.ai.chats().length, 0, 'nothing was sent');
  await card(page).waitFor();

  // What the program kept beside the note: every source as the step's material gave it.
  const view = await state(page);
  const [step] = Object.keys(view.failures);
  const record = view.too_long[step];
  assert.ok(record, JSON.stringify(view.too_long));
  assert.match(view.failures[step], /^refused: what this step sends is too long: it counts \d+ against a limit of 100000 for this service\./);
  assert.deepEqual(record.sources.map((s) => s.name), sources.map((s) => s.name));
  const accents = record.sources.find((s) => s.name === ACCENTS);
  assert.equal(accents.left_out, true);
  assert.ok(accents.bytes < 200, JSON.stringify(accents));
  assert.ok(record.remove.length >= 3 && record.remove.includes(accents.id), JSON.stringify(record.remove));
  assert.ok(record.after <= record.limit, JSON.stringify(record));

  // The card: every source there when the step was tried, none "added since", and every source named.
  const lines = await cardLines(page);
  const text = lines.join(' ');
  assert.equal(text.includes('added since'), false, text);
  assert.match(lines[0], new RegExp(`counted ${record.count.toLocaleString('en-US')} bytes of text .* against a limit of 100,000`));
  assert.match(lines[1], /^A step is given at most the first 30,000 characters of each source, whatever the size of its file, and a character other than a plain letter counts 2 to 4 bytes\./);
  assert.match(lines[1], /; and 1 more\.$/);
  const named = namedToRemove(lines.at(-1));
  assert.deepEqual(named, record.remove.map((id) => sources.find((s) => s.id === id).name));
  assert.match(lines.at(-1), new RegExp(`without them this step counts ${record.after.toLocaleString('en-US')}, within the limit of 100,000\\.`));
  assert.match(lines.at(-1), new RegExp(`${ACCENTS.replace('.', '\\.')} adds none of its text now, but would take the room the others free\\.`));
  // The notice at the top says the same, whole.
  const notice = await page.locator('.notice.error .notice-text').textContent();
  assert.equal(notice.includes('added since'), false, notice);
  for (const name of named) assert.ok(notice.includes(name), `${name} in the notice: ${notice}`);
  await page.screenshot({ path: screenshotPath('e2e-too-long-six-sources.png') });

  // Tried again as it is: refused again, and still nothing was sent.
  const ended = () => page.evaluate(() => window.e2eEvents.filter(([c, e]) => c === 'run_stage' && e?.event === 'finished').length);
  const before = await ended();
  await card(page).getByRole('button', { name: 'Try again' }).click();
  await page.waitForFunction((n) => window.e2eEvents.filter(([c, e]) => c === 'run_stage' && e?.event === 'finished').length > n, before);
  await card(page).waitFor();
  assert.equal(app.ai.chats().length, 0);

  // Two refusals that sent nothing: no request, no token, no run, and no dollar limit that no step of
  // this plan is held to.
  await page.getByRole('tab', { name: 'Usage & limits' }).click();
  const usage = page.locator('.usage-limits');
  await usage.waitFor();
  assert.equal(await usage.locator('.sheet', { hasText: 'Cost and tokens' }).locator('.sheet-head p').textContent(), 'Nothing has run yet.');
  assert.equal(await usage.locator('.stat .big-number').first().textContent(), '0');
  assert.equal(await page.locator('.hud .meter', { hasText: 'Cost' }).getAttribute('aria-label'), 'Cost: –. No runs yet');
  assert.equal(await usage.getByText('Paid models in this project').count(), 0);
  assert.equal(await usage.getByRole('button', { name: 'Raise the limit' }).count(), 0);
  assert.deepEqual((await state(page)).usage_rows, []);

  // Followed once: the sources named are removed, the plan approved again, and the step runs.
  await page.getByRole('tab', { name: 'Sources' }).click();
  for (const name of named) {
    await page.locator('.material-row', { hasText: name }).getByRole('button', { name: 'Remove' }).click();
    await page.locator('.material-row', { hasText: name }).waitFor({ state: 'detached' });
  }
  await page.getByRole('tab', { name: /Plan & work/ }).click();
  const after = await cardLines(page);
  assert.match(after[1], /^Since then .+ were removed, as advised: without them this step counts [\d,]+, within the limit\.$/);
  assert.equal(after.at(-1), 'Approve the plan again, then try the step again.');
  await approveAndStart(page);
  assert.equal(await nthRunEnd(page, 2), 'finished');
  const done = await state(page);
  assert.deepEqual(done.failures, {});
  assert.deepEqual(done.too_long, {});
  assert.equal(done.artifacts.length, done.plan.stages.length);
  assert.ok(app.ai.chats().length >= done.plan.stages.length);
  assert.deepEqual(pageErrors(page), []);
});

test('once a step has results the advice names what to leave out in a new project, and the project reads as failed', async () => {
  const { app, page } = suite;
  // The sources removed before come back, as new sources; a step already has results.
  writeSources(join(app.home, 'more'), [PLAIN[0], PLAIN[1], ACCENTS]);
  await addFolder(page, '~/more');
  await page.getByRole('tab', { name: /Plan & work/ }).click();
  await approveAndStart(page);
  assert.equal(await nthRunEnd(page, 3), 'finished', 'every step has its result: nothing is left to run');
  const { plan } = await state(page);
  const first = plan.stages[0];
  await page.locator(`#step-${first.id} .node-btn`).click();
  await page.getByRole('button', { name: 'Run again' }).click();
  await card(page).waitFor();

  const lines = await cardLines(page);
  const last = lines.at(-1);
  assert.match(last, /^A step of this project already has results, so its sources can no longer be removed\. Use Start over to set up a new project from the same brief, and leave out .+ there: without (it|them) this step counts [\d,]+, within the limit of 100,000\./);
  const record = (await state(page)).too_long[first.id];
  assert.ok(namedToRemove(last).length === record.remove.length && record.remove.length > 0, last);
  assert.equal(lines.join(' ').includes('added since'), false);
  await page.screenshot({ path: screenshotPath('e2e-too-long-locked.png') });

  // Every step has a result, and the first one's latest run failed: the project has not finished.
  const open = page.locator('nav.sidebar .run-row.sel');
  await open.locator('.meta', { hasText: '1 step failed' }).waitFor();
  assert.equal(await open.locator('.meta', { hasText: 'Finished' }).count(), 0);
  await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
  const row = page.locator('.project-list .project-row', { hasText: 'six' });
  await row.locator('.status-pill').waitFor();
  assert.equal(await row.locator('.status-pill').getAttribute('title'), '1 step failed');
  assert.deepEqual(pageErrors(page), []);
});
