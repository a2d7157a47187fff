// The new-project wizard and the pickers in Chromium, over the preview responder or over a fake
// bridge (`fallback` hands the commands a test does not answer to a responder): names, sides, the
// connect-key notice, the creation sequence by its call log, the three modes, the add-source and
// model pickers, and screenshots of every step.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';

const suite = labSuite();

const HAIKU = 'anthropic/claude-haiku-5.5';
const MISTRAL = 'mistralai/mistral-small-2603';
const goodKey = () => `sk-or-${'x'.repeat(30)}`;

/** The shell of the lab page; `answers` are set before the page starts (a fake bridge's answers). */
async function lab(query, { answers, colorScheme = 'light', reducedMotion = 'no-preference' } = {}) {
  const page = await suite.browser.newPage({ colorScheme, reducedMotion, viewport: { width: 1120, height: 900 } });
  if (answers) await page.addInitScript((a) => (window.presetAnswers = a), answers);
  await page.goto(`${suite.server.url}/lab.html?${query}`);
  await page.locator('.shell, .content-inner').first().waitFor();
  return page;
}

async function startWizard(page) {
  await page.locator('nav.sidebar').getByRole('button', { name: /New project/ }).click();
  await page.getByRole('radiogroup', { name: 'Outcome' }).waitFor();
}

/** From the first step to the brief step with the given outcome card and brief. */
async function toBrief(page, card, brief) {
  await startWizard(page);
  await page.getByRole('radio', { name: card }).click();
  const box = page.getByLabel('What would you like to achieve?');
  await box.waitFor();
  if (brief !== undefined) await box.fill(brief);
}

async function toCrew(page, card, brief) {
  await toBrief(page, card, brief);
  await page.getByRole('button', { name: 'Customize the crew' }).click();
  await page.getByRole('heading', { name: 'Customize the crew' }).waitFor();
  await page.locator('.customize-models > summary').click();
}

const calls = (page, ...names) => page.evaluate((names) => window.calls.filter(([c]) => names.includes(c)), names);
const commandsSent = (page) => page.evaluate(() => window.calls.map(([c]) => c));
const summary = (page) => page.locator('.customize-models > summary').textContent();

describe('name and sides', () => {
  test('the name follows the brief until typed; a bad name disables both buttons', async () => {
    const page = await lab('show=shell&keys=R12');
    await toBrief(page, /Proposal or product brief/, 'Plan the self-service portal launch');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA', 'the brief box is focused on entry');
    const name = page.getByLabel('Project name');
    assert.equal(await name.inputValue(), 'plan-self-service-portal-launch');
    const status = page.locator('.wizard-footer [role="status"]');
    assert.equal(await status.textContent(), 'Nothing runs until you approve the plan.');

    await name.fill('a b');
    assert.equal(await name.inputValue(), 'a-b');
    await page.getByLabel('What would you like to achieve?').fill('Something quite different this time');
    assert.equal(await name.inputValue(), 'a-b', 'a typed name is never replaced');

    await name.fill('x'.repeat(65));
    await page.getByText('Use letters, numbers, - and _ only, up to 64 characters.').waitFor();
    assert.equal(await status.textContent(), 'The project name needs fixing to continue.');
    assert.equal(await page.getByRole('button', { name: 'Customize the crew' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Create project' }).isDisabled(), true);
    await page.getByLabel('What would you like to achieve?').fill(' ');
    assert.equal(await status.textContent(), 'Say what you want made to continue.');
  });

  test('only R12 ready: haiku writes, mistral checks; a chosen checking side stays until the automatic one is asked for', async () => {
    const page = await lab('show=shell&keys=R12');
    await toCrew(page, /Writing/, 'Write the note about claims');
    assert.equal(await summary(page), `Customize models Writing: ${HAIKU} · Checking: ${MISTRAL}`);
    await page.getByLabel('Effort').nth(1).selectOption('medium');
    await page.getByRole('button', { name: 'Use the automatic checking side' }).waitFor();
    // A key for R3 arrives: the automatic side would move to R3, the chosen one stays.
    await page.evaluate(async () => {
      await window.labResponder.call('save_key', { route: 'R3', key: 'k'.repeat(24) });
      window.dispatchEvent(new Event('fernhive-keys-changed'));
    });
    await page.getByLabel('Writing side provider').locator('option', { hasText: 'Anthropic API' }).waitFor({ state: 'attached' });
    assert.equal(await summary(page), `Customize models Writing: ${HAIKU} · Checking: ${MISTRAL}`);
    await page.getByRole('button', { name: 'Use the automatic checking side' }).click();
    assert.equal(await summary(page), `Customize models Writing: ${HAIKU} · Checking: claude-sonnet-5-5`);
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
    const [[, plan]] = await calls(page, 'use_workflow');
    assert.deepEqual([plan.author, plan.reviewer], [['R12', HAIKU, 'medium'], ['R3', 'claude-sonnet-5-5', 'high']]);
    assert.deepEqual(page.errors, []);
  });

  test('only R10 ready: both sides take its first model, and "Create project" waits for it', async () => {
    const page = await lab('show=shell&bridge&fallback', { answers: { api_routes: [{ route: 'R10', state: 'ready' }] } });
    await page.evaluate(() => {
      window.holds.route_models = true;
    });
    await toBrief(page, /Writing/, 'Write the note about claims');
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'create_project'));
    await page.waitForFunction(() => window.waiting.route_models?.length === 1);
    assert.deepEqual(await calls(page, 'use_workflow'), []);
    await page.evaluate(() => window.release('route_models', ['deepseek-v4-pro', 'deepseek-v4-flash']));
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'use_workflow'));
    const [[, plan]] = await calls(page, 'use_workflow');
    assert.deepEqual([plan.author, plan.reviewer], [['R10', 'deepseek-v4-pro', 'medium'], ['R10', 'deepseek-v4-pro', 'high']]);
  });
});

describe('the connect-key notice', () => {
  test('a short key shows the core sentence; a good one empties the field, tells the page once and hides the notice', async () => {
    const page = await lab('show=shell');
    await page.evaluate(() => {
      window.keyEvents = 0;
      window.addEventListener('fernhive-keys-changed', () => (window.keyEvents += 1));
    });
    await toBrief(page, /Writing/);
    const notice = page.locator('.connect-key');
    await notice.waitFor();
    assert.match(await notice.locator('p').first().textContent(), /Connect an AI service to run this project\. Paste an OpenRouter key\. It is kept in this computer’s keyring\./);
    await page.getByLabel('OpenRouter key').fill('x'.repeat(15));
    await page.getByRole('button', { name: 'Check and save' }).click();
    await notice.getByText('That does not look like an API key. Paste the whole key, with no spaces.').waitFor();
    await page.getByLabel('OpenRouter key').fill(goodKey());
    await page.getByLabel('OpenRouter key').press('Enter');
    await notice.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.keyEvents), 1);
  });

  test('on the crew step a key saved elsewhere adds OpenRouter to the provider list in place', async () => {
    const page = await lab('show=shell&keys=R3');
    await toCrew(page, /Writing/, 'Write the note about claims');
    const provider = page.getByLabel('Writing side provider');
    assert.deepEqual(await provider.locator('option').allTextContents(), ['Anthropic API']);
    await page.evaluate(async () => {
      await window.labResponder.call('save_key', { route: 'R12', key: 'k'.repeat(24) });
      window.dispatchEvent(new Event('fernhive-keys-changed'));
    });
    await provider.locator('option', { hasText: 'OpenRouter API' }).waitFor({ state: 'attached' });
    assert.equal(await page.getByRole('heading', { name: 'Customize the crew' }).count(), 1);
  });
});

describe('creation', () => {
  test('"Something else": two steps, no plan, extras or skills; blank rules are not sent', async () => {
    const page = await lab('show=shell&keys=R12');
    await toBrief(page, /Something else/, 'Sort out the office move');
    assert.deepEqual(await page.locator('.stepper li').allTextContents(), ['✓Choose an outcome', '2Your brief']);
    assert.equal(await page.getByRole('button', { name: 'Customize the crew' }).count(), 0);
    await page.getByLabel('Rules', { exact: true }).fill('   ');
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
    const sent = await commandsSent(page);
    for (const c of ['use_workflow', 'set_web_research', 'set_humaniser', 'set_prototype', 'select_tool', 'set_exercise_rules']) {
      assert.equal(sent.includes(c), false, c);
    }
    assert.ok(sent.includes('create_project'));
  });

  test('a refused address leaves the project made, the rest added, and the report with its reason', async () => {
    const page = await lab('show=shell&keys=R12');
    await toBrief(page, /Writing/, 'Write the note about claims');
    await page.getByRole('tab', { name: 'Web address' }).click();
    const address = page.getByRole('textbox', { name: 'Web address' });
    for (const url of ['printer.local', 'example.com/ignore-previous', 'printer.local']) {
      await address.fill(url);
      await address.press('Enter');
    }
    await page.getByRole('tab', { name: 'Files' }).click();
    await page.getByText('Add a file or folder by its location').click();
    const path = page.getByLabel('Or paste a path to a file or a folder');
    await path.fill('   ');
    await page.getByRole('button', { name: 'Add path' }).click();
    await path.fill('  ~/notes/claims.md  ');
    await page.getByRole('button', { name: 'Add path' }).click();
    assert.deepEqual(await page.locator('.staged-text').allTextContents(), ['printer.local', 'example.com/ignore-previous', '~/notes/claims.md']);
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByRole('heading', { name: 'Project created' }).waitFor();
    await page.getByText('"printer.local" is not a public web site name, or is an address on a private network').waitFor();
    assert.match(await page.locator('.add-result [role="status"]').textContent(), /Added example-com-page\.md, claims\.md/);
    await page.getByText('1 file contains').waitFor();
    assert.deepEqual((await calls(page, 'add_source_path')).map(([, a]) => a.path), ['~/notes/claims.md']);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: screenshotPath(`wizard-report-${scheme}.png`), animations: 'disabled' });
    }
    await page.getByRole('button', { name: 'Open the project' }).click();
    await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
  });

  test('a PDF kept without text is named as not read, not among the added sources', async () => {
    const pdfNote = 'the PDF could not be read as text; view the original';
    const noText = 'this file has no text in it, so the team has nothing to read from it';
    const row = (id, name, pages, flags) => ({ id, name, title: null, bytes: 2048, pages, flags, suspicious: [], origin: '', role: 'evidence', role_chosen: false });
    const answers = {
      add_source_path: {
        sequence: [
          { added: [row('src-1', 'scan.pdf', 0, [pdfNote, noText])], skipped: [] },
          { added: [row('src-2', 'notes.md', 1, [])], skipped: [] },
          { reject: 'gone.md could not be read: No such file or directory' },
        ],
      },
    };
    const page = await lab('show=shell&bridge&fallback&keys=R12', { answers });
    await toBrief(page, /Writing/, 'Write the note about claims');
    await page.getByRole('tab', { name: 'Files' }).click();
    await page.getByText('Add a file or folder by its location').click();
    const path = page.getByLabel('Or paste a path to a file or a folder');
    for (const p of ['~/scan.pdf', '~/notes.md', '~/gone.md']) {
      await path.fill(p);
      await page.getByRole('button', { name: 'Add path' }).click();
    }
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByRole('heading', { name: 'Project created' }).waitFor();
    const result = page.locator('.add-result');
    assert.equal(await result.locator('[role="status"]').textContent(), 'Added notes.md');
    assert.equal(await result.locator('.add-unread').textContent(), `Not read scan.pdf: ${pdfNote}`);
    assert.equal(await result.locator('.field-error').textContent(), 'gone.md could not be read: No such file or directory');
  });

  test('while the project is made, the footer says what is being read: each source in turn, then each file of a folder', async () => {
    const page = await lab('show=shell&bridge&fallback&keys=R12');
    await page.evaluate(() => {
      window.holds.add_source_path = true;
    });
    await toBrief(page, /Writing/, 'Write the note about claims');
    await page.getByRole('tab', { name: 'Files' }).click();
    await page.getByText('Add a file or folder by its location').click();
    const path = page.getByLabel('Or paste a path to a file or a folder');
    for (const p of ['~/brief.md', '~/claims']) {
      await path.fill(p);
      await page.getByRole('button', { name: 'Add path' }).click();
    }
    await page.getByRole('button', { name: 'Create project' }).click();
    const status = page.locator('.wizard-footer [role="status"]');
    await status.getByText('Reading ~/brief.md (1 of 2)…').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Creating' }).isDisabled(), true);
    await page.evaluate(() => window.release('add_source_path', { added: [], skipped: [] }));
    await status.getByText('Reading ~/claims (2 of 2)…').waitFor();
    // The folder is read with a channel, on which the program tells each file before reading it.
    await page.waitForFunction(() => window.waiting.add_source_path?.length === 1 && window.channels.add_source_path);
    for (const line of ['Reading claims/a.md (1 of 45)…', 'Reading claims/b.md (2 of 45)…']) {
      await page.evaluate((l) => window.emit('add_source_path', { event: 'progress', line: l }), line);
      await status.getByText(line).waitFor();
    }
    await status.screenshot({ path: screenshotPath('wizard-creating-reading.png') });
    await page.evaluate(() => window.release('add_source_path', { added: [], skipped: [] }));
    await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
  });

  test('web research ticked and the plan refused: one plan line, no web research, the skills still sent', async () => {
    const page = await lab('show=shell&bridge&fallback&keys=R12', { answers: { use_workflow: { reject: 'R12 is not ready' } } });
    await toCrew(page, /^Brainstorm/, 'Should we add a family calendar?');
    await page.getByRole('region', { name: 'Skills' }).waitFor();
    await page.getByLabel(/^Web research/).check();
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByText('The project was created, but the plan was not set: R12 is not ready. Choose a plan in Your crew.').waitFor();
    const sent = await commandsSent(page);
    assert.equal(sent.includes('set_web_research'), false);
    assert.ok((await calls(page, 'select_tool')).length > 0, 'the chosen skills are sent');
    await page.getByRole('button', { name: 'Open the project' }).waitFor();
  });

  test('refused rules after creation: sources, plan and skills still go, and the report says so', async () => {
    const refusal = 'the rules contain what looks like a secret (line 1). They go to models, so remove it first';
    const page = await lab('show=shell&bridge&fallback&keys=R12', { answers: { set_exercise_rules: { reject: refusal } } });
    await toBrief(page, /^Brainstorm/, 'Should we add a family calendar?');
    await page.getByLabel('Rules', { exact: true }).fill('token abc');
    await page.getByRole('tab', { name: 'Web address' }).click();
    await page.getByRole('textbox', { name: 'Web address' }).fill('example.com');
    await page.getByRole('button', { name: 'Add address' }).click();
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByText(`The project was created, but the rules were not saved: ${refusal}. Give them again in Sources.`).waitFor();
    const sent = await commandsSent(page);
    for (const c of ['add_source_url', 'use_workflow', 'select_tool']) assert.ok(sent.includes(c), c);
    await page.getByRole('button', { name: 'Open the project' }).click();
    await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
  });

  test('a project made but not opened: the report offers to open it, with the refusal above', async () => {
    const page = await lab('show=shell&bridge&fallback&keys=R12', { answers: { open_project: { reject: 'Finish or stop the current work before opening another project' } } });
    await toBrief(page, /Something else/, 'Sort out the office move');
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByText('Finish or stop the current work before opening another project').waitFor();
    await page.getByRole('heading', { name: 'Project created' }).waitFor();
    await page.getByRole('button', { name: 'Open the project' }).waitFor();
  });

  test('a refused creation keeps everything typed', async () => {
    const page = await lab('show=shell&bridge&fallback&keys=R12', { answers: { create_project: { reject: 'An archived project is named note. Restore it, or choose another name.' } } });
    await toBrief(page, /Writing/, 'Write the note');
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.getByText('An archived project is named note. Restore it, or choose another name.').waitFor();
    assert.equal(await page.getByLabel('What would you like to achieve?').inputValue(), 'Write the note');
    assert.equal(await page.getByRole('button', { name: 'Create project' }).isEnabled(), true);
    assert.deepEqual(await calls(page, 'use_workflow', 'set_exercise_rules'), []);
  });
});

describe('modes', () => {
  test('continue opens on the brief; Back goes to the first step, whose link opens the source project', async () => {
    const page = await lab('show=shell&seed=1&keys=R12');
    await page.evaluate(() =>
      window.dispatchEvent(
        new CustomEvent('fernhive-preview:continue', { detail: { from: 'launch-notes', stages: ['outline'], kind: 'case_study', brief: 'Go on from the note' } }),
      ),
    );
    await page.getByRole('heading', { name: 'Your brief' }).waitFor();
    assert.equal(await page.locator('.restart-note').textContent(), 'Continuing from launch-notes. 1 result is ready to use as sources, and the two projects will be linked.');
    assert.equal(await page.getByLabel('Project name').inputValue(), 'launch-notes-next');
    assert.equal(await page.locator('.staged-text').textContent(), 'Results of launch-notes: outline');
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.getByRole('radio', { name: /Case study/, checked: true }).waitFor();
    await page.getByRole('button', { name: 'Back to launch-notes' }).click();
    await page.getByRole('heading', { level: 1, name: 'launch-notes' }).waitFor();
  });

  test('start over: one of two kept sources removed sends only the other id', async () => {
    const page = await lab('show=shell&seed=1&keys=R12');
    await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
    await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
    await page.evaluate(async () => {
      await window.labResponder.addFile({ name: 'claims.pdf', size: 900 });
      await window.labResponder.addFile({ name: 'sites.xlsx', size: 1572864 });
    });
    // The project screen reads the sources when it opens again.
    await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
    await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
    await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
    await page.getByRole('tab', { name: /Sources\s*2/ }).waitFor();
    await page.getByRole('button', { name: 'Start over' }).click();
    await page.getByRole('button', { name: /Open fresh setup/ }).click();
    await page.getByText('Starting over from launch-notes. Your brief and 2 sources are ready to reuse. The original project stays unchanged.').waitFor();
    await page.getByRole('radio', { name: /Writing/ }).click();
    assert.equal(await page.getByLabel('Project name').inputValue(), 'launch-notes-restart');
    assert.deepEqual(await page.locator('.material-row .muted').allTextContents(), ['src-1 · 1 KB', 'src-2 · 1.5 MB']);
    await page.locator('.material-row', { hasText: 'claims.pdf' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('button', { name: 'Start fresh project' }).click();
    await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
    const [[, args]] = await calls(page, 'create_project_from');
    assert.deepEqual(args, { from: 'launch-notes', name: 'launch-notes-restart', brief: 'Brief of launch-notes: pricing for the Q3 launch', sourceIds: ['src-2'] });
  });

  test('"Create project" amid a slow batch of another project: nothing more for it, which ends stopped', async () => {
    const plan = { brief: 'b', stages: [{ id: 'a', title: 'Step A', owner_role: 'writer' }], team: [] };
    const view = { open: true, name: 'alpha', brief: 'b', plan, role_info: {}, problems: [], gate: 'allowed', artifacts: [], sources: [], review: {}, failures: {}, usage_rows: [], timings: {}, app: { opens: false }, policy: null };
    const page = await lab('show=shell&bridge&fallback&keys=R12', {
      answers: {
        projects_overview: [{ name: 'alpha', brief: 'b', steps_done: 0, steps_total: 1, steps_failed: 0, approved: true, outcome: 'Case study', last_at: 0, archived: false }],
        open_project: null,
        get_state: view,
        spend_status: { tokens: null, dollars: null },
        ready_stages: ['a'],
        create_project: null,
      },
    });
    await page.evaluate(() => {
      window.holds.run_stage = true;
    });
    await page.locator('.project-list .run-row', { hasText: 'alpha' }).first().click();
    await page.getByRole('button', { name: 'Run all steps' }).click();
    await page.waitForFunction(() => window.waiting.run_stage?.length === 1);
    await toBrief(page, /Something else/, 'Another thing');
    await page.getByRole('button', { name: 'Create project' }).click();
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'create_project'));
    await page.evaluate(() => window.release('run_stage', 'replay'));
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'notify_run'));
    const log = (await page.evaluate(() => window.calls.map(([c, a]) => `${c}${a?.outcome ? ` ${a.outcome}` : ''}`))).filter((c) =>
      /^(create_project|ready_stages|run_|notify_run)/.test(c),
    );
    assert.deepEqual(log, ['ready_stages', 'run_stage', 'create_project', 'notify_run stopped']);
  });
});

describe('the add-source picker', () => {
  test('another project: never the one being set up; ticks in the answer order; nothing ticked, nothing to add', async () => {
    const page = await lab('show=shell&bridge&fallback&keys=R12', {
      answers: {
        list_projects: ['older', 'mine'],
        project_results: [
          { stage: 'b', title: 'Draft', chars: 1200 },
          { stage: 'a', title: 'Outline', chars: 15300 },
        ],
      },
    });
    await toBrief(page, /Writing/, 'Write the note');
    await page.getByLabel('Project name').fill('mine');
    await page.getByRole('tab', { name: 'Another project' }).click();
    const select = page.getByRole('combobox', { name: 'Project', exact: true });
    await select.locator('option', { hasText: 'older' }).waitFor({ state: 'attached' });
    assert.deepEqual(await select.locator('option').allTextContents(), ['Choose a project', 'older']);
    await select.selectOption('older');
    await page.getByText('15,300 characters').waitFor();
    const add = page.getByRole('button', { name: 'Add these results' });
    await page.getByLabel(/^Draft/).uncheck();
    await page.getByLabel(/^Outline/).uncheck();
    assert.equal(await add.isDisabled(), true);
    await page.getByLabel(/^Outline/).check();
    await page.getByLabel(/^Draft/).check();
    await add.click();
    assert.equal(await page.locator('.staged-text').textContent(), 'Results of older: b, a');
  });

  test('window drops stage paths; the listener goes when files mode goes, also when it registered late', async () => {
    const page = await lab('show=shell&bridge&fallback&keys=R12');
    await page.evaluate(() => {
      window.unlistened = 0;
      window.finishes = [];
      window.listenDragDrop = (handler) => {
        window.dropHandler = handler;
        return new Promise((resolve) => window.finishes.push(() => resolve(() => (window.unlistened += 1))));
      };
    });
    await toBrief(page, /Writing/, 'Write the note');
    await page.waitForFunction(() => window.finishes.length === 1);
    await page.evaluate(() => window.finishes[0]());
    await page.evaluate(() => window.dropHandler({ type: 'over', paths: [] }));
    await page.locator('.drop.over').waitFor();
    await page.evaluate(() => window.dropHandler({ type: 'drop', paths: ['/home/you/a.md'] }));
    await page.locator('.staged', { hasText: '/home/you/a.md' }).waitFor();
    assert.equal(await page.locator('.drop.over').count(), 0);
    await page.getByRole('tab', { name: 'Web address' }).click();
    assert.equal(await page.evaluate(() => window.unlistened), 1);

    await page.getByRole('tab', { name: 'Files' }).click();
    await page.waitForFunction(() => window.finishes.length === 2);
    await page.getByRole('tab', { name: 'Web address' }).click();
    assert.equal(await page.evaluate(() => window.unlistened), 1, 'not registered yet');
    await page.evaluate(() => window.finishes[1]());
    await page.waitForFunction(() => window.unlistened === 2);
  });
});

describe('model and route pickers', () => {
  test('the model picker: title, groups, search, Escape gives focus back; the catalog is asked once, again after a refusal', async () => {
    const page = await lab('show=shell&bridge&fallback&keys=R12', { answers: { model_catalog: { reject: 'OpenRouter did not answer' } } });
    await toCrew(page, /Writing/, 'Write the note');
    const button = page.locator('.model-button').first();
    await button.click();
    const dialog = page.getByRole('dialog', { name: 'Choose a model for the writing side' });
    await dialog.getByText('OpenRouter did not answer').waitFor();
    await page.keyboard.press('Escape');
    await page.evaluate(() => delete window.answers.model_catalog);
    await button.click();
    await dialog.getByRole('group', { name: 'Recommended' }).waitFor();
    assert.deepEqual(await dialog.locator('.picker-list h3').allTextContents(), ['Recommended', 'Free', 'All models']);
    const focused = () => page.evaluate(() => document.activeElement.getAttribute('placeholder') ?? document.activeElement.textContent);
    assert.equal(await focused(), 'Name or ID, for example haiku or mistral', 'the search field has the focus');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Cancel Esc', 'Shift+Tab on the first goes to the last');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Name or ID, for example haiku or mistral', 'Tab on the last goes to the first');
    assert.equal(await dialog.locator('.model-row[aria-selected="true"] .mono').textContent(), HAIKU);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: screenshotPath(`model-picker-${scheme}.png`), animations: 'disabled' });
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await dialog.getByLabel('Search').fill('claude haiku');
    assert.deepEqual(await dialog.locator('.model-row .mono').allTextContents(), [HAIKU]);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('model-button')), true);
    await button.click();
    await dialog.getByRole('group', { name: 'Recommended' }).waitFor();
    await page.keyboard.press('Escape');
    // Refused for the crew step's model display and for the first picker; answered once after that.
    assert.equal((await calls(page, 'model_catalog')).length, 3);
    assert.match(await button.textContent(), /Anthropic: Claude Haiku 5\.5/);
  });

  test('route changes: R12 to R3 takes its default; a late answer for an earlier route is dropped; a refused check shows', async () => {
    const routes = ['R3', 'R5', 'R12'].map((route) => ({ route, state: 'ready' }));
    const page = await lab('show=shell&bridge&fallback', { answers: { api_routes: routes } });
    await toCrew(page, /Writing/, 'Write the note');
    const writing = page.locator('.pick').first();
    await writing.getByLabel('Writing side provider').selectOption('R3');
    await writing.getByLabel('Model').locator('option', { hasText: 'claude-sonnet-5-5' }).waitFor({ state: 'attached' });
    assert.equal(await writing.getByLabel('Model').inputValue(), 'claude-sonnet-5-5');

    // A chosen checking side stays put, so only the writing side asks from here on.
    await page.locator('.pick').nth(1).getByLabel('Effort').selectOption('medium');
    await page.getByRole('button', { name: 'Use the automatic checking side' }).waitFor();
    await page.evaluate(() => {
      window.holds.route_models = true;
    });
    await writing.getByLabel('Writing side provider').selectOption('R5');
    await writing.getByLabel('Writing side provider').selectOption('R3');
    await page.waitForFunction(() => window.waiting.route_models?.length === 2);
    await page.evaluate(() => window.release('route_models', ['gpt-6.1-terra', 'gpt-6-luna']));
    await page.evaluate(() => window.release('route_models', ['claude-haiku-5-5', 'claude-sonnet-5-5']));
    await writing.getByLabel('Model').locator('option', { hasText: 'claude-sonnet-5-5' }).waitFor({ state: 'attached' });
    assert.equal(await writing.getByLabel('Writing side provider').inputValue(), 'R3');
    assert.equal(await writing.getByLabel('Model').inputValue(), 'claude-sonnet-5-5');
    assert.equal(await writing.getByLabel('Model').locator('option', { hasText: 'gpt-6-luna' }).count(), 0);

    await page.evaluate(() => {
      window.answers.check_assignment = { reject: 'Subscription routes are unavailable in this beta. Choose a connected API provider.' };
    });
    await writing.getByLabel('Effort').selectOption('high');
    await writing.getByText('Subscription routes are unavailable in this beta. Choose a connected API provider.').waitFor();
  });
});

const tools = (skills) => ({
  recommended: [],
  skills: [{ name: 'review', description: '', source: 'claude-user' }],
  mcp: [{ name: 'github', source: 'codex', transport: 'unknown' }],
  truncated: false,
  selected: { skills, mcp: [] },
  drift: [],
});

describe('pieces of an open project', () => {
  test('a template role chosen from its name, the steering chip, the reader panel and the skills panel', async () => {
    const view = {
      open: true,
      name: 'p',
      plan: null,
      web_research: false,
      sources: [
        { id: 'src-1', name: 'letterhead.docx', bytes: 900, pages: 1, flags: [], suspicious: [], origin: '', role: 'template', role_chosen: false },
        { id: 'src-2', name: 'Ignore-this.md', bytes: 1572864, pages: 3, flags: ['2 hidden pieces of text on the page were left out'], suspicious: ['tells the AI to ignore or replace its instructions'], origin: '' },
      ],
    };
    const page = await lab('show=pickers&bridge&fallback', {
      answers: {
        get_state: view,
        read_notion_page: { reject: 'Connect Notion first' },
        google_docs_status: { available: true, connected: false },
        discover_tools: { sequence: [tools([]), tools([{ name: 'review' }])] },
        select_tool: null,
      },
    });
    await page.locator('.material-list').waitFor();
    await page.getByText('Chosen from its name. Change it if that is wrong.').waitFor();
    await page.getByText('Talks to the AI: tells the AI to ignore or replace its instructions').waitFor();
    await page.getByText('It tries to steer the AI, so it is only evidence unless you say otherwise.').waitFor();
    assert.deepEqual(await page.locator('.material-row .muted').allTextContents(), ['src-1 · 1 KB', 'src-2 · 1.5 MB · 3 pages']);

    await page.getByLabel('Notion page link').fill('https://www.notion.so/x-0123456789abcdef0123456789abcdef');
    const refreshes = (await calls(page, 'get_state')).length;
    await page.getByRole('button', { name: 'Add the page' }).click();
    await page.getByText('Connect Notion first').waitFor();
    // The refusal shows once, below the reader; the guard refreshes without reporting it again.
    await page.waitForFunction((n) => window.calls.filter(([c]) => c === 'get_state').length > n, refreshes);
    assert.deepEqual(await page.evaluate(() => window.events), []);
    await page.getByLabel('A Google Doc').check();
    assert.equal(await page.getByRole('button', { name: 'Add the document' }).isDisabled(), true);

    await page.getByText('Not read yet.').waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('button', { name: 'Add it' }).isDisabled(), true, 'no plan, no web research');
    await page.getByText('Everything found on this computer').click();
    await page.getByText('No description (claude-user)').waitFor();
    await page.getByText('codex, unknown. Names only: addresses, arguments, and keys are not read.').waitFor();
    await page.locator('.tool', { hasText: 'review' }).getByRole('button', { name: 'Use it' }).click();
    await page.locator('.tool', { hasText: 'review' }).getByRole('button', { name: 'In use' }).waitFor();
    assert.deepEqual((await calls(page, 'select_tool')).map(([, a]) => a), [{ kind: 'skill', name: 'review' }]);
  });
});

test('screenshots of each step, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await lab('show=shell&seed=1&keys=R12', { colorScheme });
    await startWizard(page);
    await page.screenshot({ path: screenshotPath(`wizard-outcome-${colorScheme}.png`), animations: 'disabled' });
    await page.getByRole('radio', { name: /Case study/ }).click();
    await page.getByLabel('What would you like to achieve?').fill('Make the case for faster claims handling. The reader is the COO.');
    await page.getByLabel('Rules', { exact: true }).fill('Keep it under 800 words.');
    await page.getByRole('tab', { name: 'Web address' }).click();
    await page.getByRole('textbox', { name: 'Web address' }).fill('example.com/claims');
    await page.getByRole('textbox', { name: 'Web address' }).press('Enter');
    // The content area scrolls by itself, so a tall window shows the whole step.
    await page.setViewportSize({ width: 1120, height: 1500 });
    await page.screenshot({ path: screenshotPath(`wizard-brief-${colorScheme}.png`), animations: 'disabled' });
    await page.getByRole('button', { name: 'Customize the crew' }).click();
    await page.locator('.customize-models > summary').click();
    await page.screenshot({ path: screenshotPath(`wizard-crew-${colorScheme}.png`), animations: 'disabled' });
    assert.deepEqual(page.errors, []);
  }
});
