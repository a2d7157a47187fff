import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createResponder } from '../../src/preview/responder.js';
import { fieldNumber, parsePlanWindows, progressOf, spendWording, stepNameOf, tokenFigure } from '../../src/usage-wording.js';

test('plan windows are read from the meter text, named by their word', () => {
  const cases = [
    ['unknown', []],
    ['weekly 42%', [{ name: 'Weekly', percent: 42 }]],
    ['five_hour 60%', [{ name: 'Hour', percent: 60 }]],
    ['claude 27%, codex 2.5%', [{ name: 'Claude', percent: 27 }, { name: 'Codex', percent: 2.5 }]],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parsePlanWindows(text), expected, text);
});

test('the token figure and typed numbers never turn an unknown into zero', () => {
  assert.deepEqual(tokenFigure('1234 (1 entry unknown)'), { big: '1,234', unknown: false });
  assert.deepEqual(tokenFigure('unknown (2 entries unknown)'), { big: 'Unknown', unknown: true });
  assert.deepEqual(tokenFigure(undefined), { big: 'Unknown', unknown: true });
  for (const [text, n] of [['ten', null], ['', null], [' 10 ', 10], ['2.5', 2.5], ['1e3', 1000]]) assert.equal(fieldNumber(text), n, text);
  assert.equal(spendWording('tokens', 1), '1 token');
  assert.equal(spendWording('tokens', 1500000), '1,500,000 tokens');
  assert.equal(spendWording('dollars', 5), '$5.00');
});

test('progress counts the steps with a result, and steps are named through the artifacts', () => {
  const view = {
    plan: { stages: ['a', 'b', 'c', 'd'].map((id) => ({ id, title: `Step ${id}` })) },
    artifacts: [{ name: 'a', from_task: 't1' }, { name: 'b', from_task: 't2' }, { name: 'c', from_task: 't3' }, { name: 'gone', from_task: 't9' }],
  };
  assert.deepEqual(progressOf(view), { total: 4, done: 3, fraction: 0.75, centre: '3/4', line: '1 to go' });
  assert.equal(progressOf({ plan: null }).line, 'No plan yet');
  assert.deepEqual(
    ['t2', 'plan', 't9', 'other'].map((s) => stepNameOf(view, s)),
    ['Step b', 'Coordinator plan', 'gone', 'other'],
  );
});

test('after a result in the preview the plan windows are Claude at 27% and Codex at 2%', async () => {
  const responder = createResponder({ wait: async () => {}, failKind: () => null });
  await responder.call('create_project', { name: 'p', brief: 'b' });
  await responder.call('use_workflow', {
    name: 'writing',
    author: ['R12', 'anthropic/claude-haiku-5.5', 'medium'],
    reviewer: ['R12', 'mistralai/mistral-small-2603', 'high'],
  });
  const before = await responder.call('get_state', { engine: 'live' });
  assert.deepEqual(parsePlanWindows(before.meters.plan_window), []);
  await responder.call('approve', { by: 'Local user', plan: before.plan });
  await responder.rehearseStep('run_stage', { engine: 'live', stageId: before.plan.stages[0].id });
  const after = await responder.call('get_state', { engine: 'live' });
  assert.deepEqual(parsePlanWindows(after.meters.plan_window), [{ name: 'Claude', percent: 27 }, { name: 'Codex', percent: 2 }]);
});
