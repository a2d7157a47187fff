// The Your crew tab in Chromium over a fake bridge: the crew, the ready-made plan, the step and role
// editor and its draft, and the model for each step with the same-provider warning and fallbacks.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { projectTab, projectView } from './tab-kit.js';

const lab = labSuite();

const ROUTES = [{ route: 'R3', state: 'ready' }, { route: 'R5', state: 'ready' }];
const writer = { role: 'writer', route: 'R3', model: 'gpt-6-luna', effort: 'medium' };
const reviewer = { role: 'reviewer', route: 'R3', model: 'gpt-6-luna', effort: 'high' };
const step = (id, owner, extra = {}) => ({ id, title: `Step ${id}`, owner_role: owner, ...extra });
const crewPlan = (extra = {}) => ({
  brief: 'Write the note',
  stages: [step('draft', 'writer'), step('facts', 'writer'), step('check', 'reviewer')],
  team: [writer, reviewer],
  fallbacks: [],
  ...extra,
});

async function crewTab(view, options = {}) {
  const page = await projectTab(lab.browser, lab.server, 'team', view, { ...options, answers: { api_routes: ROUTES, ...(options.answers ?? {}) } });
  await page.locator('.crew-tab').waitFor();
  return page;
}

const sent = (page, command) => page.evaluate((c) => window.calls.filter(([name]) => name === c).map(([, a]) => a), command);
const waitSent = (page, command) => page.waitForFunction((c) => window.calls.some(([name]) => name === c), command);

describe('the crew', () => {
  test('without a plan there is no editor and no models sheet', async () => {
    const page = await crewTab(projectView({ plan: null }));
    await page.getByText('There is no plan yet. Ask the coordinator for one, or use a ready-made one.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Edit steps and roles' }).count(), 0);
    assert.equal(await page.getByRole('region', { name: 'Model for each step' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Ask the coordinator for a plan' }).count(), 1);
  });

  test('a step and a role added by hand take the next names and the defaults', async () => {
    const page = await crewTab(projectView({ plan: crewPlan() }));
    await page.getByRole('button', { name: 'Edit steps and roles' }).click();
    await page.getByRole('button', { name: 'Add a step' }).click();
    await page.getByRole('button', { name: 'Add a role' }).click();
    await page.getByText('Unsaved edits. A saved edit needs a new approval.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Use a ready-made plan' }).isDisabled(), false);
    assert.equal(await page.getByRole('button', { name: 'Ask the coordinator for a new plan' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Save the plan' }).click();
    await waitSent(page, 'save_plan');
    const [{ plan }] = await sent(page, 'save_plan');
    assert.deepEqual(plan.stages.at(-1), { id: 'step4', title: 'New step', owner_role: 'writer' });
    assert.deepEqual(plan.team.at(-1), { role: 'role3', route: 'R1', model: 'gpt-6-luna', effort: 'medium' });
  });

  test('a save refused as a list shows one line per sentence', async () => {
    const page = await crewTab(projectView({ plan: crewPlan() }), {
      answers: { save_plan: { reject: ['Step facts has no title.', 'Role writer is unknown.'] } },
    });
    await page.getByRole('button', { name: 'Edit steps and roles' }).click();
    await page.getByLabel('Step title').first().fill('Draft it');
    await page.getByRole('button', { name: 'Save the plan' }).click();
    await page.locator('.notice.error', { hasText: 'The plan was not saved.' }).waitFor();
    assert.deepEqual(await page.locator('.step-editor ul.field-error li').allTextContents(), ['Step facts has no title.', 'Role writer is unknown.']);
    assert.equal(await page.getByLabel('Step title').first().inputValue(), 'Draft it', 'the edit stays');
  });

  test('a refused default reviewer sends no ready-made plan', async () => {
    const page = await crewTab(projectView({ plan: crewPlan() }), {
      answers: { use_cases: [{ id: 'case_study', name: 'Case study' }], default_reviewer: { reject: 'no reviewer is connected' } },
    });
    await page.getByRole('button', { name: 'Use a ready-made plan' }).click();
    await page.getByRole('button', { name: 'Use this plan' }).click();
    await page.locator('.drawer .field-error', { hasText: 'no reviewer is connected' }).waitFor();
    assert.deepEqual(await sent(page, 'default_reviewer'), [{ route: 'R12' }]);
    assert.deepEqual(await sent(page, 'use_workflow'), []);
  });

  test('"Turn this on" asks for fallbacks', async () => {
    const page = await crewTab(projectView({ plan: crewPlan() }));
    await page.getByRole('button', { name: 'Turn this on' }).click();
    await waitSent(page, 'set_stand_ins');
    assert.deepEqual(await sent(page, 'set_stand_ins'), [{ on: true }]);
  });
});

describe('the draft plan', () => {
  test('an unsaved edit survives a memory note saved in Sources', async () => {
    const page = await crewTab(projectView({ plan: crewPlan() }));
    await page.getByRole('button', { name: 'Edit steps and roles' }).click();
    await page.getByLabel('Step title').first().fill('Draft it');
    await page.getByRole('tab', { name: 'Sources' }).click();
    await page.getByLabel('What should the crew remember?').fill('Plain English.');
    await page.getByRole('button', { name: 'Save memory' }).click();
    await waitSent(page, 'add_note');
    await page.waitForFunction(() => window.calls.filter(([c]) => c === 'get_state').length >= 2);
    await page.getByRole('tab', { name: 'Your crew' }).click();
    await page.getByRole('button', { name: 'Edit steps and roles' }).click();
    assert.equal(await page.getByLabel('Step title').first().inputValue(), 'Draft it');
    assert.equal(await page.getByText('The saved plan changed since you started editing.', { exact: false }).count(), 0);
  });

  test('when the stored plan changes underneath, the draft stays and can be discarded', async () => {
    const page = await crewTab(projectView({ plan: crewPlan() }));
    await page.getByRole('button', { name: 'Edit steps and roles' }).click();
    await page.getByLabel('Step title').first().fill('Draft it');
    // Someone else saves another plan; the next refresh brings it.
    await page.evaluate(() => {
      window.answers.get_state.plan.stages[1].title = 'Gather the facts';
    });
    await page.getByRole('button', { name: 'Turn this on' }).click();
    await page.getByText('The saved plan changed since you started editing. Saving replaces it with your edits.').waitFor();
    assert.equal(await page.getByLabel('Step title').first().inputValue(), 'Draft it');
    await page.getByRole('button', { name: 'Use a ready-made plan' }).click();
    assert.equal(await page.getByRole('button', { name: 'Use this plan' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Edit steps and roles' }).click();
    await page.getByRole('button', { name: 'Discard my edits' }).click();
    assert.deepEqual(await page.getByLabel('Step title').evaluateAll((els) => els.map((e) => e.value)), ['Step draft', 'Gather the facts', 'Step check']);
    assert.equal(await page.getByRole('button', { name: 'Save the plan' }).isDisabled(), true);
  });
});

describe('the model for each step', () => {
  const warning = 'This check is on the same provider as all the work it reads, so it is not an independent second opinion.';
  const warnings = (page) => page.locator('.step-model', { hasText: warning }).evaluateAll((els) => els.map((e) => e.querySelector('.step-model-main div').textContent));

  test('the same-provider warning follows the routes of the steps a check reads', async () => {
    const cases = [
      // stages, steps with the warning
      [crewPlan().stages, ['Step check']],
      [[step('draft', 'writer'), step('facts', 'writer', { uses: { route: 'R5', model: 'm', effort: 'medium' } }), step('check', 'reviewer')], []],
      [[step('check', 'reviewer'), step('draft', 'writer')], []],
    ];
    for (const [stages, expected] of cases) {
      const page = await crewTab(projectView({ plan: crewPlan({ stages }) }));
      await page.getByRole('region', { name: 'Model for each step' }).waitFor();
      assert.deepEqual(await warnings(page), expected, JSON.stringify(stages.map((s) => s.id)));
      await page.close();
    }
  });

  test('a chosen route lifts the warning before saving, and choosing the role default clears the choice', async () => {
    const page = await crewTab(projectView({ plan: crewPlan() }));
    const sheet = page.getByRole('region', { name: 'Model for each step' });
    await sheet.locator('.step-model', { hasText: 'Step draft' }).getByRole('button', { name: 'Change' }).click();
    await sheet.getByLabel('Effort').selectOption('high');
    assert.equal(await page.getByRole('button', { name: 'Save the models' }).isDisabled(), false);
    await sheet.getByLabel('Effort').selectOption('medium');
    assert.equal(await page.getByRole('button', { name: 'Save the models' }).isDisabled(), true, 'the role default is no choice');
    await sheet.locator('.step-model', { hasText: 'Step facts' }).getByRole('button', { name: 'Change' }).click();
    assert.deepEqual(await warnings(page), ['Step check']);
    await sheet.getByLabel('Provider').selectOption('R5');
    assert.deepEqual(await warnings(page), []);
  });
});

test('Your crew looks finished with each drawer, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const view = projectView({
      plan: crewPlan({ fallbacks: [{ role: 'writer', route: 'R5', model: 'claude-sonnet-5-5', effort: 'medium' }] }),
      role_info: { writer: { label: 'Writer', side: 'writing', does: 'Drafts the note.' }, reviewer: { label: 'Reviewer', side: 'checking', does: 'Checks the draft.' } },
    });
    const page = await crewTab(view, { colorScheme, reducedMotion: 'reduce', answers: { use_cases: [{ id: 'case_study', name: 'Case study' }] } });
    await page.screenshot({ path: screenshotPath(`crew-${colorScheme}.png`) });
    for (const [button, name] of [['Use a ready-made plan', 'ready'], ['Edit steps and roles', 'edit'], ['Skills and tools', 'tools']]) {
      await page.getByRole('button', { name: button }).click();
      await page.locator('.crew-tab .actions').first().scrollIntoViewIfNeeded();
      await page.screenshot({ path: screenshotPath(`crew-${name}-${colorScheme}.png`) });
    }
    await page.getByRole('region', { name: 'Model for each step' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath(`crew-models-${colorScheme}.png`) });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
