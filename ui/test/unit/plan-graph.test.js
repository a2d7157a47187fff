import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  allWaitedFor,
  assignmentOf,
  checkersOf,
  newStepId,
  readySteps,
  reviewsOnlyOwnRoute,
  rewire,
  stageReferences,
  waitingFor,
} from '../../src/plan-graph.js';

const step = (id, owner_role = 'writer', after, extra = {}) => ({
  id,
  title: id.toUpperCase(),
  owner_role,
  guide: `Do ${id}`,
  ...(after === undefined ? {} : { after }),
  ...extra,
});
const ids = (stages) => stages.map((s) => s.id);
const afters = (stages) => Object.fromEntries(stages.map((s) => [s.id, s.after]));
const isChecking = (role) => role === 'reviewer' || role === 'editor';

describe('plan graph', () => {
  test('waiting rule: explicit after, else the step before, else nothing', () => {
    const plan = [step('a', 'writer', []), step('b'), step('c', 'writer', ['a']), step('d', 'writer', [])];
    assert.deepEqual(waitingFor(plan, 0), []);
    assert.deepEqual(waitingFor(plan, 1), ['a']);
    assert.deepEqual(waitingFor(plan, 2), ['a']);
    assert.deepEqual(waitingFor(plan, 3), ['c']);
    // A non-empty list is used as given, even when it names the previous step.
    assert.deepEqual(waitingFor([step('x'), step('y', 'writer', ['x'])], 1), ['x']);
  });

  test('assignment: the team entry of the owner, with the step overrides laid over it', () => {
    const team = [
      { role: 'writer', route: 'R12', model: 'm-1', effort: 'medium' },
      { role: 'reviewer', route: 'R3', model: 'm-2', effort: 'high' },
    ];
    assert.deepEqual(assignmentOf(team, step('a')), team[0]);
    assert.deepEqual(assignmentOf(team, step('b', 'writer', [], { uses: { model: 'm-9', effort: 'low' } })), {
      role: 'writer',
      route: 'R12',
      model: 'm-9',
      effort: 'low',
    });
    assert.equal(assignmentOf(team, step('c', 'analyst')), null);
    assert.equal(team[0].model, 'm-1');
  });

  test('everything a step waits for follows the rule transitively, each id once', () => {
    const plan = [step('a'), step('b'), step('c', 'writer', ['a', 'b']), step('d')];
    assert.deepEqual([...allWaitedFor(plan, 'd')].sort(), ['a', 'b', 'c']);
    assert.deepEqual([...allWaitedFor(plan, 'a')], []);
    assert.deepEqual([...allWaitedFor(plan, 'zz')], []);
    // A loop in the plan ends.
    const loop = [step('p', 'writer', ['q']), step('q', 'writer', ['p'])];
    assert.deepEqual([...allWaitedFor(loop, 'p')].sort(), ['p', 'q']);
  });

  test('checkers of a step, in plan order', () => {
    const plan = [
      step('a'),
      step('draft', 'writer', ['a']),
      step('check', 'reviewer', ['draft']),
      step('other', 'writer', ['a']),
      step('edit', 'editor', ['other']),
      step('final', 'editor', ['check']),
    ];
    assert.deepEqual(ids(checkersOf(plan, 'draft', isChecking)), ['check', 'final']);
    assert.deepEqual(ids(checkersOf(plan, 'other', isChecking)), ['edit']);
    assert.deepEqual(ids(checkersOf(plan, 'a', isChecking)), ['check', 'edit', 'final']);
    assert.deepEqual(ids(checkersOf(plan, 'final', isChecking)), []);
  });

  test('a checker that only reviews work on its own route', () => {
    const team = [
      { role: 'writer', route: 'R12' },
      { role: 'analyst', route: 'R3' },
      { role: 'reviewer', route: 'R12' },
    ];
    const own = [step('w'), step('r', 'reviewer')];
    assert.equal(reviewsOnlyOwnRoute(team, own, own[1], isChecking), true);
    const mixed = [step('w'), step('n', 'analyst'), step('r', 'reviewer')];
    assert.equal(reviewsOnlyOwnRoute(team, mixed, mixed[2], isChecking), false);
    const overridden = [step('w', 'writer', [], { uses: { route: 'R5' } }), step('r', 'reviewer')];
    assert.equal(reviewsOnlyOwnRoute(team, overridden, overridden[1], isChecking), false);
    assert.equal(reviewsOnlyOwnRoute(team, own, own[0], isChecking), false, 'a writer is no checker');
    const alone = [step('r', 'reviewer')];
    assert.equal(reviewsOnlyOwnRoute(team, alone, alone[0], isChecking), false, 'nothing made to review');
  });

  test('ready steps: no result yet, and every waited-for step has one', () => {
    const plan = [step('a'), step('b', 'writer', ['a']), step('c', 'writer', ['a']), step('d', 'writer', ['b', 'c'])];
    assert.deepEqual(readySteps(plan, []), ['a']);
    assert.deepEqual(readySteps(plan, ['a']), ['b', 'c']);
    assert.deepEqual(readySteps(plan, ['a', 'b']), ['c']);
    assert.deepEqual(readySteps(plan, ['a', 'b', 'c', 'd']), []);
  });

  test('stage references in a text', () => {
    assert.deepEqual(stageReferences('Merge stage draft-1 into stage final_2, then restage x; stage  y.'), [
      'draft-1',
      'final_2',
    ]);
    assert.deepEqual(stageReferences('backstage a and stages b'), []);
  });

  test('new step ids from titles', () => {
    const cases = [
      ['Draft the Q3 note!', [], 'draft_the_q3_note'],
      ['!!!', [], 'step'],
      ['  Über-Plan: café  ', [], 'ber_plan_caf'],
      ['Draft the Q3 note!', ['draft_the_q3_note'], 'draft_the_q3_note_2'],
      ['Draft the Q3 note!', ['draft_the_q3_note', 'draft_the_q3_note_2'], 'draft_the_q3_note_3'],
      ['!!!', ['step'], 'step_2'],
      ['x'.repeat(50), [], 'x'.repeat(40)],
    ];
    for (const [title, existing, expected] of cases) assert.equal(newStepId(title, existing), expected, title);
  });
});

describe('rewire', () => {
  const chain = () => [step('a', 'writer', []), step('b', 'writer', ['a']), step('c', 'writer', ['b'])];

  test('nothing removed and nothing added leaves the plan as it is', () => {
    const plan = chain();
    assert.equal(rewire(plan, [], []), plan);
  });

  test('removing a step hands its waits to the steps after it', () => {
    const result = rewire(chain(), ['b'], []);
    assert.deepEqual(ids(result), ['a', 'c']);
    assert.deepEqual(afters(result), { a: [], c: ['a'] });
  });

  test('a step added after a removed step goes just behind what that step waited for', () => {
    const result = rewire(chain(), ['b'], [{ id: 'x', title: 'X', owner_role: 'writer', guide: 'g', after: 'b' }]);
    assert.deepEqual(ids(result), ['a', 'x', 'c']);
    assert.deepEqual(result[1], { id: 'x', title: 'X', owner_role: 'writer', guide: 'g', after: ['a'] });
  });

  test('waits implied by another wait are dropped', () => {
    const plan = [step('a', 'writer', []), step('b', 'writer', ['a']), step('c', 'writer', ['a', 'b']), step('d')];
    const result = rewire(plan, ['d'], []);
    assert.deepEqual(afters(result), { a: [], b: ['a'], c: ['b'] });
  });

  test('steps without after get the step before them, made explicit; other fields are kept', () => {
    const plan = [step('a'), step('b', 'writer', undefined, { uses: { model: 'm' } }), step('c')];
    const result = rewire(plan, ['c'], []);
    assert.deepEqual(afters(result), { a: [], b: ['a'] });
    assert.deepEqual(result[1].uses, { model: 'm' });
  });

  test('removing a chain resolves through every removed step; loops end', () => {
    const plan = [step('a', 'writer', []), step('b', 'writer', ['a']), step('c', 'writer', ['b']), step('d')];
    assert.deepEqual(afters(rewire(plan, ['b', 'c'], [])), { a: [], d: ['a'] });
    const loop = [step('p', 'writer', ['q']), step('q', 'writer', ['p']), step('r', 'writer', ['q'])];
    assert.deepEqual(afters(rewire(loop, ['p', 'q'], [])), { r: [] });
  });

  test('added steps without a place go to the end, in the given order; a later one may follow an earlier one', () => {
    const result = rewire(chain(), [], [
      { id: 'x', title: 'X', owner_role: 'reviewer', guide: '' },
      { id: 'y', title: 'Y', owner_role: 'writer', guide: '', after: ['a'] },
      { id: 'z', title: 'Z', owner_role: 'writer', guide: '', after: 'x' },
    ]);
    assert.deepEqual(ids(result), ['a', 'y', 'b', 'c', 'x', 'z']);
    assert.deepEqual(afters(result), { a: [], y: ['a'], b: ['a'], c: ['b'], x: [], z: ['x'] });
  });
});
