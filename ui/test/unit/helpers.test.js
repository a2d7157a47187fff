import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  GENTLE,
  LIVELY,
  allWaitedFor,
  assignmentOf,
  checkersOf,
  createFollower,
  groupUsage,
  moneyThreeDecimals,
  moneyWithUnknowns,
  newStepId,
  projectCostWording,
  readySteps,
  reviewsOnlyOwnRoute,
  rewire,
  settled,
  springStep,
  squashStretch,
  stageReferences,
  usageTotals,
  waitingFor,
} from '../../src/helpers.js';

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

describe('usage', () => {
  // 2026-01-05 12:00 and 2026-01-06 12:00 UTC; 2025-12-31 23:30 in Chicago is 2026-01-01 05:30 UTC.
  const at = (iso) => Date.parse(iso) / 1000;
  const rows = [
    { at: at('2026-01-05T12:00:00Z'), task: 'plan', model: 'm-a', tokens: 100, dollars: 0.5 },
    { at: at('2026-01-06T12:00:00Z'), task: 'draft', role: 'writer', model: 'm-b', tokens: 300, dollars: 1 },
    { at: at('2026-01-01T05:30:00Z'), task: 'check', role: 'reviewer', model: 'm-b', tokens: null, dollars: null },
    { at: at('2026-01-06T13:00:00Z'), task: 'draft', role: 'writer', tokens: 50, dollars: 0 },
    { at: at('2026-01-06T14:00:00Z'), task: 'misc', tokens: 10, dollars: 0 },
  ];

  test('by day: local dates, newest first, with their US labels', () => {
    assert.equal(process.env.TZ, 'America/Chicago', 'the suite runs in a fixed time zone');
    const groups = groupUsage(rows, 'day');
    assert.deepEqual(
      groups.map((g) => [g.key, g.label, g.requests]),
      [
        ['2026-01-06', 'Tue, Jan 6, 2026', 3],
        ['2026-01-05', 'Mon, Jan 5, 2026', 1],
        ['2025-12-31', 'Wed, Dec 31, 2025', 1],
      ],
    );
  });

  test('by month: newest first, long names', () => {
    assert.deepEqual(
      groupUsage(rows, 'month').map((g) => [g.key, g.label, g.requests]),
      [
        ['2026-01', 'January 2026', 4],
        ['2025-12', 'December 2025', 1],
      ],
    );
  });

  test('by role: plan rows, labelled roles and rows without a role; sorted by dollars, tokens, label', () => {
    const groups = groupUsage(rows, 'role', (id) => `Role ${id}`);
    assert.deepEqual(
      groups.map((g) => [g.key, g.label, g.requests, g.tokens, g.unknownTokens, g.dollars, g.unknownDollars]),
      [
        ['writer', 'Role writer', 2, 350, 0, 1, 0],
        ['~plan', 'Coordinator plan', 1, 100, 0, 0.5, 0],
        ['~none', 'Role not recorded', 1, 10, 0, 0, 0],
        ['reviewer', 'Role reviewer', 1, 0, 1, 0, 1],
      ],
    );
  });

  test('by model, with the missing model grouped apart; ties fall to the label', () => {
    const groups = groupUsage(rows, 'model');
    assert.deepEqual(
      groups.map((g) => g.key),
      ['m-b', 'm-a', '~none'],
    );
    assert.equal(groups[2].label, 'Model not recorded');
    const tie = groupUsage(
      [
        { at: 0, task: 't', model: 'zeta', tokens: 1, dollars: 1 },
        { at: 0, task: 't', model: 'alpha', tokens: 1, dollars: 1 },
      ],
      'model',
    );
    assert.deepEqual(
      tie.map((g) => g.key),
      ['alpha', 'zeta'],
    );
  });

  test('totals over all rows, and zeros for none', () => {
    const total = usageTotals(rows);
    assert.equal(total.requests, 5);
    assert.equal(total.tokens, 460);
    assert.equal(total.unknownTokens, 1);
    assert.equal(total.dollars, 1.5);
    assert.equal(total.unknownDollars, 1);
    const none = usageTotals([]);
    assert.deepEqual([none.requests, none.tokens, none.unknownTokens, none.dollars, none.unknownDollars], [0, 0, 0, 0, 0]);
  });
});

describe('money wording', () => {
  test('money with unknowns', () => {
    const sum = usageTotals([
      { at: 0, task: 't', tokens: 1, dollars: 0.004 },
      { at: 0, task: 't', tokens: 1, dollars: 0.003 },
    ]);
    assert.equal(moneyWithUnknowns(sum.dollars, sum.unknownDollars, sum.requests), 'under $0.01');
    const cases = [
      [[0, 2, 2], 'unknown'],
      [[1.5, 1, 3], '$1.50 + 1 unknown'],
      [[0, 0, 0], '$0'],
      [[0, 0, 4], '$0'],
      [[0.01, 0, 1], '$0.01'],
      [[0.0000001, 0, 1], 'under $0.01'],
      [[12.345, 2, 9], '$12.35 + 2 unknown'],
    ];
    for (const [args, text] of cases) assert.equal(moneyWithUnknowns(...args), text, String(args));
  });

  test('the three-decimal amounts never show a positive price as $0', () => {
    const cases = [
      [0, '$0'],
      [0.0001, 'under $0.001'],
      [0.0004999, 'under $0.001'],
      [0.0005, '$0.001'],
      [0.05, '$0.05'],
      [0.0125, '$0.013'],
      [0.125, '$0.13'],
      [0.0999, '$0.1'],
      [0.1, '$0.10'],
      [2, '$2.00'],
      [null, 'unknown'],
      [Number.NaN, 'unknown'],
      [Number.POSITIVE_INFINITY, 'unknown'],
      [-1, 'unknown'],
    ];
    for (const [dollars, text] of cases) assert.equal(moneyThreeDecimals(dollars), text, String(dollars));
  });

  test('project cost wording', () => {
    const cases = [
      ['$0.25 (1 entry unknown)', '$0.25', 'Plus 1 request whose cost is not known'],
      ['  $3 (4 entries unknown) ', '$3.00', 'Plus 4 requests whose cost is not known'],
      ['$0.004', 'under $0.01', 'As reported by the provider'],
      ['$0', '$0', 'As reported by the provider'],
      ['$1.5(0 entries unknown)', '$1.50', 'As reported by the provider'],
      ['unknown', 'unknown', 'Not reported or priced yet'],
      ['$1.50 (some unknown)', '$1.50 (some unknown)', 'Not reported or priced yet'],
    ];
    for (const [text, centre, sub] of cases) assert.deepEqual(projectCostWording(text), { centre, sub }, text);
  });
});

describe('motion', () => {
  test('a spring step integrates in steps of at most 1/240 s and comes to rest at the target', () => {
    const one = springStep(0, 0, 1, 1 / 240, GENTLE);
    const a = -(GENTLE.omega ** 2) * (0 - 1);
    assert.ok(Math.abs(one.velocity - a / 240) < 1e-12);
    assert.ok(Math.abs(one.position - a / 240 / 240) < 1e-12);
    // One call over 0.1 s equals 24 calls of 1/240 s.
    let s = { position: 0, velocity: 0 };
    for (let i = 0; i < 24; i += 1) s = springStep(s.position, s.velocity, 1, 1 / 240, GENTLE);
    const whole = springStep(0, 0, 1, 0.1, GENTLE);
    assert.ok(Math.abs(whole.position - s.position) < 1e-9);
    const rest = springStep(0, 0, 1, 3, LIVELY);
    assert.ok(settled(rest.position, rest.velocity, 1), 'settled after three seconds');
  });

  test('the lively spring overshoots, the gentle one barely does', () => {
    const peak = (preset) => {
      let s = { position: 0, velocity: 0 };
      let max = 0;
      for (let i = 0; i < 200; i += 1) {
        s = springStep(s.position, s.velocity, 1, 1 / 60, preset);
        max = Math.max(max, s.position);
      }
      return max;
    };
    assert.ok(peak(LIVELY) > 1.1);
    assert.ok(peak(GENTLE) < 1.02);
  });

  test('settled and squash-and-stretch', () => {
    assert.equal(settled(1.0005, 0.0005, 1), true);
    assert.equal(settled(1.0005, 0.002, 1), false);
    assert.equal(settled(1.005, 0, 1, 0.01), true);
    assert.deepEqual(squashStretch(0), { x: 1, y: 1 });
    const s = squashStretch(-10);
    assert.ok(Math.abs(s.x - 1.12) < 1e-12 && Math.abs(s.x * s.y - 1) < 1e-12);
    assert.equal(squashStretch(1000).x, 1.3);
    assert.equal(squashStretch(100, 0.006, 0.3).x, 1.3);
  });

  // A frame source driven by the test: each flush runs the waiting frame at the given time.
  function frames() {
    let next = null;
    let id = 0;
    return {
      requestFrame: (cb) => {
        next = cb;
        id += 1;
        return id;
      },
      cancelFrame: () => {
        next = null;
      },
      pending: () => next !== null,
      run(ms) {
        const cb = next;
        next = null;
        cb(ms);
      },
    };
  }

  test('a follower that starts at its target schedules no frame', () => {
    const f = frames();
    const drawn = [];
    const follower = createFollower({ initial: 5, onFrame: (x) => drawn.push(x), ...f, reduced: () => false });
    follower.setTarget(5);
    assert.equal(f.pending(), false);
    assert.deepEqual(drawn, []);
  });

  test('a follower moves frame by frame, caps long frames, and snaps to the target when settled', () => {
    const f = frames();
    const drawn = [];
    const follower = createFollower({ initial: 0, onFrame: (x, v) => drawn.push([x, v]), ...f, reduced: () => false });
    follower.setTarget(10);
    let t = 0;
    f.run(t);
    f.run((t += 16));
    const afterOne = follower.position;
    assert.ok(afterOne > 0 && afterOne < 10);
    // A 2 s pause between frames advances by at most 0.05 s.
    const expected = springStep(follower.position, follower.velocity, 10, 0.05, GENTLE).position;
    f.run((t += 2000));
    assert.ok(Math.abs(follower.position - expected) < 1e-9);
    let guard = 0;
    while (f.pending() && guard < 1000) {
      f.run((t += 16));
      guard += 1;
    }
    assert.ok(guard < 1000, 'came to rest');
    assert.deepEqual(drawn.at(-1), [10, 0]);
    assert.equal(follower.moving, false);
  });

  test('a new target while moving continues from the current position and speed', () => {
    const f = frames();
    const follower = createFollower({ initial: 0, preset: LIVELY, tolerance: 0.01, onFrame: () => {}, ...f, reduced: () => false });
    follower.setTarget(18);
    f.run(0);
    f.run(16);
    f.run(32);
    const { position, velocity } = follower;
    assert.ok(velocity > 0);
    follower.setTarget(0);
    f.run(48);
    const expected = springStep(position, velocity, 0, 0.016, LIVELY);
    assert.ok(Math.abs(follower.position - expected.position) < 1e-9, 'no jump');
  });

  test('with reduced motion the follower jumps to its target', () => {
    const f = frames();
    const drawn = [];
    const follower = createFollower({ initial: 0, onFrame: (x) => drawn.push(x), ...f, reduced: () => true });
    follower.setTarget(18);
    assert.equal(f.pending(), false);
    assert.deepEqual(drawn, [18]);
    assert.equal(follower.position, 18);
  });
});
