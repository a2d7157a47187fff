// The step drawer of the focused step over the fake bridge: its pills, questions with checked quotes,
// notes for one step or every step, and the record of what the step was given.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { bridgedShell, openProject, stateView } from './project-kit.js';

const lab = labSuite();

const TEAM = [
  { role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' },
  { role: 'reviewer', route: 'R3', model: 'claude-sonnet', effort: 'high' },
];
const DONE_A = [{ name: 'a', file: 'a-1.md' }];
const SOURCES = [
  { id: 's1', name: 'intake.pdf', pages: 1, origin: '' },
  { id: 's2', name: 'survey.pdf', pages: 5, origin: '' },
];

/** Project alpha with step `step` focused; `extra` is laid over its state view, `answers` over the bridge's. */
async function drawerOf(extra = {}, { answers = {}, step = 'A', ...options } = {}) {
  const base = stateView('alpha');
  const view = stateView('alpha', { plan: { ...base.plan, team: TEAM }, sources: SOURCES, notes: [], ...extra });
  const page = await bridgedShell(lab.browser, lab.server, { views: { alpha: view }, ...options });
  await page.evaluate((more) => Object.assign(window.answers, { read_artifact: 'The result.', step_chat: [], ...more }), answers);
  await openProject(page, 'alpha');
  await page.getByRole('button', { name: new RegExp(`^Step ${step}`) }).click();
  await page.locator('section.focus .steptalk').waitFor();
  return page;
}

const pills = (page) => page.getByRole('group', { name: 'Question or instruct this step' }).getByRole('button');
const pill = (page, name) => page.getByRole('group', { name: 'Question or instruct this step' }).getByRole('button', { name });
const calls = (page, command) => page.evaluate((c) => window.calls.filter(([n]) => n === c).map(([, a]) => a), command);

describe('pills', () => {
  test('without a result only "Add a note"; with one, all three', async () => {
    const cases = [
      [[], ['Add a note']],
      [DONE_A, ['Ask about this result', 'Add a note', 'What it was given']],
    ];
    for (const [artifacts, names] of cases) {
      const page = await drawerOf({ artifacts });
      assert.deepEqual(await pills(page).allTextContents(), names);
      await page.close();
    }
  });

  test('pressing the open pill closes it, another opens instead; moving the focus closes the drawer', async () => {
    const page = await drawerOf({ artifacts: DONE_A });
    const expanded = () => pills(page).evaluateAll((b) => b.map((x) => x.getAttribute('aria-expanded')));
    await pill(page, 'Add a note').click();
    assert.deepEqual(await expanded(), ['false', 'true', 'false']);
    await pill(page, 'What it was given').click();
    assert.deepEqual(await expanded(), ['false', 'false', 'true']);
    assert.equal(await page.locator('.drawer.talk').count(), 1);
    await pill(page, 'What it was given').click();
    assert.equal(await page.locator('.drawer.talk').count(), 0);
    await pill(page, 'Add a note').click();
    await page.getByRole('button', { name: /^Step B/ }).click();
    await page.getByRole('button', { name: /^Step A/ }).click();
    assert.equal(await page.locator('.drawer.talk').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('questions', () => {
  const cite = (source, found, note = '') => ({ source, quote: `words of ${source}`, found, note });
  const answer = (citations, basis = 'recorded') => ({ role: 'assistant', text: 'It comes from **the survey**.', at: 0, by: 'Writer on Claude', citations, basis });

  test('answers show the found count, labelled quotes and the basis of the account', async () => {
    const cases = [
      {
        name: 'two of three found, with the missing quote\u2019s note',
        message: answer([cite('result', true), cite('s2#p3', true), cite('s1#p3', false, 'those words are not in s1')]),
        line: '2 of 3 quotes were found in the text they name.',
        items: [
          ['found', 'FoundThis result words of result'],
          ['found', 'Foundsurvey.pdf, page 3 words of s2#p3'],
          ['missing', 'Not foundintake.pdf words of s1#p3 those words are not in s1'],
        ],
        basis: null,
      },
      {
        name: 'all found, an earlier step and an unknown id, rebuilt from files',
        message: answer([cite('step:draft', true), cite('s9#p2', true), cite('s2', true)], 'rebuilt'),
        line: 'All 3 quotes were found in the text they name.',
        items: [
          ['found', 'FoundThe result of draft words of step:draft'],
          ['found', 'Founds9#p2 words of s9#p2'],
          ['found', 'Foundsurvey.pdf words of s2'],
        ],
        basis: /^This step ran before its exact text was kept/,
      },
      {
        name: 'no quotes, shown the files as they are now',
        message: answer([], 'current'),
        line: null,
        items: [],
        basis: /^This step ran before its inputs were recorded/,
      },
    ];
    for (const c of cases) {
      const chat = [{ role: 'user', text: 'Where does 84% come from?', at: 0, by: '', citations: [], basis: '' }, c.message];
      const page = await drawerOf({ artifacts: DONE_A }, { answers: { step_chat: chat } });
      await pill(page, 'Ask about this result').click();
      const bubble = page.locator('.bubble.answer');
      await bubble.waitFor();
      assert.equal(await page.locator('.bubble.you').textContent(), 'Where does 84% come from?', c.name);
      assert.equal(await bubble.locator('.doc-text strong').textContent(), 'the survey', c.name);
      if (c.line) assert.equal(await bubble.locator('.cite-head').textContent(), c.line, c.name);
      else assert.equal(await bubble.getByText('It offered no quotes, so nothing in this answer has been checked.').count(), 1, c.name);
      const items = await bubble.locator('.cites > li').evaluateAll((lis) => lis.map((li) => [li.className, li.textContent]));
      assert.deepEqual(items, c.items, c.name);
      const basis = bubble.getByText(c.basis ?? /^This step ran before/);
      assert.equal(await basis.count(), c.basis ? 1 : 0, c.name);
      assert.equal(await bubble.locator('.who-line').textContent(), 'Writer on Claude');
      await page.close();
    }
  });

  test('asking sends the step, role and question, empties the box and loads the chat again', async () => {
    const page = await drawerOf({ artifacts: DONE_A });
    await pill(page, 'Ask about this result').click();
    const who = page.getByRole('combobox', { name: 'Who answers' });
    assert.deepEqual(await who.locator('option').allTextContents(), ['Writer (wrote it)', 'Reviewer']);
    const box = page.getByRole('textbox', { name: 'Your question' });
    const ask = page.locator('.composer').getByRole('button', { name: /^Ask/ });
    assert.equal(await ask.isDisabled(), true);
    await box.fill('Why 84%?');
    await who.selectOption('reviewer');
    await ask.click();
    await page.waitForFunction(() => window.calls.filter(([c]) => c === 'step_chat').length === 2);
    assert.deepEqual(
      (await calls(page, 'ask_step')).map(({ onEvent, ...rest }) => rest),
      [{ engine: 'live', stage: 'a', role: 'reviewer', question: 'Why 84%?' }],
    );
    assert.deepEqual(await calls(page, 'step_chat'), [{ stage: 'a' }, { stage: 'a' }]);
    assert.equal(await box.inputValue(), '');
    await page.close();
  });

  test('a refused question shows the core\u2019s words and stays in the box; a failed chat shows none', async () => {
    const page = await drawerOf(
      { artifacts: DONE_A },
      { answers: { ask_step: { reject: 'a question can be at most 2000 characters' }, step_chat: { reject: 'no project is open' } } },
    );
    await pill(page, 'Ask about this result').click();
    const box = page.getByRole('textbox', { name: 'Your question' });
    await box.fill('Too long?');
    await box.press('Control+Enter');
    await page.locator('.notice.error').filter({ hasText: 'a question can be at most 2000 characters' }).waitFor();
    assert.equal(await box.inputValue(), 'Too long?');
    assert.equal(await page.locator('.bubble').count(), 0);
    await page.close();
  });
});

describe('notes', () => {
  const NOTES = [
    { id: 'n1', stage: 'a', text: 'Use 14 January as the board date.' },
    { id: 'n2', stage: '', text: 'Write in British English, and never name the client in any heading or caption.' },
  ];

  test('an every-step note is listed on every step and counts in every badge', async () => {
    const page = await drawerOf({ notes: NOTES, artifacts: DONE_A });
    const cases = [
      ['A', 'Add a note 2', [['This step', 'Use 14 January as the board date.'], ['Every step', NOTES[1].text]]],
      ['B', 'Add a note 1', [['Every step', NOTES[1].text]]],
    ];
    for (const [step, badge, listed] of cases) {
      await page.getByRole('button', { name: new RegExp(`^Step ${step}`) }).click();
      const button = pill(page, /^Add a note/);
      assert.equal(await button.textContent(), badge);
      await button.click();
      const rows = await page.locator('.notes > li').evaluateAll((lis) => lis.map((li) => [li.querySelector('.chip').textContent, li.querySelector('span + span').textContent]));
      assert.deepEqual(rows, listed, step);
    }
    await page.getByRole('button', { name: 'Remove the note: Write in British English, and never name', exact: true }).click();
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'remove_note'));
    assert.deepEqual(await calls(page, 'remove_note'), [{ id: 'n2' }]);
    await page.close();
  });

  test('no badge at zero notes', async () => {
    const page = await drawerOf({ notes: [{ id: 'n1', stage: 'b', text: 'Only B.' }] });
    assert.equal(await pill(page, /^Add a note/).textContent(), 'Add a note');
    await page.close();
  });

  test('saving a note: its scope, the saved line, and "Run this step again" only once approved', async () => {
    const cases = [
      { scope: 'step', gate: 'allowed', stage: 'a', line: 'Saved. It applies the next time this step runs.', run: true },
      { scope: 'all', gate: 'not_approved', stage: '', line: 'Saved. It applies the next time this step runs, and every other step.', run: false },
    ];
    for (const c of cases) {
      const page = await drawerOf({ gate: c.gate, artifacts: DONE_A });
      await page.evaluate(() => {
        window.answers.add_note = ({ stage, text }) => {
          window.views.alpha.notes.push({ id: 'n9', stage, text });
          return { id: 'n9', stage, text };
        };
      });
      await pill(page, /^Add a note/).click();
      await page.getByRole('combobox', { name: 'Who the note is for' }).selectOption(c.scope);
      const box = page.getByRole('textbox', { name: 'New note' });
      await box.fill('Use the March figures.');
      await page.getByRole('button', { name: /^Save note/ }).click();
      await page.getByRole('status').filter({ hasText: c.line }).waitFor();
      assert.deepEqual(await calls(page, 'add_note'), [{ stage: c.stage, text: 'Use the March figures.' }]);
      assert.equal(await box.inputValue(), '');
      assert.equal(await page.locator('.notes > li').count(), 1);
      const again = page.getByRole('button', { name: 'Run this step again' });
      assert.equal(await again.isDisabled(), !c.run);
      if (c.run) {
        await again.click();
        await page.waitForFunction(() => window.calls.some(([n]) => n === 'run_stage'));
        assert.deepEqual((await calls(page, 'run_stage')).map((a) => a.stageId), ['a']);
      }
      // Typing again clears the saved mark.
      await box.fill('x');
      assert.equal(await page.getByText(/^Saved\./).count(), 0);
      assert.equal(await again.count(), 0);
      await page.close();
    }
  });

  test('a refused note stays in the box with no saved mark; a step without a result offers no run', async () => {
    const page = await drawerOf({}, { answers: { add_note: { reject: 'a note cannot be empty' } } });
    await pill(page, 'Add a note').click();
    const box = page.getByRole('textbox', { name: 'New note' });
    await box.fill('Keep it short.');
    await page.getByRole('button', { name: /^Save note/ }).click();
    await page.locator('.notice.error').filter({ hasText: 'a note cannot be empty' }).waitFor();
    assert.equal(await box.inputValue(), 'Keep it short.');
    assert.equal(await page.getByText(/^Saved\./).count(), 0);
    await page.evaluate(() => {
      window.answers.add_note = null;
    });
    await page.getByRole('button', { name: /^Save note/ }).click();
    await page.getByText('Saved. It applies the next time this step runs.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Run this step again' }).count(), 0);
    await page.close();
  });
});

describe('record', () => {
  const record = (extra) => ({
    task: 't1',
    stage: 'a',
    route: 'R12',
    model: 'anthropic/claude-haiku-5.5',
    effort: 'high',
    guide: '',
    skills: [],
    notes: [],
    inputs: [],
    ...extra,
  });
  const cases = [
    {
      name: 'only sources: only the Files group',
      answer: record({ inputs: [{ kind: 'source', id: 's1', label: 's1 (intake.pdf)' }, { kind: 'source', id: 's2', label: 's2 (survey.pdf)' }] }),
      rows: [
        ['Ran on', 'OpenRouter API, anthropic/claude-haiku-5.5, thorough effort'],
        ['Files', 's1 (intake.pdf)|s2 (survey.pdf)'],
      ],
    },
    {
      name: 'no inputs: worked from the brief; instructions, skills and notes when present',
      answer: record({ guide: 'Summarise the survey.', skills: ['tables', 'citations'], notes: [{ id: 'n1', text: 'Use May.' }, { id: 'n2', text: 'No names.' }] }),
      rows: [
        ['Ran on', 'OpenRouter API, anthropic/claude-haiku-5.5, thorough effort'],
        ['Its instructions', 'Summarise the survey.'],
        ['Skills it used', 'tables, citations'],
        ['Your notes', 'Use May.|No names.'],
        ['Files and results', 'None. It worked from the brief alone.'],
      ],
    },
    {
      name: 'groups in the fixed order of kinds',
      answer: record({ inputs: [{ kind: 'later', label: 'check' }, { kind: 'earlier', label: 'draft' }, { kind: 'requirements', label: 'brief.md' }] }),
      rows: [
        ['Ran on', 'OpenRouter API, anthropic/claude-haiku-5.5, thorough effort'],
        ['Instructions for the task', 'brief.md'],
        ['Results of earlier steps', 'draft'],
        ['Results of later steps, as feedback', 'check'],
      ],
    },
    { name: 'nothing recorded', answer: null, rows: null },
    { name: 'a failed call reads as nothing recorded', answer: { reject: 'no project is open' }, rows: null },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await drawerOf({ artifacts: DONE_A }, { answers: { step_inputs: c.answer } });
      await pill(page, 'What it was given').click();
      const drawer = page.locator('.drawer.talk');
      if (c.rows === null) {
        await drawer.getByText(/^Nothing was recorded for this result\./).waitFor();
      } else {
        await drawer.locator('dl.given').waitFor();
        const rows = await drawer.locator('.given-group').evaluateAll((groups) =>
          groups.map((g) => [g.querySelector('dt').textContent, [...g.querySelectorAll('.given-line')].map((l) => l.textContent).join('|')]),
        );
        assert.deepEqual(rows, c.rows);
      }
      assert.deepEqual(await calls(page, 'step_inputs'), [{ stage: 'a' }]);
      await page.close();
    });
  }

  test('a new result loads the record again while the panel stays open', async () => {
    const page = await drawerOf({ artifacts: DONE_A }, { answers: { step_inputs: null } });
    await pill(page, 'What it was given').click();
    await page.getByText(/^Nothing was recorded/).waitFor();
    await page.evaluate(() => {
      window.answers.step_inputs = { route: 'R3', model: 'claude-sonnet', effort: 'low', inputs: [] };
      window.views.alpha.artifacts = [...window.views.alpha.artifacts, { name: 'a', file: 'a-2.md' }];
    });
    // Running the step again refreshes the state view through the guard.
    await page.getByRole('button', { name: 'Run again', exact: true }).click();
    await page.locator('.given').getByText('Anthropic API, claude-sonnet, quick effort').waitFor();
    assert.deepEqual(await calls(page, 'step_inputs'), [{ stage: 'a' }, { stage: 'a' }]);
    await page.close();
  });
});

test('screenshots of the drawer, light and dark', async () => {
  const chat = [
    { role: 'user', text: 'Where does the 4.2 days figure come from?', at: 0, by: '', citations: [], basis: '' },
    {
      role: 'assistant',
      text: 'It is the **mean** of the May and June rows of the intake table.',
      at: 0,
      by: 'Writer · anthropic/claude-haiku-5.5',
      citations: [
        { source: 's2#p3', quote: 'average handling time of 4.2 days', found: true, note: '' },
        { source: 'result', quote: 'claims took 4.2 days', found: true, note: '' },
        { source: 's1#p1', quote: 'a figure of 5 days', found: false, note: 'those words are not in s1' },
      ],
      basis: 'rebuilt',
    },
  ];
  for (const colorScheme of ['light', 'dark']) {
    const page = await drawerOf(
      { artifacts: DONE_A, notes: [{ id: 'n1', stage: '', text: 'Use British English.' }] },
      { colorScheme, answers: { step_chat: chat } },
    );
    // The details panel alone under the diagram, in a window tall enough to show all of it.
    await page.getByRole('button', { name: 'Diagram', exact: true }).click();
    await page.setViewportSize({ width: 1120, height: 1800 });
    await pill(page, 'Ask about this result').click();
    await page.locator('.bubble.answer').waitFor();
    await page.locator('.steptalk').screenshot({ path: screenshotPath(`step-drawer-${colorScheme}.png`), animations: 'disabled' });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
