// The coordinator panel on Plan & work: proposals made by the preview's practice coordinator, and over
// the fake bridge the cases the preview never makes (problems, steps to run again, failed calls).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { colourDistance, labSuite, lightnessOf, pixelOf, rgbOf, screenshotPath } from './harness.js';
import { bridgedShell, openProject, stateView } from './project-kit.js';

const lab = labSuite();

const panelOf = (page) => page.getByRole('region', { name: 'Talk to the coordinator' });
const cards = (page) => panelOf(page).locator('.proposal');
const buttonsOf = (card) => card.locator('.actions button').allTextContents();
const sent = (page, command) =>
  page.evaluate(
    (c) => window.calls.filter(([n]) => n === c).map(([, a]) => Object.fromEntries(Object.entries(a).filter(([k]) => k !== 'onEvent'))),
    command,
  );

/** The preview's launch-notes project (a plan not yet approved, or approved with `approve`), panel open. */
async function previewPanel({ approve = false, colorScheme = 'light' } = {}) {
  const page = await lab.browser.newPage({ paused: true, colorScheme, reducedMotion: 'reduce' });
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.shell').waitFor();
  if (approve) await page.evaluate(() => window.labResponder.call('approve', { by: 'Local user' }));
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  await page.getByRole('button', { name: 'Ask your coordinator' }).click();
  await panelOf(page).waitFor();
  return page;
}

async function say(page, text) {
  const panel = panelOf(page);
  const before = await cards(page).count();
  await panel.getByLabel('Your message').fill(text);
  await panel.getByRole('button', { name: /^Send/ }).click();
  // The practice coordinator answers after a short wait on the page's paused clock.
  await page.getByText(/^Working: /).waitFor();
  await page.clock.runFor(600);
  await panel.locator('.bubble.answer').nth(before === 0 ? 0 : -1).waitFor();
  await page.waitForFunction(() => document.querySelector('#coordinator-panel textarea')?.value === '');
}

describe('coordinator in the preview', () => {
  test('a shorter piece is a plan change; its dialog reads by approval and a newer note replaces it', async () => {
    const cases = [
      { approve: false, approveLabel: 'Apply changes', note: 'Applying this saves the new steps. You approve the plan afterwards.' },
      { approve: true, approveLabel: 'Apply and approve', note: 'Applying this saves the new plan and approves it as you.' },
    ];
    for (const c of cases) {
      const page = await previewPanel({ approve: c.approve });
      await say(page, 'Make the note shorter, please.');
      const first = cards(page).first();
      await first.getByText('Waiting for you').waitFor();
      assert.equal(await first.locator('.proposal-head strong').textContent(), 'Proposed change');
      assert.equal(await first.locator('.proposal-note').textContent(), c.note);
      assert.deepEqual(await buttonsOf(first), ['Review the plan change', 'Not now']);

      await first.getByRole('button', { name: 'Review the plan change' }).click();
      const dialog = page.getByRole('dialog', { name: 'Apply this plan change?' });
      await dialog.waitFor();
      assert.match(await dialog.locator('.payload').textContent(), /^Change the instructions of the step/);
      await dialog.getByRole('button', { name: /^Not yet/ }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal((await sent(page, 'coordinator_apply')).length, 0);

      if (!c.approve) {
        // A note-only proposal: no dialog, no approval line; the older card is replaced.
        await say(page, 'Use 14 January as the board date.');
        await first.getByText('Replaced by a newer one').waitFor();
        assert.deepEqual(await buttonsOf(first), []);
        const second = cards(page).nth(1);
        assert.deepEqual(await buttonsOf(second), ['Add the note', 'Not now']);
        assert.equal(await second.locator('.proposal-note').count(), 0);
        await second.getByRole('button', { name: 'Add the note' }).click();
        await second.getByText('Applied').waitFor();
        assert.equal(await page.getByRole('dialog').count(), 0);
        assert.deepEqual(await sent(page, 'coordinator_apply'), [{ id: 'p2', by: 'Local user' }]);
      } else {
        await first.getByRole('button', { name: 'Review the plan change' }).click();
        await dialog.getByRole('button', { name: /^Apply and approve/ }).click();
        await first.getByText('Applied').waitFor();
        assert.deepEqual(await sent(page, 'coordinator_apply'), [{ id: 'p1', by: 'Local user' }]);
        assert.equal(await page.locator('#plan-approval h2').textContent().then((t) => t.startsWith('0 of')), true);
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('the coordinator looks finished, light and dark', async () => {
    // Where an element's own fill shows: inside its left edge, halfway down, as a box relative to `origin`.
    const fillSpot = (locator, origin, inset = 8) =>
      locator.evaluate(
        (el, [o, d]) => {
          const r = el.getBoundingClientRect();
          return { x: r.left + d - o.x, y: r.top + r.height / 2 - o.y, fill: getComputedStyle(el).backgroundColor };
        },
        [origin, inset],
      );
    for (const colorScheme of ['light', 'dark']) {
      const page = await previewPanel({ colorScheme });
      await page.setViewportSize({ width: 1120, height: 1900 });
      await say(page, 'Make the note shorter, please.');
      const card = cards(page).first();
      await card.getByText('Waiting for you').waitFor();
      await panelOf(page).scrollIntoViewIfNeeded();
      const panelBox = await panelOf(page).boundingBox();
      const png = await panelOf(page).screenshot({ path: screenshotPath(`coordinator-${colorScheme}.png`) });
      // The picture shows the panel and the person's message in the scheme's own fills.
      for (const [what, locator] of [
        ['the panel', panelOf(page)],
        ['the message', panelOf(page).locator('.bubble.you').first()],
      ]) {
        const spot = await fillSpot(locator, panelBox);
        const seen = pixelOf(png, spot.x, spot.y);
        assert.ok(colourDistance(seen, rgbOf(spot.fill)) <= 3, `${colorScheme}: ${what} drawn ${seen}, its fill ${spot.fill}`);
        const light = lightnessOf(seen);
        assert.ok(colorScheme === 'dark' ? light < 0.3 : light > 0.85, `${colorScheme}: ${what} at lightness ${light}`);
      }
      // The card's buttons share one row inside the card: one middle line.
      const row = await card.locator('.actions button').evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          return Math.round((r.top + r.bottom) / 2);
        }),
      );
      assert.deepEqual(row, [row[0], row[0]]);

      await card.getByRole('button', { name: 'Review the plan change' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      const shot = await page.screenshot({ path: screenshotPath(`coordinator-dialog-${colorScheme}.png`) });
      const spot = await fillSpot(dialog, { x: 0, y: 0 }, 6);
      assert.ok(colourDistance(pixelOf(shot, spot.x, spot.y), rgbOf(spot.fill)) <= 3, `${colorScheme}: the dialog's fill ${spot.fill}`);
      const foot = await dialog.locator('.gate-actions').evaluate((el) => el.getBoundingClientRect().bottom <= innerHeight);
      assert.equal(foot, true, 'the dialog\u2019s buttons are in the picture');
      await page.close();
    }
  });
});

const TEAM = [
  { role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' },
  { role: 'reviewer', route: 'R3', model: 'claude-sonnet-5-5', effort: 'high' },
];
const proposal = (extra) => ({ id: 'p1', changes: [], summary: ['Run the steps again'], problems: [], stale: [], rerun: [], status: 'pending', plan_hash: 'h', ...extra });
const turns = (p) => [
  { role: 'user', text: 'Redo it', at: 1, by: '', proposal: null },
  { role: 'coordinator', text: 'Here is **what** I suggest.', at: 2, by: 'Writer (OpenRouter)', proposal: p },
];

/** Project alpha over the fake bridge with the chat `chat`, the panel open. */
async function bridgedPanel(chat, { gate = 'allowed', answers = {} } = {}) {
  const view = stateView('alpha', { gate, plan: { ...stateView('alpha').plan, team: TEAM } });
  const page = await bridgedShell(lab.browser, lab.server, { views: { alpha: view } });
  await page.evaluate(({ chat, answers }) => Object.assign(window.answers, { coordinator_chat: chat, ...answers }), { chat, answers });
  await openProject(page, 'alpha');
  await page.getByRole('button', { name: 'Ask your coordinator' }).click();
  await panelOf(page).locator('.thread').waitFor();
  return page;
}

describe('coordinator over the bridge', () => {
  test('what a proposal card offers', async () => {
    const edit = { op: 'edit_step' };
    const cases = [
      {
        name: 'problems disable the primary button but keep Not now',
        p: { changes: [edit], problems: ['the role designer is not on the team'], status: 'blocked' },
        buttons: [['Review the plan change', true], ['Not now', false]],
        chip: 'Cannot be applied',
      },
      {
        name: 'a suggestion with two steps to run on an approved plan',
        p: { rerun: ['a', 'b'] },
        buttons: [['Not now', false], ['Run 2 steps again', false]],
        chip: 'Waiting for you',
      },
      { name: 'the same on a plan not approved', gate: 'not_approved', p: { rerun: ['a', 'b'] }, buttons: [['Not now', false]], chip: 'Waiting for you' },
      {
        name: 'an applied change with one step to run names it',
        p: { changes: [edit], rerun: ['c'], status: 'applied' },
        buttons: [['Run “Step C” again', false]],
        chip: 'Applied',
      },
      { name: 'a dismissed proposal shows only its history', p: { changes: [edit], status: 'dismissed' }, buttons: [], chip: 'Not applied' },
    ];
    for (const c of cases) {
      const page = await bridgedPanel(turns(proposal(c.p)), { gate: c.gate });
      const card = cards(page).first();
      assert.equal(await card.locator('.chip').textContent(), c.chip, c.name);
      const got = [];
      for (const b of await card.locator('.actions button').all()) got.push([await b.textContent(), await b.isDisabled()]);
      assert.deepEqual(got, c.buttons, c.name);
      assert.equal(await card.locator('.field-error li').count(), (c.p.problems ?? []).length, c.name);
      await page.close();
    }
  });

  test('the thread: plain bubbles for the person, formatted answers with who answered', async () => {
    const page = await bridgedPanel(turns(proposal({ stale: ['a', 'gone'], changes: [{ op: 'edit_step' }] })));
    const panel = panelOf(page);
    assert.equal(await panel.locator('.bubble.you').textContent(), 'Redo it');
    assert.equal(await panel.locator('.bubble.answer .doc-text strong').textContent(), 'what');
    assert.equal(await panel.locator('.who-line').textContent(), 'Writer (OpenRouter)');
    assert.equal(await panel.locator('.proposal-stale').textContent(), 'These steps have results this would leave out of date: Step A, gone.');
    assert.equal(await panel.locator('.proposal-note').textContent(), 'Applying this saves the new plan and approves it as you.');
    assert.deepEqual(await panel.getByLabel('Who answers').locator('option').allTextContents(), [
      'Default (the first role)',
      'Writer, OpenRouter API anthropic/claude-haiku-5.5',
      'Reviewer, Anthropic API claude-sonnet-5-5',
    ]);
  });

  test('run again runs each step in order, refreshing after each, then reloads the chat; a failure stops it', async () => {
    const cases = [
      { name: 'both succeed', fail: null, ran: ['a', 'b'] },
      { name: 'the first fails', fail: 'a', ran: ['a'] },
    ];
    for (const c of cases) {
      const page = await bridgedPanel(turns(proposal({ rerun: ['a', 'b'] })), {
        answers: { run_stage: c.fail ? { reject: `“Step A” did not finish. The provider refused.` } : null },
      });
      const chats = (await sent(page, 'coordinator_chat')).length;
      await page.getByRole('button', { name: 'Run 2 steps again' }).click();
      await page.waitForFunction((n) => window.calls.filter(([x]) => x === 'coordinator_chat').length > n, chats);
      const order = await page.evaluate(() => window.calls.filter(([x]) => ['run_stage', 'get_state', 'coordinator_chat'].includes(x)).map(([x, a]) => a?.stageId ?? x));
      const tail = order.slice(order.indexOf('a'));
      assert.deepEqual(tail, c.fail ? ['a', 'get_state', 'coordinator_chat'] : ['a', 'get_state', 'b', 'get_state', 'get_state', 'coordinator_chat'], c.name);
      if (c.fail) await page.locator('.project-frame .notice.error').getByText('did not finish').waitFor();
      await page.close();
    }
  });

  test('sending: the chosen role and the message; a failed send is said in the panel, where it was asked, and keeps the message', async () => {
    const cases = [
      { name: 'sent', answer: null, kept: '' },
      {
        name: 'refused',
        answer: { reject: 'the message contains what looks like a secret. It goes to a model, so remove it first' },
        kept: 'Use 14 January.',
        said: 'The message contains what looks like a secret. It goes to a model, so remove it first. Your message is still in the box below.',
      },
      {
        name: 'an answer that could not be read',
        answer: {
          reject:
            'the coordinator answered, but not in a form Fernhive can read, so nothing changed. Send your message again, or put it another way',
        },
        kept: 'Use 14 January.',
        said: 'The coordinator answered, but not in a form Fernhive can read, so nothing changed. Send your message again, or put it another way. Your message is still in the box below.',
      },
    ];
    for (const c of cases) {
      const page = await bridgedPanel(turns(null), { answers: { coordinator_say: c.answer } });
      const panel = panelOf(page);
      const chats = (await sent(page, 'coordinator_chat')).length;
      await panel.getByLabel('Who answers').selectOption('reviewer');
      await panel.getByLabel('Your message').fill('Use 14 January.');
      await panel.getByLabel('Your message').press('Control+Enter');
      await page.waitForFunction(() => window.calls.some(([x]) => x === 'coordinator_say'));
      assert.deepEqual(await sent(page, 'coordinator_say'), [{ engine: 'live', role: 'reviewer', message: 'Use 14 January.' }], c.name);
      if (c.answer) {
        const said = panel.locator('.field-error');
        await said.waitFor();
        assert.equal(await said.textContent(), c.said, c.name);
        assert.equal(await said.getAttribute('role'), 'alert', c.name);
        // It shows where the person is looking: in the window, right above the box that kept the message.
        const inView = await said.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight && el.nextElementSibling?.classList.contains('composer');
        });
        assert.equal(inView, true, c.name);
        assert.equal(await page.locator('.project-frame .notice.error').count(), 0, `${c.name}: not again at the top`);
        assert.equal((await sent(page, 'coordinator_chat')).length, chats, c.name);
      } else {
        await page.waitForFunction((n) => window.calls.filter(([x]) => x === 'coordinator_chat').length > n, chats);
      }
      assert.equal(await panel.getByLabel('Your message').inputValue(), c.kept, c.name);
      await page.close();
    }
  });

  test('a blank message and a running step block sending', async () => {
    const page = await bridgedPanel(turns(null));
    const panel = panelOf(page);
    const send = panel.getByRole('button', { name: /^Send/ });
    await panel.getByLabel('Your message').fill('   ');
    assert.equal(await panel.locator('.composer-why').textContent(), 'Type something to send.');
    assert.equal(await send.isDisabled(), true);
    await panel.getByLabel('Your message').fill('Go');
    await page.evaluate(() => {
      window.holds.run_stage = true;
    });
    await page.locator('.crew .node-btn').first().click();
    await page.getByRole('button', { name: /^Run this step/ }).first().click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    await page.evaluate(() => window.emit('run_stage', { event: 'started', engine: 'live', what: 'stage a' }));
    await panel.locator('.composer-why').getByText('Wait for the current run to finish.').waitFor();
    assert.equal(await send.isDisabled(), true);
    await panel.getByLabel('Your message').press('Control+Enter');
    assert.equal((await sent(page, 'coordinator_say')).length, 0);
  });

  test('applying and setting aside send the id; a failed apply leaves the chat as it was', async () => {
    const cases = [
      { name: 'apply', button: 'Review the plan change', dialog: true, command: 'coordinator_apply', args: { id: 'p1', by: 'Local user' } },
      { name: 'apply refused', button: 'Review the plan change', dialog: true, command: 'coordinator_apply', args: { id: 'p1', by: 'Local user' }, reject: 'the plan has changed since this was proposed. Ask again' },
      { name: 'not now', button: 'Not now', dialog: false, command: 'coordinator_dismiss', args: { id: 'p1' } },
    ];
    for (const c of cases) {
      const answers = c.reject ? { [c.command]: { reject: c.reject } } : {};
      const page = await bridgedPanel(turns(proposal({ changes: [{ op: 'remove_step' }], stale: ['a'] })), { answers });
      const chats = (await sent(page, 'coordinator_chat')).length;
      await cards(page).first().getByRole('button', { name: c.button }).click();
      if (c.dialog) {
        const dialog = page.getByRole('dialog', { name: 'Apply this plan change?' });
        assert.equal(await dialog.locator('.payload').textContent(), 'Run the steps again\nOut of date after this: a', c.name);
        await dialog.press('Control+Enter');
      }
      await page.waitForFunction((cmd) => window.calls.some(([x]) => x === cmd), c.command);
      assert.deepEqual(await sent(page, c.command), [c.args], c.name);
      if (c.reject) {
        await page.locator('.project-frame .notice.error').getByText(c.reject).waitFor();
        assert.equal((await sent(page, 'coordinator_chat')).length, chats, c.name);
      } else {
        await page.waitForFunction((n) => window.calls.filter(([x]) => x === 'coordinator_chat').length > n, chats);
      }
      await page.close();
    }
  });

  test('a failing chat shows an empty thread; Close closes the panel', async () => {
    const page = await bridgedShell(lab.browser, lab.server);
    await page.evaluate(() => {
      window.answers.coordinator_chat = { reject: 'no project is open' };
    });
    await openProject(page, 'alpha');
    await page.getByRole('button', { name: 'Ask your coordinator' }).click();
    const panel = panelOf(page);
    await panel.getByLabel('Your message').waitFor();
    await page.waitForFunction(() => !document.querySelector('#coordinator-panel .skeleton'));
    assert.equal(await panel.locator('.thread').count(), 0);
    await panel.getByRole('button', { name: 'Close' }).click();
    assert.equal(await panelOf(page).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Ask your coordinator' }).getAttribute('aria-expanded'), 'false');
  });

  test('an inbox item of kind proposal opens the panel and brings it into view', async () => {
    const page = await bridgedShell(lab.browser, lab.server);
    await page.evaluate(() => {
      window.answers.coordinator_chat = [];
      sessionStorage.setItem('fernhive:decision', JSON.stringify({ project: 'alpha', kind: 'proposal', stage: 'b', anchor: 'coordinator-panel' }));
    });
    await openProject(page, 'alpha');
    const panel = panelOf(page);
    await panel.waitFor();
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'coordinator_chat'));
    await page.waitForFunction(() => {
      const box = document.getElementById('coordinator-panel').getBoundingClientRect();
      return box.bottom > 0 && box.top < window.innerHeight;
    });
    assert.equal(await page.evaluate(() => sessionStorage.getItem('fernhive:decision')), null);
  });
});
