// The focused step's details on Plan & work over the fake bridge: the failure card, the fallback
// notice, the result with its note and word count, and the web pages of a web-research step.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath, settled } from './harness.js';
import { bridgedShell, openProject, stateView } from './project-kit.js';

const lab = labSuite();

const ROUTER = { role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' };
const CATALOG = {
  models: [
    { id: 'anthropic/claude-haiku-5.5', name: 'Claude Haiku 5.5', maker: 'Anthropic', context: 200000, prompt: 1, completion: 5 },
    { id: 'mistralai/mistral-small-2603', name: 'Mistral Small', maker: 'Mistral', context: 128000, prompt: 0.1, completion: 0.3 },
  ],
  recommended: { writing: ['mistralai/mistral-small-2603'], checking: [] },
};

/** Project alpha with its first step focused; `extra` is laid over its state view, `answers` over the bridge's. */
async function focusedA(extra = {}, { answers = {}, ...options } = {}) {
  const page = await bridgedShell(lab.browser, lab.server, { views: { alpha: stateView('alpha', extra) }, ...options });
  await page.evaluate((more) => Object.assign(window.answers, more), { model_catalog: CATALOG, ...answers });
  await openProject(page, 'alpha');
  await page.locator('.crew .node-btn').first().click();
  await page.locator('section.focus').waitFor();
  return page;
}

const card = (page) => page.locator('.step-failed');
const buttons = (page) => card(page).locator('button').allTextContents();
const calls = (page, command) => page.evaluate((c) => window.calls.filter(([n]) => n === c).map(([, a]) => a), command);
const SAFETY = 'stopped: AI work is on hold. The provider did not say whether the request was charged. Check your usage with the provider, then quit and reopen Fernhive to go on.';

describe('failure card', () => {
  const cases = [
    {
      name: 'a busy provider on OpenRouter: model change, a countdown, no coordinator',
      kind: 'upstream_busy',
      failure: 'The provider is busy right now.',
      text: 'The provider is busy right now.',
      buttons: ['Choose another model', 'Try again in 60s'],
      approveLine: true,
    },
    {
      name: 'another route offers no model change, no credit and no approve-again line',
      team: [{ ...ROUTER, route: 'R3' }],
      kind: 'out_of_credits',
      failure: 'The account is out of credit.',
      text: 'The account is out of credit.',
      buttons: ['Try again'],
      approveLine: false,
    },
    {
      name: 'no known kind on OpenRouter: the worded text and the coordinator',
      failure: 'error: the model returned nothing',
      text: 'This step did not finish. Error: the model returned nothing.',
      buttons: ['Choose another model', 'Try again', 'Ask your coordinator'],
      approveLine: true,
    },
    {
      name: 'out of credits on OpenRouter offers credit',
      kind: 'out_of_credits',
      failure: 'The account is out of credit.',
      text: 'The account is out of credit.',
      buttons: ['Choose another model', 'Add credit ↗', 'Try again'],
      approveLine: true,
    },
    {
      name: 'an earlier result is named',
      kind: 'daily_cap',
      failure: 'The daily cap is reached.',
      artifacts: [{ name: 'a', file: 'a-1.md' }],
      text: 'The daily cap is reached. The result below is from an earlier run.',
      buttons: ['Choose another model', 'Add credit ↗', 'Try again'],
      approveLine: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await focusedA({
        failures: { a: c.failure },
        failure_kinds: c.kind ? { a: c.kind } : {},
        artifacts: c.artifacts ?? [],
        plan: { brief: '', stages: stateView('x').plan.stages, team: c.team ?? [ROUTER] },
      });
      assert.equal(await card(page).locator('p').first().textContent(), c.text);
      assert.deepEqual(await buttons(page), c.buttons);
      assert.equal(await card(page).getByText('A new model changes the plan').count(), c.approveLine ? 1 : 0);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test('a step too long for its service: from what the program kept, ranked by what each source adds, and after a removal counted afresh with Try again said', async () => {
    // The note as the core records it, and beside it, in the state view, what the advice needs.
    const refusal =
      'refused: what this step sends is too long: it counts 152666 against a limit of 120000 for this service. Remove a long source, or ask your coordinator to split the step';
    const record = {
      count: 152666,
      limit: 120000,
      sources: [
        { id: 'src-1', name: 'scan.pdf', bytes: 212, chars: 0, left_out: true },
        { id: 'src-2', name: 'dump.txt', bytes: 30104, chars: 30000, left_out: false },
        { id: 'src-3', name: 'notes.md', bytes: 30006, chars: 29902, left_out: false },
      ],
      remove: ['src-2', 'src-3'],
      after: 92556,
    };
    const source = (id, name, bytes) => ({ id, name, bytes, flags: [], suspicious: [] });
    // A mostly empty 22 MB PDF, a 23 MB text file and a small note: the PDF is the largest file and adds least.
    const all = [source('src-1', 'scan.pdf', 24 * 1048576), source('src-2', 'dump.txt', 23 * 1048576), source('src-3', 'notes.md', 40960)];
    const cases = [
      {
        name: 'as it failed, sources locked by an earlier result',
        extra: { sources: all, artifacts: [{ name: 'a', file: 'a-1.md' }] },
        lines: [
          /When it was tried it counted 152,666 bytes of text \(one for each plain letter\) against a limit of 120,000, so 32,666 had to go\.$/,
          /^A step is given at most the first 30,000 characters of each source, whatever the size of its file, and a character other than a plain letter counts 2 to 4 bytes\. What each source adds to this step, in bytes, the most first: dump\.txt 30,104; notes\.md 30,006; scan\.pdf 212 \(none of its text fits\)\.$/,
          /^A step of this project already has results, so its sources can no longer be removed\. Use Start over to set up a new project from the same brief, and leave out dump\.txt and notes\.md there: without them this step counts 92,556, within the limit of 120,000\. The result below is from an earlier run\.$/,
        ],
        why: null,
      },
      {
        name: 'after dump.txt was removed: counted when tried again, and why Try again is off',
        extra: { sources: [all[0], all[2]], gate: 'plan_changed' },
        lines: [
          /so 32,666 had to go\.$/,
          /^Since then dump\.txt was removed\. A source taken away lets the sources after it give the step more of their text, so what the step counts now is known when it is tried again\.$/,
          /What each source adds to this step, in bytes, the most first: notes\.md 30,006; scan\.pdf 212 \(none of its text fits\)\.$/,
          /^Approve the plan again, then try the step again: it is counted anew, and if it is still too long this card says then what to remove\.$/,
        ],
        why: 'Try again is off until you approve the plan again: the plan, its permissions or its sources changed since it was approved.',
      },
    ];
    for (const c of cases) {
      const page = await focusedA({ failures: { a: refusal }, too_long: { a: record }, ...c.extra });
      const lines = await card(page).locator(':scope > div > p:not(.meta)').allTextContents();
      assert.equal(lines.length, c.lines.length, `${c.name}: ${lines.join(' | ')}`);
      c.lines.forEach((pattern, i) => assert.match(lines[i], pattern, c.name));
      assert.equal(lines.join(' ').includes('MB'), false, c.name);
      const retry = card(page).getByRole('button', { name: 'Try again' });
      assert.equal(await retry.isDisabled(), c.why !== null, c.name);
      if (c.why) {
        // The reason is on the card, and the button is described by it.
        assert.equal(await card(page).locator('.try-why').textContent(), c.why, c.name);
        const described = await retry.getAttribute('aria-describedby');
        assert.equal(await page.locator(`#${described}`).textContent(), c.why, c.name);
        await card(page).screenshot({ path: screenshotPath('step-too-long-after-removal.png') });
      } else {
        assert.equal(await card(page).locator('.try-why').count(), 0, c.name);
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('the countdown runs down to "Try again", which stays disabled until the plan is approved', async () => {
    for (const gate of ['allowed', 'not_approved']) {
      const page = await focusedA({ gate, failures: { a: 'Busy.' }, failure_kinds: { a: 'upstream_busy' } });
      const retry = card(page).getByRole('button', { name: /^Try again/ });
      assert.equal(await retry.textContent(), 'Try again in 60s');
      await page.clock.runFor(1000);
      assert.equal(await retry.textContent(), 'Try again in 59s');
      assert.equal(await retry.isDisabled(), true);
      await page.clock.runFor(60_000);
      assert.equal(await retry.textContent(), 'Try again');
      assert.equal(await retry.isDisabled(), gate !== 'allowed');
      if (gate === 'allowed') {
        await retry.click();
        assert.deepEqual((await calls(page, 'run_stage')).map((a) => a.stageId), ['a']);
      }
      await page.close();
    }
  });

  test('a safety stop offers only the usage page: no retry and no model change', async () => {
    const page = await focusedA({ failures: { a: SAFETY }, ai_hold: SAFETY });
    const text = await card(page).textContent();
    assert.match(text, /^This step did not finish, and all AI work is on hold\. The provider did not say whether the request was charged\./);
    assert.deepEqual(await buttons(page), ['Check usage on OpenRouter ↗']);
    await card(page).getByRole('button').click();
    assert.deepEqual(await calls(page, 'open_link'), [{ link: 'R12-activity' }]);
    await page.close();
  });

  test('after a restart a safety stop says what holds now: the stop is lifted, a worst-case charge still counts', async () => {
    const lifted = 'Fernhive has started again since, so AI work is no longer on hold and this step can run again.';
    const counted = 'The most the request could have cost stays counted in your usage until you check it with the provider.';
    const cases = [
      {
        name: 'a request cut short by Ctrl+C, its charge unknown',
        failure:
          'stopped: the request to OpenRouter was cancelled because Fernhive was quitting, so Fernhive cannot tell whether the request was charged. It counted the most the request could have cost and stopped all AI work, so nothing more is spent until you have checked.',
        lines: [
          'This step did not finish. The request to OpenRouter was cancelled because Fernhive was quitting, so Fernhive cannot tell whether the request was charged.',
          `${lifted} ${counted}`,
        ],
        buttons: ['Check usage on OpenRouter ↗'],
      },
      {
        name: 'a step refused by the hold, its charge unknown, on another route',
        team: [{ ...ROUTER, route: 'R3' }],
        failure:
          'stopped: AI work is on hold. The connection to the provider ended before its answer arrived, so Fernhive cannot tell whether the request was charged. Check your usage with the provider, then quit and reopen Fernhive to go on.',
        lines: [
          'This step did not finish. The connection to the provider ended before its answer arrived, so Fernhive cannot tell whether the request was charged.',
          `${lifted} ${counted}`,
        ],
        buttons: [],
      },
      {
        name: 'a refused key: nothing was counted',
        failure: 'stopped: AI work is on hold. The provider refused the key. Check your usage with the provider, then quit and reopen Fernhive to go on.',
        lines: ['This step did not finish. The provider refused the key.', lifted],
        buttons: [],
      },
    ];
    for (const c of cases) {
      const page = await focusedA({
        failures: { a: c.failure },
        ai_hold: null,
        plan: { brief: '', stages: stateView('x').plan.stages, team: c.team ?? [ROUTER] },
      });
      assert.deepEqual(await card(page).locator('p').allTextContents(), c.lines, c.name);
      assert.deepEqual(await buttons(page), c.buttons, c.name);
      assert.deepEqual(page.errors, [], c.name);
      await page.close();
    }
  });

  test('credit opens the credits page; a step without an assignment opens no picker', async () => {
    const page = await focusedA({
      failures: { a: 'Out.' },
      failure_kinds: { a: 'out_of_credits' },
      plan: { brief: '', stages: stateView('x').plan.stages, team: [] },
    });
    await card(page).getByRole('button', { name: 'Add credit ↗' }).click();
    assert.deepEqual(await calls(page, 'open_link'), [{ link: 'R12-credits' }]);
    await card(page).getByRole('button', { name: 'Choose another model' }).click();
    await settled(page);
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.close();
  });

  test('a picked model changes only that step\u2019s uses', async () => {
    const page = await focusedA({ failures: { a: 'Failed.' }, failure_kinds: { a: 'other' } });
    await card(page).getByRole('button', { name: 'Choose another model' }).click();
    await page.getByRole('option', { name: /Mistral Small/ }).click();
    await page.locator('section.focus').waitFor();
    const [{ plan }] = await calls(page, 'save_plan');
    assert.deepEqual(plan.stages[0].uses, { route: 'R12', model: 'mistralai/mistral-small-2603', effort: 'medium' });
    assert.deepEqual(plan.stages.slice(1), stateView('x').plan.stages.slice(1));
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.close();
  });

  test('the fallback notice shows only without a failure', async () => {
    const standIn = { from_route: 'R12', from_model: 'anthropic/claude-haiku-5.5', why: 'was busy', to_route: 'R3', to_model: 'claude-sonnet' };
    const page = await focusedA({ stand_ins: { a: standIn } });
    const line = /was busy, so this step ran on .* claude-sonnet instead\./;
    assert.equal(await page.locator('section.focus .notice').filter({ hasText: line }).count(), 1);
    await page.close();
    const failed = await focusedA({ stand_ins: { a: standIn }, failures: { a: 'Failed.' } });
    assert.equal(await failed.locator('section.focus .notice').filter({ hasText: line }).count(), 0);
    await failed.close();
  });
});

describe('result', () => {
  test('the note says who wrote it and counts the words; the title heading is left out', async () => {
    const cases = [
      ['# step a\nOne two three.', 'Written by a model. A person has not checked it yet. 6 words.'],
      ['This came from the replay engine.', 'A practice result. No model wrote this. 6 words.'],
    ];
    for (const [text, note] of cases) {
      const page = await focusedA({ artifacts: [{ name: 'a', file: 'a-1.md' }] }, { answers: { read_artifact: text } });
      assert.equal(await page.locator('.result-note').textContent(), note);
      assert.equal(await page.locator('.doc-text h2').count(), 0);
      await page.close();
    }
  });

  test('an answer for a file no longer shown is dropped', async () => {
    const page = await focusedA({ artifacts: [{ name: 'a', file: 'a-1.md' }, { name: 'b', file: 'b-1.md' }] });
    await page.evaluate(() => {
      window.holds.read_artifact = true;
    });
    await page.getByRole('button', { name: /^Step B/ }).click();
    await page.getByRole('button', { name: /^Step A/ }).click();
    await page.getByRole('button', { name: /^Step B/ }).click();
    await page.waitForFunction(() => (window.waiting.read_artifact ?? []).length >= 2);
    // The answer for A arrives while B is shown, then B's own.
    await page.evaluate(() => {
      const [first, second] = window.waiting.read_artifact.splice(-2);
      first.resolve('Text of A');
      second.resolve('Text of B');
    });
    await page.locator('.doc-text').waitFor();
    assert.equal(await page.locator('.doc-text').textContent(), 'Text of B');
    await page.close();
  });
});

describe('web pages of a web-research step', () => {
  const web = (extra = {}) => ({
    plan: { brief: '', stages: [{ id: 'web_research', title: 'Search the web', owner_role: 'writer' }], team: [ROUTER] },
    artifacts: [{ name: 'web_research', file: 'w-1.md' }],
    ...extra,
  });

  test('pages that are all sources already show no notice', async () => {
    const page = await focusedA(web({ sources: [{ id: 's1', name: 'a', origin: 'https://a.example' }] }), {
      answers: { cited_pages: ['https://a.example'] },
    });
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'cited_pages'));
    assert.equal(await page.locator('.cited-pages').count(), 0);
    await page.close();
  });

  test('adding the pages reports the count; a failing page ends the loop keeping those added', async () => {
    const cases = [
      [null, ['https://a.example', 'https://b.example'], '2 of 2 pages added to Sources. Approve the plan again to continue.'],
      ['https://a.example', ['https://a.example'], null],
    ];
    for (const [failing, sent, message] of cases) {
      const p = await focusedA(web(), { answers: { cited_pages: ['https://a.example', 'https://b.example'] } });
      await p.evaluate((failing) => {
        // An added page becomes a source of the project, as the core's state view would show it.
        window.answers.add_source_url = ({ url }) => {
          if (url === failing) return { reject: 'The page could not be read.' };
          window.views.alpha.sources.push({ id: url, name: url, origin: url });
          return { added: [url] };
        };
      }, failing);
      const notice = p.locator('.cited-pages');
      assert.match(await notice.textContent(), /^The search used 2 pages\. Add them to Sources/);
      await notice.getByRole('button', { name: 'Add as sources' }).click();
      await p.waitForFunction(() => !document.querySelector('.busy-block'));
      assert.deepEqual((await calls(p, 'add_source_url')).map((a) => a.url), sent);
      if (message) await p.getByRole('status').filter({ hasText: message }).waitFor();
      else assert.equal(await p.locator('.notice.error').textContent(), 'The page could not be read.Dismiss');
      await p.close();
    }
  });
});

test('screenshots of the details panel and the failure card, light and dark', async () => {
  const text = '# Step A\n\n## Findings\n\nClaims took **4.2 days** on average, see [the sheet](https://example.com).\n\n| Month | Days |\n|---|:--:|\n| May | 4.1 |\n| June | 4.3 |\n\n1. Faster intake\n2. Fewer hand-offs\n\n> Checked against the March export.';
  for (const colorScheme of ['light', 'dark']) {
    const page = await focusedA(
      { artifacts: [{ name: 'a', file: 'a-1.md' }], failures: { b: 'The provider is busy right now.' }, failure_kinds: { b: 'upstream_busy' } },
      { colorScheme, answers: { read_artifact: text } },
    );
    await page.locator('.doc-text table').waitFor();
    await page.locator('section.focus').screenshot({ path: screenshotPath(`step-details-${colorScheme}.png`), animations: 'disabled' });
    await page.getByRole('button', { name: /^Step B/ }).click();
    await card(page).waitFor();
    await page.locator('section.focus').screenshot({ path: screenshotPath(`failure-card-${colorScheme}.png`), animations: 'disabled' });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
