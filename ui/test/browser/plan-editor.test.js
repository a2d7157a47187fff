// The plan editor under "Adjust the suggested steps" over the fake bridge: unticking and adding steps,
// the saved plan and team, undoing, a refused save, and handing the job to the coordinator.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { colourDistance, labSuite, lightnessOf, pixelOf, rgbOf, screenshotPath } from './harness.js';
import { bridgedShell, openProject, stateView } from './project-kit.js';

const lab = labSuite();

const REVIEWER = { role: 'reviewer', route: 'R3', model: 'claude-sonnet-5-5', effort: 'high' };
const WRITER = { role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' };
const STAGES = [
  { id: 'a', title: 'Gather the facts', owner_role: 'writer', guide: 'Read.' },
  { id: 'b', title: 'Draft the note', owner_role: 'writer', guide: 'Write.', after: ['a'] },
  { id: 'c', title: 'Check the note', owner_role: 'reviewer', guide: 'Check.', after: ['b'] },
];
const PLAN = { brief: 'Write the note', stages: STAGES, team: [REVIEWER, WRITER], privacy: { keep: false } };

const editorOf = (page) => page.getByRole('region', { name: 'Shape the steps' });
const rowOf = (page, title) => editorOf(page).locator('.shape-row', { has: page.locator('strong', { hasText: new RegExp(`^${title}$`) }) });
const sent = (page, command) =>
  page.evaluate(
    (c) => window.calls.filter(([n]) => n === c).map(([, a]) => Object.fromEntries(Object.entries(a).filter(([k]) => k !== 'onEvent'))),
    command,
  );

/** Project alpha with a plan not yet approved, its editor open; `plan` replaces the plan. */
async function editor({ plan = PLAN, answers = {}, colorScheme = 'light' } = {}) {
  const view = stateView('alpha', { gate: 'not_approved', plan, role_info: { reviewer: { side: 'checking', label: 'Reviewer' } } });
  const page = await bridgedShell(lab.browser, lab.server, { views: { alpha: view }, colorScheme, reducedMotion: 'reduce' });
  await page.evaluate((more) => Object.assign(window.answers, { coordinator_chat: [] }, more), answers);
  await openProject(page, 'alpha');
  await page.locator('.plan-customize > summary', { hasText: 'Adjust the suggested steps' }).click();
  await editorOf(page).waitFor();
  return page;
}

async function addStep(page, { name, role, after = null, guide }) {
  const box = editorOf(page);
  if ((await box.locator('details.shape-add').getAttribute('open')) === null) await box.getByText('Add a step').click();
  await box.getByLabel('Name').fill(name);
  if (role) await box.getByLabel('Who does it').selectOption(role);
  if (after) await box.getByLabel('Runs after').selectOption({ label: after });
  await box.getByLabel('What it should do').fill(guide);
  await box.getByRole('button', { name: 'Add step' }).click();
}

async function saved(page) {
  await editorOf(page).getByRole('button', { name: 'Save these steps' }).click();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'save_plan'));
  return (await sent(page, 'save_plan'))[0].plan;
}

describe('plan editor', () => {
  test('the rows say what each step waits for', async () => {
    const page = await editor();
    assert.deepEqual(await editorOf(page).locator('.shape-row .meta').allTextContents(), [
      'Writer · starts the flow',
      'Writer · after Gather the facts',
      'Reviewer · after Draft the note',
    ]);
    assert.equal(await editorOf(page).locator('.shape-bar .meta').textContent(), '3 steps will run.');
    assert.equal(await editorOf(page).locator('.dnode').count(), 3);
    assert.equal(await page.getByRole('region', { name: 'Model for each step' }).count(), 1);
  });

  test('unticking the middle step saves the last after the first, with the other plan fields as given', async () => {
    const page = await editor();
    await rowOf(page, 'Draft the note').getByRole('checkbox').uncheck();
    assert.equal(await editorOf(page).locator('.shape-bar .meta').textContent(), '2 of the steps will run. Saving needs a new approval.');
    assert.equal(await editorOf(page).locator('.dnode').count(), 2);
    const plan = await saved(page);
    assert.deepEqual(plan.stages.map((s) => [s.id, s.after]), [['a', []], ['c', ['a']]]);
    assert.deepEqual(plan.team, [REVIEWER, WRITER]);
    assert.deepEqual(plan.privacy, { keep: false });
    assert.equal(plan.brief, 'Write the note');
  });

  test('a builder step gets a unique id and a builder on the first writing member\'s model', async () => {
    const plan = { ...PLAN, stages: [...STAGES, { id: 'build_a_small_prototype', title: 'Old prototype', owner_role: 'writer', guide: 'x', after: ['c'] }] };
    const page = await editor({ plan });
    const box = editorOf(page);
    await box.getByText('Add a step').click();
    assert.deepEqual(await box.getByLabel('Who does it').locator('option').allTextContents(), ['Reviewer', 'Writer', 'Builder (writes the prototype as files)']);
    assert.equal(await box.locator('.shape-add .meta').textContent(), 'Name the step.');
    await addStep(page, { name: 'Build a small prototype!', role: 'builder', guide: 'Build it as files.' });
    const added = box.locator('.shape-row.added');
    assert.match(await added.textContent(), /^NewBBuild a small prototype!Builder · after Old prototype/);
    // The form empties but keeps the role.
    assert.equal(await box.getByLabel('Name').inputValue(), '');
    assert.equal(await box.getByLabel('Who does it').inputValue(), 'builder');
    const sentPlan = await saved(page);
    assert.deepEqual(sentPlan.stages.at(-1), {
      id: 'build_a_small_prototype_2',
      title: 'Build a small prototype!',
      owner_role: 'builder',
      guide: 'Build it as files.',
      after: ['build_a_small_prototype'],
    });
    assert.deepEqual(sentPlan.team, [REVIEWER, WRITER, { ...WRITER, role: 'builder' }]);
  });

  test('a step added after a chosen step sits right after it', async () => {
    const page = await editor();
    await addStep(page, { name: 'Find figures', after: 'Gather the facts', guide: 'Find them.' });
    const plan = await saved(page);
    assert.deepEqual(plan.stages.map((s) => [s.id, s.after]), [['a', []], ['find_figures', ['a']], ['b', ['a']], ['c', ['b']]]);
    assert.equal(plan.team.length, 2);
  });

  test('what the bar allows', async () => {
    const cases = [
      { name: 'nothing changed', act: async () => {}, save: true, undo: true },
      {
        name: 'every step unticked',
        act: async (page) => {
          for (const box of await editorOf(page).locator('.shape-row input[type=checkbox]').all()) await box.uncheck();
        },
        save: true,
        undo: false,
      },
      { name: 'one unticked', act: (page) => rowOf(page, 'Check the note').getByRole('checkbox').uncheck(), save: false, undo: false },
    ];
    for (const c of cases) {
      const page = await editor();
      await c.act(page);
      assert.equal(await editorOf(page).getByRole('button', { name: 'Save these steps' }).isDisabled(), c.save, c.name);
      assert.equal(await editorOf(page).getByRole('button', { name: 'Undo my changes' }).isDisabled(), c.undo, c.name);
      await page.close();
    }
  });

  test('undo restores every step and drops the added ones without calling the core', async () => {
    const page = await editor();
    await rowOf(page, 'Gather the facts').getByRole('checkbox').uncheck();
    await addStep(page, { name: 'Deck', guide: 'Slides.' });
    const before = await page.evaluate(() => window.calls.length);
    await editorOf(page).getByRole('button', { name: 'Undo my changes' }).click();
    assert.equal(await editorOf(page).locator('.shape-row.off').count(), 0);
    assert.equal(await editorOf(page).locator('.shape-row.added').count(), 0);
    assert.deepEqual(
      (await page.evaluate((n) => window.calls.slice(n).map(([c]) => c), before)).filter((c) => c !== 'attention_status'),
      [],
    );
  });

  test('a refused save lists the reasons under the editor and keeps the edits', async () => {
    const cases = [
      { name: 'a list', reject: ['the step c waits for a step that is not in the plan', 'the plan has no writer'], lines: ['the step c waits for a step that is not in the plan', 'the plan has no writer'] },
      { name: 'one text', reject: 'the plan has no steps', lines: ['the plan has no steps'] },
    ];
    for (const c of cases) {
      const page = await editor({ answers: { save_plan: { reject: c.reject } } });
      await rowOf(page, 'Draft the note').getByRole('checkbox').uncheck();
      await editorOf(page).getByRole('button', { name: 'Save these steps' }).click();
      await page.locator('.project-frame .notice.error').getByText('The steps were not saved.').waitFor();
      assert.deepEqual(await editorOf(page).locator('.field-error li').allTextContents(), c.lines, c.name);
      assert.equal(await editorOf(page).locator('.shape-row.off').count(), 1, c.name);
      await page.close();
    }
  });

  test('Adapt to my ask sends the fixed instruction and opens the coordinator, or reloads it when open', async () => {
    const cases = [
      { name: 'closed panel opens', open: false, fail: false },
      { name: 'open panel reloads', open: true, fail: false },
      { name: 'a failure opens nothing', open: false, fail: true },
    ];
    for (const c of cases) {
      const page = await editor({ answers: c.fail ? { coordinator_say: { reject: 'the team is empty' } } : {} });
      if (c.open) {
        await page.getByRole('button', { name: 'Ask your coordinator' }).click();
        await page.waitForFunction(() => window.calls.some(([x]) => x === 'coordinator_chat'));
      }
      const chats = (await sent(page, 'coordinator_chat')).length;
      await editorOf(page).getByRole('button', { name: 'Adapt to my ask' }).click();
      await page.waitForFunction(() => window.calls.some(([x]) => x === 'coordinator_say'));
      assert.deepEqual(await sent(page, 'coordinator_say'), [
        {
          engine: 'live',
          role: '',
          message:
            'Look at my ask in the brief. Change the steps to fit it: leave out steps the ask does not need, add steps it asks for (for example a small prototype), and leave the others alone. Give every step you add full instructions.',
        },
      ]);
      if (c.fail) {
        await page.locator('.project-frame .notice.error').getByText('the team is empty').waitFor();
        assert.equal(await page.locator('#coordinator-panel').count(), 0, c.name);
      } else {
        await page.locator('#coordinator-panel').waitFor();
        await page.waitForFunction((n) => window.calls.filter(([x]) => x === 'coordinator_chat').length > n, chats);
      }
      await page.close();
    }
  });

  test('the editor looks finished, light and dark', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await editor({ colorScheme });
      await page.setViewportSize({ width: 1120, height: 1900 });
      await rowOf(page, 'Draft the note').getByRole('checkbox').uncheck();
      await addStep(page, { name: 'Build a small prototype', role: 'builder', after: 'Gather the facts', guide: 'Build it.' });
      await editorOf(page).scrollIntoViewIfNeeded();
      const png = await editorOf(page).screenshot({ path: screenshotPath(`plan-editor-${colorScheme}.png`) });
      // What the picture is for: the editor in its scheme, the unticked step struck through in the
      // muted ink, the added one marked new after the step it follows, every row whole in the width.
      const seen = await editorOf(page).evaluate((el) => {
        const box = el.getBoundingClientRect();
        const rows = [...el.querySelectorAll('.shape-list > li')].map((li) => {
          const title = li.querySelector('strong');
          const style = getComputedStyle(title);
          return {
            title: title.textContent,
            struck: style.textDecorationLine.includes('line-through'),
            ink: style.color,
            isNew: li.querySelector('.chip')?.textContent === 'New',
            whole: li.scrollWidth <= li.clientWidth && li.getBoundingClientRect().right <= box.right,
          };
        });
        const muted = getComputedStyle(el).getPropertyValue('--ink-muted').trim();
        const probe = document.createElement('span');
        probe.style.color = muted;
        el.append(probe);
        const mutedInk = getComputedStyle(probe).color;
        probe.remove();
        return { rows, mutedInk, fill: getComputedStyle(el).backgroundColor, spot: [8, box.height / 2] };
      });
      assert.deepEqual(
        seen.rows.map((r) => [r.title, r.struck, r.isNew, r.whole]),
        [
          ['Gather the facts', false, false, true],
          ['Draft the note', true, false, true],
          ['Check the note', false, false, true],
          ['Build a small prototype', false, true, true],
        ],
      );
      assert.equal(seen.rows[1].ink, seen.mutedInk, 'the unticked step is in the muted ink');
      assert.notEqual(seen.rows[0].ink, seen.mutedInk);
      const ground = pixelOf(png, ...seen.spot);
      assert.ok(colourDistance(ground, rgbOf(seen.fill)) <= 3, `${colorScheme}: the editor drawn ${ground}, its fill ${seen.fill}`);
      const light = lightnessOf(ground);
      assert.ok(colorScheme === 'dark' ? light < 0.3 : light > 0.85, `${colorScheme}: the editor at lightness ${light}`);
      await page.close();
    }
  });
});
