// The decision inbox in Chromium: its polling over the preview, and over the lab page's fake bridge
// the skipped turn, the dropped late answer, the error lines and the cards.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath, settled } from './harness.js';
import { bridgedShell } from './project-kit.js';

const lab = labSuite();

const inboxCalls = (page) => page.evaluate(() => window.calls.filter(([command]) => command === 'decision_inbox').length);
const sidebar = (page) => page.locator('nav.sidebar');
const openInbox = (page) => sidebar(page).getByRole('button', { name: /^Decision inbox/ }).click();
const inbox = (page) => page.getByRole('region', { name: 'Pending decisions across projects' });

test('the preview inbox: its notice, a clear board, one call every 5,000 ms and none after leaving', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await lab.browser.newPage({ paused: true, colorScheme });
    await page.goto(`${lab.server.url}/lab.html?show=shell`);
    await page.locator('.shell').waitFor();
    await openInbox(page);
    await page.getByRole('heading', { level: 2, name: 'Your board is clear.' }).waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Decision inbox');
    await inbox(page).getByText('Browser layout preview. Open the native app for real pending decisions.').waitFor();
    assert.equal(await inbox(page).getByText('Your agents have no decisions waiting for you.').count(), 1);
    await page.screenshot({ path: screenshotPath(`inbox-clear-${colorScheme}.png`) });
    if (colorScheme === 'dark') break;

    assert.equal(await inboxCalls(page), 1, 'one call on opening');
    for (const [ms, calls] of [
      [4999, 1],
      [1, 2],
      [5000, 3],
    ]) {
      await page.clock.runFor(ms);
      await settled(page);
      assert.equal(await inboxCalls(page), calls, `after ${ms} ms more`);
    }
    // "Refresh decisions" calls at once; "Open your projects" leaves, and the polling stops.
    await inbox(page).getByRole('button', { name: 'Refresh decisions' }).click();
    await page.waitForFunction(() => window.calls.filter(([c]) => c === 'decision_inbox').length === 4);
    await inbox(page).getByRole('button', { name: 'Open your projects' }).click();
    await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
    await page.clock.runFor(15000);
    assert.equal(await inboxCalls(page), 4, 'no calls once the screen has closed');
    assert.deepEqual(page.errors, []);
  }
});

test('a turn is skipped while a call is pending, and a late answer after leaving is dropped', async () => {
  const page = await bridgedShell(lab.browser, lab.server);
  await page.evaluate(() => {
    window.holds.decision_inbox = true;
  });
  await openInbox(page);
  await inbox(page).getByRole('status').filter({ hasText: 'Reading project decisions…' }).waitFor();
  await page.clock.runFor(10000);
  assert.equal(await inboxCalls(page), 1, 'turns skipped while the first call waits');
  await page.evaluate(() => window.release('decision_inbox', { items: [], errors: [] }));
  await page.getByText('Your board is clear.').waitFor();
  await page.clock.runFor(5000);
  await page.waitForFunction(() => window.calls.filter(([c]) => c === 'decision_inbox').length === 2);

  // Leave while that call waits, come back, then let the old call answer: the new screen ignores it.
  await sidebar(page).getByRole('button', { name: 'All projects' }).click();
  await openInbox(page);
  await inbox(page).getByText('Reading project decisions…').waitFor();
  const item = { project: 'alpha', stage: 'a', id: 'x', tier: 'reversible', kind: 'plan', title: 'Late', anchor: 'a', revision: 1 };
  await page.evaluate((item) => window.release('decision_inbox', { items: [item], errors: [] }), item);
  await settled(page);
  assert.equal(await inbox(page).getByText('Reading project decisions…').count(), 1, 'still waiting for its own answer');
  assert.equal(await page.locator('.decision-list').count(), 0);
  await page.evaluate(() => window.release('decision_inbox', { items: [], errors: [] }));
  await page.getByText('Your board is clear.').waitFor();
  assert.deepEqual(page.errors, []);
});

const card = (project, kind, id, title, tier = 'consequential') => ({
  project,
  stage: 'draft_report',
  id,
  tier,
  kind,
  title,
  anchor: `step-${id}`,
  revision: 2,
});

test('answers and failures as the person sees them', async () => {
  const cases = [
    {
      name: 'no items and one error: the error line and no clear board',
      answers: [{ items: [], errors: [{ project: 'beta', error: 'the journal is damaged' }] }],
      alerts: ['beta: the journal is damaged. Its pending decisions could not be loaded.'],
      cards: [],
      clear: false,
    },
    {
      name: 'two items of two projects with one kind and id are two cards; the other project errs',
      answers: [
        {
          items: [card('alpha', 'finding', 'f1', 'Accept the fix?'), card('beta', 'finding', 'f1', 'Accept the other fix?', 'destructive')],
          errors: [{ project: 'gamma', error: 'unreadable' }],
        },
      ],
      alerts: ['gamma: unreadable. Its pending decisions could not be loaded.'],
      cards: [
        ['consequential · finding · alpha', 'Accept the fix?', 'Step: draft_report'],
        ['destructive · finding · beta', 'Accept the other fix?', 'Step: draft_report'],
      ],
      clear: false,
    },
    {
      name: 'a failed call shows its text and keeps the last list until the next good answer',
      answers: [{ items: [card('alpha', 'plan', 'p', 'Approve the plan')], errors: [] }, { reject: 'the core is busy' }],
      alerts: ['the core is busy'],
      cards: [['consequential · plan · alpha', 'Approve the plan', 'Step: draft_report']],
      clear: false,
      recovers: true,
    },
  ];
  for (const c of cases) {
    const page = await bridgedShell(lab.browser, lab.server);
    await page.evaluate((answers) => {
      window.answers.decision_inbox = { sequence: answers };
    }, c.answers);
    await openInbox(page);
    for (let i = 1; i < c.answers.length; i += 1) {
      await page.locator('.decision-list, .notice.error').first().waitFor();
      await inbox(page).getByRole('button', { name: 'Refresh decisions' }).click();
    }
    await inbox(page).getByRole('alert').first().waitFor();
    assert.deepEqual(await inbox(page).getByRole('alert').allTextContents(), c.alerts, c.name);
    const cards = await inbox(page)
      .locator('.decision-list > li')
      .evaluateAll((items) => items.map((li) => [...li.querySelectorAll('p, h3')].map((el) => el.textContent)));
    assert.deepEqual(cards, c.cards, c.name);
    assert.equal(await inbox(page).getByText('Your board is clear.').count(), c.clear ? 1 : 0, c.name);
    if (c.recovers) {
      await page.evaluate(() => {
        window.answers.decision_inbox = { items: [], errors: [] };
      });
      await page.clock.runFor(5000);
      await inbox(page).getByText('Your board is clear.').waitFor();
      assert.equal(await inbox(page).getByRole('alert').count(), 0, 'the notice goes with the next good answer');
    }
    assert.deepEqual(page.errors, [], c.name);
  }
});

test('"Review in project" hands the whole item to the project', async () => {
  const page = await bridgedShell(lab.browser, lab.server);
  const item = card('beta', 'finding', 'f9', 'Accept the fix?');
  await page.evaluate((item) => {
    window.answers.decision_inbox = { items: [item], errors: [] };
  }, item);
  await openInbox(page);
  await inbox(page).locator('.decision-list').waitFor();
  await page.screenshot({ path: screenshotPath('inbox-cards-light.png') });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: screenshotPath('inbox-cards-dark.png') });
  await page.emulateMedia({ colorScheme: 'light' });
  // The Plan & work tab takes the item under the session key; hold the project's state so it stays there.
  await page.evaluate(() => {
    window.holds.get_state = true;
  });
  await inbox(page).getByRole('button', { name: 'Review in project' }).click();
  await page.waitForFunction(() => window.openName === 'beta');
  assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem('fernhive:decision'))), item);
});
