import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { diagramDuration, diagramLayout, diagramSteps, focusedStep, stepDetail, stepStatuses, wrapTitle } from '../../src/step-status.js';

const plan = (stages) => ({ stages, team: [] });

describe('step status', () => {
  test('running beats failed beats done; next for ready and the first open step; else waiting', () => {
    const view = {
      plan: plan([
        { id: 'a', title: 'A', owner_role: 'writer' },
        { id: 'b', title: 'B', owner_role: 'writer', after: ['a'] },
        { id: 'c', title: 'C', owner_role: 'writer', after: ['a'] },
        { id: 'd', title: 'D', owner_role: 'writer', after: ['b'] },
        { id: 'e', title: 'E', owner_role: 'writer', after: ['a'] },
      ]),
      artifacts: [{ name: 'a' }, { name: 'e' }],
      failures: { c: 'did not finish', e: 'earlier failure' },
    };
    const { status, firstRunning, firstOpen, doneCount } = stepStatuses(view, 'stage b and stage x on live');
    assert.deepEqual(status, { a: 'done', b: 'running', c: 'failed', d: 'waiting', e: 'failed' });
    assert.equal(firstRunning, 'b');
    assert.equal(firstOpen, 'b');
    assert.equal(doneCount, 2);
    const idle = stepStatuses({ ...view, failures: {} }, '');
    assert.deepEqual(idle.status, { a: 'done', b: 'next', c: 'next', d: 'waiting', e: 'done' });
  });

  test('focus: picked, else first running, else first open, else the last step', () => {
    const stages = [{ id: 'a' }, { id: 'b' }];
    const cases = [
      ['b', 'a', 'a', 'b'],
      [null, 'b', 'a', 'b'],
      [null, null, 'a', 'a'],
      [null, null, null, 'b'],
    ];
    for (const [picked, running, open, expected] of cases) assert.equal(focusedStep(stages, picked, running, open), expected);
  });
});

describe('step diagram', () => {
  test('steps without after lists: one column each, no shared column', () => {
    const steps = diagramSteps(plan([{ id: 'a', owner_role: 'writer' }, { id: 'b', owner_role: 'writer' }, { id: 'c', owner_role: 'reviewer' }]), {});
    const layout = diagramLayout(steps);
    assert.deepEqual(Object.values(layout.nodes).map((n) => n.x), [104, 254, 404]);
    assert.equal(layout.shared, false);
  });

  test('a small two-lane plan: node centres, edges and figure size', () => {
    const roleInfo = { critic: { side: 'checking' } };
    const steps = diagramSteps(
      plan([
        { id: 'a', owner_role: 'writer' },
        { id: 'b', owner_role: 'writer', after: ['a'] },
        { id: 'c', owner_role: 'writer', after: ['a'] },
        { id: 'r', owner_role: 'critic', after: ['b'] },
      ]),
      roleInfo,
    );
    const layout = diagramLayout(steps);
    const table = [
      ['a', 104, 56],
      ['b', 254, 56],
      ['c', 254, 178],
      ['r', 404, 352],
    ];
    for (const [id, x, y] of table) assert.deepEqual(layout.nodes[id], { x, y }, id);
    assert.equal(layout.checkingTop, 56 + 122 * 2 + 52);
    assert.equal(layout.width, 2 * 104 + 150 * 2);
    assert.equal(layout.height, 352 + 122 + 20);
    assert.equal(layout.shared, true);
    assert.deepEqual(layout.edges, [
      { from: 'a', to: 'b' },
      { from: 'a', to: 'c' },
      { from: 'b', to: 'r' },
    ]);
  });

  test('title wrapping, durations and the detail text', () => {
    assert.deepEqual(wrapTitle('Draft the note'), ['Draft the note']);
    assert.deepEqual(wrapTitle('Summarise every interview transcript'), ['Summarise every', 'interview', 'transcript']);
    assert.deepEqual(wrapTitle('Check each figure against the source tables twice'), ['Check each', 'figure against', 'the source…']);
    assert.deepEqual(wrapTitle('Internationalisation-ready'), ['Internationalisation-ready']);
    const durations = [
      [119.6, '2 min 0 s'],
      [42.4, '42 s'],
      [125, '2 min 5 s'],
    ];
    for (const [s, text] of durations) assert.equal(diagramDuration(s), text);
    const rows = [
      { stage: 'a', model: 'm1', task: 't1', dollars: 0.5 },
      { stage: 'a', model: 'm2', task: 't2', dollars: 0.004 },
      { stage: 'b', model: 'm3', task: 't3', dollars: null },
    ];
    const timings = { t2: { seconds: 119.6 }, t3: { seconds: 3 } };
    assert.equal(stepDetail(rows, timings, 'a'), 'm2 · 2 min 0 s · under $0.01');
    assert.equal(stepDetail(rows, timings, 'b'), 'm3 · 3 s · cost unknown');
    assert.equal(stepDetail(rows, timings, 'c'), '');
  });
});
