// The meters above the project tabs and the Usage & limits tab, in Chromium over a fake bridge and
// over the preview responder.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { projectTab, projectView } from './tab-kit.js';

const lab = labSuite();

const DAY = 86400;
const AT = Date.parse('2026-01-05T15:00:00Z') / 1000;
const usageView = projectView;
async function usageTab(view, options) {
  const page = await projectTab(lab.browser, lab.server, 'usage', view, options);
  await page.locator('.usage-limits').waitFor();
  return page;
}

const meter = (page, label) => page.locator('.hud .meter', { hasText: label });
const cellTexts = (page) =>
  page.locator('.usage-table tbody tr').evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

describe('the meters', () => {
  test('progress and cost read from the state view', async () => {
    const done = (n) => ['a', 'b', 'c', 'd'].slice(0, n).map((id, i) => ({ name: id, from_task: `t${i + 1}` }));
    const cases = [
      // view, progress name, cost name
      [usageView({ artifacts: done(3) }), 'Progress: 3/4. 1 to go', 'Cost: unknown. Not reported or priced yet'],
      [usageView({ artifacts: done(4) }), 'Progress: 4/4. All steps done', 'Cost: unknown. Not reported or priced yet'],
      [usageView({ plan: null }), 'Progress: unknown. No plan yet', 'Cost: –. No runs yet'],
      [
        usageView({ artifacts: done(1), meters: { tokens: '1234 (1 entry unknown)', plan_window: 'weekly 42%', api_dollars: '$0.004 (2 entries unknown)' } }),
        'Progress: 1/4. 3 to go',
        'Cost: under $0.01. Plus 2 requests whose cost is not known',
      ],
    ];
    for (const [view, progress, cost] of cases) {
      const page = await usageTab(view, { reducedMotion: 'reduce' });
      assert.equal(await meter(page, 'Progress').getAttribute('aria-label'), progress);
      assert.equal(await meter(page, 'Cost').getAttribute('aria-label'), cost);
      await page.close();
    }
  });

  test('the progress fill glides to its value, and jumps under reduced motion', async () => {
    const view = usageView({ artifacts: [{ name: 'a', from_task: 't1' }, { name: 'b', from_task: 't2' }] });
    const width = (page) => meter(page, 'Progress').locator('.meter-fill').evaluate((el) => el.style.width);
    const still = await usageTab(view, { reducedMotion: 'reduce' });
    assert.equal(await width(still), '50%');
    const moving = await usageTab(view);
    assert.notEqual(await width(moving), '50%');
    await moving.clock.runFor(2000);
    await moving.waitForFunction(() => document.querySelector('.hud .meter .meter-fill').style.width === '50%');
  });
});

describe('the Usage & limits tab', () => {
  test('the stats and plan windows read the meter texts', async () => {
    const view = usageView({
      artifacts: [{ name: 'a', from_task: 't1' }],
      meters: { tokens: '1234 (1 entry unknown)', plan_window: 'weekly 42%, five_hour 60%', api_dollars: 'unknown' },
      tokens_by_model: [{ route: 'R12', model: 'anthropic/claude-haiku-5.5', tokens: 1234, unknown_token_steps: 1 }],
    });
    const page = await usageTab(view, { reducedMotion: 'reduce' });
    assert.equal(await page.locator('.stat .big-number').first().textContent(), '1,234');
    assert.equal(await page.locator('.stat').first().getByText('across 1 model').count(), 1);
    const windows = await page
      .locator('.bars .hbar-row')
      .evaluateAll((rows) => rows.map((r) => [r.firstChild.textContent, r.querySelector('.hbar').className, r.lastChild.textContent]));
    assert.deepEqual(windows.slice(0, 2), [
      ['Weekly', 'hbar warn', '42%'],
      ['Hour', 'hbar bad', '60%'],
    ]);
    assert.equal(await page.getByText('Total project cost').count(), 1);
  });

  test('cost and tokens group the rows, and never count an unknown as zero', async () => {
    const rows = [
      { at: AT - 2 * DAY, task: 't1', role: 'writer', route: 'R12', model: 'm1', tokens: 100, dollars: null },
      { at: AT - 2 * DAY, task: 't2', role: 'writer', route: 'R12', model: 'm1', tokens: null, dollars: null },
      { at: AT, task: 't3', role: 'writer', route: 'R12', model: 'm2', tokens: 10, dollars: 0.5 },
      { at: AT, task: 't4', role: 'writer', route: 'R12', model: 'm2', tokens: 20, dollars: 0.5 },
      { at: AT, task: 'plan', role: 'coordinator', route: 'R12', model: 'm2', tokens: null, dollars: null },
    ];
    const page = await usageTab(usageView({ usage_rows: rows, artifacts: [{ name: 'a', from_task: 't1' }] }), { reducedMotion: 'reduce' });
    assert.match(await page.locator('.sheet', { hasText: 'Cost and tokens' }).locator('.sheet-head p').textContent(), /^5 requests, \$1\.00 \+ 3 unknown as reported/);
    assert.deepEqual(await cellTexts(page), [
      ['Mon, Jan 5, 2026', '3', '30 + 1 unknown', '$1.00 + 1 unknown'],
      ['Sat, Jan 3, 2026', '2', '100 + 1 unknown', 'unknown'],
    ]);
    await page.getByRole('tab', { name: 'Role' }).click();
    assert.deepEqual((await cellTexts(page)).map((r) => r[0]), ['Writer', 'Coordinator plan']);
    assert.equal(await page.locator('#usage-groups').getAttribute('role'), 'tabpanel');
  });

  test('the CSV export shows where it was saved, and the link reveals it', async () => {
    const rows = [{ at: AT, task: 't1', role: 'writer', route: 'R12', model: 'm1', tokens: 1, dollars: 0.1 }];
    const page = await usageTab(usageView({ usage_rows: rows }), { answers: { export_usage_csv: '/home/u/alpha/exports/usage.csv' } });
    await page.getByRole('button', { name: 'Export as CSV' }).click();
    await page.getByRole('button', { name: 'Show in Files' }).click();
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'reveal_export'));
    const reveal = await page.evaluate(() => window.calls.find(([c]) => c === 'reveal_export')[1]);
    assert.deepEqual(reveal, { path: '/home/u/alpha/exports/usage.csv' });
  });

  test('raising a spending cap sends the new cap and shows the answer', async () => {
    const page = await usageTab(usageView(), {
      setup: () => {
        window.answers.spend_raise = ({ newCap }) => ({
          tokens: { cap: newCap, spent: 250000, held: 0, available: newCap - 250000, unknown_charges: 0 },
          dollars: null,
        });
      },
    });
    const approve = page.getByRole('button', { name: 'Approve 500,000 tokens more (cap 1,500,000 tokens)' });
    await approve.click();
    await page.getByRole('button', { name: 'Approve 500,000 tokens more (cap 2,000,000 tokens)' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.calls.filter(([c]) => c === 'spend_raise').map(([, a]) => a)), [
      { unit: 'tokens', newCap: 1500000 },
    ]);
    assert.equal(await page.locator('.cap-sub').count(), 0, 'no dollar part for token-only connections');
    assert.match(await page.locator('.budget-line').first().textContent(), /^250,000 tokens used of 1,500,000 tokens, 1,250,000 tokens left/);
  });

  test('a typed limit that is not a number reaches the command as null, and its refusal shows', async () => {
    const page = await usageTab(usageView({ project_limit: { cap: 5, spent: 1, held: 0, available: 4, unknown_charges: 1, locked: null } }), {
      answers: { raise_project_limit: { reject: 'Type a limit in dollars, such as 10' } },
    });
    await page.getByLabel('New limit in dollars').fill('ten');
    await page.getByRole('button', { name: 'Raise the limit' }).click();
    await page.locator('.stat .field-error', { hasText: 'Type a limit in dollars, such as 10' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.calls.filter(([c]) => c === 'raise_project_limit').map(([, a]) => a)), [{ dollars: null }]);
    assert.match(await page.locator('.stat').nth(1).textContent(), /1 request was never priced, so it counts at the most it could have cost\./);
  });

  test('what was never sent is not counted, and a limit that holds no step of the plan is not shown', async () => {
    const limit = { cap: 5, spent: 0, held: 0, available: 5, unknown_charges: 0, locked: null };
    const own = { role: 'writer', route: 'R13', model: 'local-model', effort: 'medium' };
    const cases = [
      // view, tokens, cost tile, whether the paid-models stat shows
      [usageView({ project_limit: limit, plan: { ...usageView().plan, team: [own] } }), '0', 'Cost: –. No runs yet', false],
      [usageView({ project_limit: limit }), '0', 'Cost: –. No runs yet', true],
      [
        usageView({
          project_limit: { ...limit, spent: 0.25 },
          plan: { ...usageView().plan, team: [own] },
          usage_rows: [{ at: AT, task: 't1', role: 'writer', route: 'R13', model: 'local-model', tokens: null, dollars: null }],
        }),
        'Unknown',
        'Cost: unknown. Not reported or priced yet',
        true,
      ],
    ];
    for (const [view, tokens, cost, paid] of cases) {
      const page = await usageTab(view, { reducedMotion: 'reduce' });
      assert.equal(await page.locator('.stat .big-number').first().textContent(), tokens);
      assert.equal(await meter(page, 'Cost').getAttribute('aria-label'), cost);
      assert.equal(await page.getByText('Paid models in this project').count(), paid ? 1 : 0, cost);
      assert.equal(await page.getByRole('button', { name: 'Raise the limit' }).count(), paid ? 1 : 0, cost);
      assert.equal(await page.getByText('Total project cost').count(), paid ? 0 : 1, cost);
      await page.close();
    }
  });

  test('a project without a token budget sets one with the offered amounts', async () => {
    const page = await usageTab(usageView());
    await page.getByText('A limit for this project').click();
    await page.getByRole('button', { name: 'Set the limit' }).click();
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'set_budget'));
    assert.deepEqual(await page.evaluate(() => window.calls.find(([c]) => c === 'set_budget')[1]), { limit: 300000, perTask: 100000 });
  });
});

test('over the preview the project limit refuses a cap that is not higher, and the tab looks finished', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await lab.browser.newPage({ paused: true, colorScheme, reducedMotion: 'reduce' });
    await page.addInitScript(() => sessionStorage.setItem('fernhive:tab', 'usage'));
    await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
    await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
    await page.locator('.usage-limits').waitFor();
    await page.getByLabel('New limit in dollars').fill('5');
    await page.getByRole('button', { name: 'Raise the limit' }).click();
    await page.locator('.stat .field-error', { hasText: 'the new cap $5.00 is not higher than the current cap $5.00' }).waitFor();
    await page.screenshot({ path: screenshotPath(`usage-limits-${colorScheme}.png`) });
    await page.getByText('By step').click();
    await page.getByText('A limit for this project').click();
    await page.locator('.usage-limits details').last().scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath(`usage-limits-end-${colorScheme}.png`) });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
