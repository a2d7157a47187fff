import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  addedStepMeta,
  dropAdded,
  effectiveSteps,
  extendedTeam,
  formBlock,
  roleOptions,
  savedStepMeta,
  stepFromForm,
} from '../../src/plan-shape.js';

const step = (id, after, owner_role = 'writer') => ({ id, title: `Step ${id}`, owner_role, ...(after ? { after } : {}) });
const label = (role) => role.toUpperCase();
const isWriting = (role) => role !== 'reviewer';
const member = (role, route, model = `${route}-model`, effort = 'medium') => ({ role, route, model, effort });

describe('plan editor rules', () => {
  test('effective steps rewire around unticked steps and place added ones', () => {
    const plan = [step('a'), step('b', ['a']), step('c', ['b'])];
    const cases = [
      { name: 'nothing changed keeps the plan', removed: [], added: [], want: { a: undefined, b: ['a'], c: ['b'] } },
      { name: 'the middle step unticked: c waits for a', removed: ['b'], added: [], want: { a: [], c: ['a'] } },
      { name: 'the first step unticked: b starts the flow', removed: ['a'], added: [], want: { b: [], c: ['b'] } },
      {
        name: 'an added step after a is placed right after a',
        removed: [],
        added: [{ id: 'x', title: 'X', owner_role: 'builder', guide: 'Build', after: 'a' }],
        want: { a: [], x: ['a'], b: ['a'], c: ['b'] },
      },
      {
        name: 'an added step after an unticked step waits for what that step waited for',
        removed: ['b'],
        added: [{ id: 'x', title: 'X', owner_role: 'builder', guide: 'Build', after: 'b' }],
        want: { a: [], x: ['a'], c: ['a'] },
      },
      {
        name: 'an added step whose id is among the removed ones is left out',
        removed: ['x'],
        added: [{ id: 'x', title: 'X', owner_role: 'builder', guide: 'Build', after: 'c' }],
        want: { a: [], b: ['a'], c: ['b'] },
      },
    ];
    for (const c of cases) {
      const got = effectiveSteps(plan, c.removed, c.added);
      assert.deepEqual(Object.fromEntries(got.map((s) => [s.id, s.after])), c.want, c.name);
      assert.deepEqual(got.map((s) => s.id), Object.keys(c.want), c.name);
    }
  });

  test('the form says what is missing, name first', () => {
    const cases = [
      [{ name: '   ', role: 'writer', guide: 'Do it' }, 'Name the step.'],
      [{ name: 'Deck', role: 'writer', guide: ' \n ' }, 'Say what it should do.'],
      [{ name: 'Deck', role: '', guide: 'Do it' }, 'Choose who does it.'],
      [{ name: '', role: '', guide: '' }, 'Name the step.'],
      [{ name: 'Deck', role: 'writer', guide: 'Do it' }, ''],
    ];
    for (const [form, want] of cases) assert.equal(formBlock(form), want, JSON.stringify(form));
  });

  test('a new step gets a unique id from its name and runs after the chosen or the last step', () => {
    const effective = [step('a'), step('build_a_small_prototype')];
    const cases = [
      {
        name: 'a taken id gets a number',
        form: { name: '  Build a small prototype! ', role: 'builder', after: '', guide: ' Make it. ' },
        taken: ['a', 'build_a_small_prototype'],
        want: { id: 'build_a_small_prototype_2', title: 'Build a small prototype!', owner_role: 'builder', guide: 'Make it.', after: 'build_a_small_prototype' },
      },
      {
        name: 'a chosen step is kept',
        form: { name: 'Deck', role: 'writer', after: 'a', guide: 'Slides' },
        taken: ['a'],
        want: { id: 'deck', title: 'Deck', owner_role: 'writer', guide: 'Slides', after: 'a' },
      },
    ];
    for (const c of cases) assert.deepEqual(stepFromForm(c.form, c.taken, effective), c.want, c.name);
    assert.equal(stepFromForm({ name: 'Only', role: 'writer', after: '', guide: 'x' }, [], []).after, '');
  });

  test('role options: each team role once, then the builder when the team has none', () => {
    const cases = [
      [[member('writer', 'R1'), member('reviewer', 'R2'), member('writer', 'R3')], [['writer', 'WRITER'], ['reviewer', 'REVIEWER'], ['builder', 'Builder (writes the prototype as files)']]],
      [[member('builder', 'R1')], [['builder', 'BUILDER']]],
      [[], [['builder', 'Builder (writes the prototype as files)']]],
    ];
    for (const [team, want] of cases) assert.deepEqual(roleOptions(team, label), want);
  });

  test('the saved team gets a member for every new owner, copied from the first writing member', () => {
    const reviewer = member('reviewer', 'R2', 'claude', 'high');
    const writer = member('writer', 'R12', 'haiku', 'low');
    const cases = [
      {
        name: 'builder copies the first writer, not the first member',
        team: [reviewer, writer],
        steps: [step('a'), step('b', null, 'builder'), step('c', null, 'builder')],
        want: [reviewer, writer, member('builder', 'R12', 'haiku', 'low')],
      },
      {
        name: 'without a writing member the first member is the template',
        team: [reviewer],
        steps: [step('a', null, 'designer')],
        want: [reviewer, member('designer', 'R2', 'claude', 'high')],
      },
      { name: 'an empty team stays empty', team: [], steps: [step('a', null, 'builder')], want: [] },
      { name: 'known owners add nothing', team: [writer], steps: [step('a')], want: [writer] },
    ];
    for (const c of cases) assert.deepEqual(extendedTeam(c.team, c.steps, isWriting), c.want, c.name);
  });

  test('meta lines name what a step waits for', () => {
    const plan = [step('a'), step('b'), step('c', ['a', 'gone'])];
    assert.equal(savedStepMeta(plan, 0, label), 'WRITER · starts the flow');
    assert.equal(savedStepMeta(plan, 1, label), 'WRITER · after Step a');
    assert.equal(savedStepMeta(plan, 2, label), 'WRITER · after Step a, gone');
    const added = [{ id: 'x', title: 'X', owner_role: 'builder', after: 'c' }, { id: 'y', title: 'Y', owner_role: 'builder', after: 'x' }];
    assert.equal(addedStepMeta(added[0], plan, added, label), 'BUILDER · after Step c');
    assert.equal(addedStepMeta(added[1], plan, added, label), 'BUILDER · after X');
    assert.equal(addedStepMeta({ ...added[0], after: '' }, plan, added, label), 'BUILDER · after the last step');
  });

  test('removing an added step hands its place to the steps that ran after it', () => {
    const added = [
      { id: 'x', title: 'X', owner_role: 'builder', guide: 'g', after: 'c' },
      { id: 'y', title: 'Y', owner_role: 'builder', guide: 'g', after: 'x' },
      { id: 'z', title: 'Z', owner_role: 'builder', guide: 'g', after: 'a' },
    ];
    const left = dropAdded(added, 'x');
    assert.deepEqual(left.map((s) => [s.id, s.after]), [['y', 'c'], ['z', 'a']]);
    const plan = [step('a'), step('b', ['a']), step('c', ['b'])];
    assert.deepEqual(effectiveSteps(plan, [], left).map((s) => [s.id, s.after]), [['a', []], ['z', ['a']], ['b', ['a']], ['c', ['b']], ['y', ['c']]]);
    assert.equal(dropAdded(added, 'nope'), added);
  });
});
