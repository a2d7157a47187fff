import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { failureText } from '../../src/preview/catalogs.js';
import { FAILURE_KINDS, createResponder } from '../../src/preview/responder.js';

const NOW = 1767625200;

// A responder with one open project whose plan has `a`, then `b` and `c` that wait for it, then `d`
// that waits for `b`.
async function withPlan({ approved = true, fail = null } = {}) {
  const kind = { value: fail };
  const r = createResponder({ now: () => NOW, failKind: () => kind.value });
  await r.call('create_project', { name: 'p', brief: 'Write the note' });
  const project = r.store.projects.get('p');
  project.plan = {
    brief: 'Write the note',
    stages: [
      { id: 'a', title: 'Gather the figures', owner_role: 'researcher', guide: '', after: [] },
      { id: 'b', title: 'Draft the note', owner_role: 'writer', guide: '', after: ['a'] },
      { id: 'c', title: 'List the sites', owner_role: 'researcher', guide: '', after: ['a'] },
      { id: 'd', title: 'Check the draft', owner_role: 'critic', guide: '', after: ['b'] },
    ],
    team: [],
  };
  if (approved) await r.call('approve');
  return { r, project, kind };
}

// Lets the continuations of resolved timers run (setImmediate is not faked).
const settle = () => new Promise((resolve) => setImmediate(resolve));
async function advance(ms) {
  mock.timers.tick(ms);
  await settle();
}
// Starts a rehearsal and records its events and its outcome.
function watch(start) {
  const events = [];
  const outcome = { done: false, value: undefined, error: undefined };
  start((event) => events.push(event)).then(
    (value) => Object.assign(outcome, { done: true, value }),
    (error) => Object.assign(outcome, { done: true, error }),
  );
  return { events, outcome };
}
const finished = (events) => events.filter((e) => e.event === 'finished');

beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
afterEach(() => mock.timers.reset());

describe('step rehearsals', () => {
  test('run_stage before approval: started, finished not ok after 500 ms, then the refusal', async () => {
    const { r, project } = await withPlan({ approved: false });
    const run = watch((h) => r.rehearseStep('run_stage', { engine: 'replay', stageId: 'a' }, h));
    assert.deepEqual(run.events, [{ event: 'started', engine: 'replay', what: 'stage a' }]);
    await advance(499);
    assert.equal(run.outcome.done, false);
    await advance(1);
    assert.deepEqual(run.events.at(-1), { event: 'finished', ok: false, note: 'the plan is not approved' });
    assert.equal(run.outcome.error, 'the plan is not approved');
    assert.deepEqual(project.artifacts, []);
  });

  test('two runs of one step give t1 and t2 and numbered files; both count, the review record is made once', async () => {
    const { r, project } = await withPlan();
    project.budget = { limit: 1000, perTask: 100, spent: 0 };
    project.sources.push({ id: 'src-1', name: 'claims.pdf' }, { id: 'src-2', name: 'sites.xlsx' });
    for (const n of [1, 2]) {
      const run = watch((h) => r.rehearseStep('run_stage', { engine: 'replay', stageId: 'a' }, h));
      await advance(500);
      assert.equal(run.outcome.value, 'replay');
      assert.deepEqual(finished(run.events), [{ event: 'finished', ok: true, note: 'replay' }]);
      if (n === 1) project.reviews.a.findings.push({ id: 'kept' });
    }
    assert.deepEqual(
      project.artifacts.map((a) => [a.name, a.from_task, a.file]),
      [
        ['a', 't1', 'a-00000001.md'],
        ['a', 't2', 'a-00000002.md'],
      ],
    );
    assert.deepEqual(project.reviews.a.findings, [{ id: 'kept' }], 'the second run keeps the record');
    assert.equal(project.reviews.a.owner, 'researcher');
    assert.equal(project.budget.spent, 200);
    const text = await r.call('read_artifact', { file: 'a-00000002.md' });
    const lines = text.split('\n');
    assert.equal(lines[0], '# Gather the figures');
    assert.equal(lines[10], '  - The two figures are not on the same basis.');
    assert.equal(lines[17], '> Files it was shown: claims.pdf, sites.xlsx.');
    assert.deepEqual(lines.slice(19), ['```', 'hours = heads * hours_per_claim', '```', '']);
    assert.equal(await r.call('read_artifact', { file: 'a-00000003.md' }).catch((e) => e), 'no such artifact');
  });

  test('an unknown command is rehearsed as run_stage; each command names its work in "started"', async () => {
    const { r } = await withPlan();
    const cases = [
      ['ask_step', { stage: 'a' }, 'a question about a'],
      ['coordinator_say', { message: 'hi' }, 'the coordinator'],
      ['propose_plan', {}, 'lead plan'],
      ['review', { artifact: 'a', reviewer: 'critic' }, 'review of a by critic'],
      ['revise', { artifact: 'a' }, 'revision of a'],
      ['mystery', { stageId: 'c' }, 'stage c'],
    ];
    for (const [command, args, what] of cases) {
      const run = watch((h) => r.rehearseStep(command, { engine: 'replay', ...args }, h));
      assert.deepEqual(run.events[0], { event: 'started', engine: 'replay', what }, command);
      await advance(500);
      assert.equal(run.outcome.done, true, command);
      assert.equal(finished(run.events).length, 1, command);
    }
  });

  test('the failure rehearsal over the six kinds and an unknown value', async () => {
    const retrying = new Set(['per_minute', 'upstream_busy']);
    for (const kind of [...FAILURE_KINDS, 'bogus']) {
      const { r, project, kind: asked } = await withPlan({ approved: false, fail: kind });
      const run = watch((h) => r.rehearseStep('run_stage', { engine: 'replay', stageId: 'b' }, h));
      await advance(500);
      if (kind === 'bogus') {
        assert.equal(run.outcome.error, 'the plan is not approved', 'an unknown kind changes nothing');
        assert.deepEqual(project.failures, null);
        continue;
      }
      const text = failureText(kind);
      const lines = run.events.filter((e) => e.event === 'progress').map((e) => e.line);
      if (retrying.has(kind)) {
        const first = text.slice(0, text.indexOf('. '));
        assert.deepEqual(lines, [`${first}. Retrying in 2 seconds.`]);
        await advance(1000);
        assert.equal(run.events.at(-1).line, `${first}. Retrying in 1 second.`);
        assert.equal(run.outcome.done, false, kind);
        await advance(1000);
      } else {
        assert.deepEqual(lines, [], kind);
      }
      assert.deepEqual(finished(run.events), [{ event: 'finished', ok: false, note: text }], kind);
      const state = await r.call('get_state', { engine: 'replay' });
      assert.equal(state.failures.b, text, kind);
      assert.equal(state.failure_kinds.b, kind === 'held' ? undefined : kind, kind);
      if (kind === 'held') {
        assert.equal(
          run.outcome.error,
          '“Draft the note” did not finish. OpenRouter did not answer within 5 minutes, so Fernhive cannot tell whether the request was charged. It counted the most the request could have cost and stopped all AI work, so nothing more is spent until you have checked.',
        );
      } else {
        assert.equal(run.outcome.error, `“Draft the note” did not finish. ${text}`, kind);
      }
      // A later success keeps the record.
      asked.value = null;
      await r.call('approve');
      const again = watch((h) => r.rehearseStep('run_stage', { engine: 'replay', stageId: 'b' }, h));
      await advance(500);
      assert.equal(again.outcome.value, 'replay', kind);
      assert.equal((await r.call('get_state', { engine: 'replay' })).failures.b, text, kind);
    }
  });

  test('review, decide and revise', async () => {
    const { r } = await withPlan();
    const step = async (command, args) => {
      const run = watch((h) => r.rehearseStep(command, { engine: 'replay', ...args }, h));
      await advance(500);
      return { ...run.outcome, events: run.events };
    };
    assert.equal((await step('review', { artifact: 'a', reviewer: 'critic' })).error, 'no such artifact');
    await step('run_stage', { stageId: 'a' });
    assert.deepEqual((await step('review', { artifact: 'a', reviewer: 'critic' })).value, { outcome: 'open', findings: ['a', 'b'] });
    // The inbox lists the findings still to decide while the review is current.
    const inbox = async () => (await r.call('decision_inbox')).items.map((i) => [i.id, i.kind, i.project, i.anchor]);
    assert.deepEqual(await inbox(), [
      ['a:a', 'finding', 'p', 'finding-a-a'],
      ['a:b', 'finding', 'p', 'finding-a-b'],
    ]);
    assert.equal(
      (await step('revise', { artifact: 'a' })).error,
      'there are no accepted findings to address',
    );
    assert.equal(await r.call('decide', { artifact: 'a', finding: 'a', decision: 'reject', reason: ' ' }).catch((e) => e), 'a rejection needs a reason (a)');
    assert.equal(await r.call('decide', { artifact: 'a', finding: 'z', decision: 'accept' }).catch((e) => e), 'there is no such finding');
    await r.call('decide', { artifact: 'a', finding: 'b', decision: 'reject', reason: 'dated elsewhere' });
    assert.deepEqual(await inbox(), [['a:a', 'finding', 'p', 'finding-a-a']]);
    assert.equal((await step('revise', { artifact: 'a' })).error, 'there are no accepted findings to address');
    await r.call('decide', { artifact: 'a', finding: 'a', decision: 'accept', reason: 'ignored' });
    assert.equal((await step('revise', { artifact: 'a' })).value, 2);
    const record = r.store.projects.get('p').reviews.a;
    assert.deepEqual(record.reviewers, { critic: 'invalidated' });
    assert.deepEqual(await inbox(), []);
    assert.deepEqual(record.findings.map((f) => [f.decision, f.reason]), [['accept', null], ['reject', 'dated elsewhere']]);
    assert.deepEqual((await step('review', { artifact: 'a', reviewer: 'critic' })).value, { outcome: 'reviewed_no_change', findings: [] });
  });

  test('ask_step: the refusal differs from its finished note; with a source the answer cites it', async () => {
    const { r, project } = await withPlan();
    let run = watch((h) => r.rehearseStep('ask_step', { engine: 'replay', stage: 'a', role: '', question: 'Why?' }, h));
    await advance(500);
    assert.equal(run.outcome.error, 'a has not produced a result yet');
    assert.equal(finished(run.events)[0].note, 'this step has not produced a result yet');
    project.sources.push({ id: 'src-4', name: 'claims.pdf' });
    run = watch((h) => r.rehearseStep('run_stage', { engine: 'replay', stageId: 'a' }, h));
    await advance(500);
    run = watch((h) => r.rehearseStep('ask_step', { engine: 'replay', stage: 'a', role: '', question: 'Why?' }, h));
    await advance(500);
    assert.equal(run.outcome.value.by, 'writer (practice)');
    assert.deepEqual(
      run.outcome.value.citations.map((c) => [c.source, c.found, c.note]),
      [
        ['src-4#p1', true, ''],
        ['src-4#p1', false, 'those words are not in src-4#p1'],
      ],
    );
    const chat = await r.call('step_chat', { stage: 'a' });
    assert.deepEqual(chat.map((m) => [m.role, m.at]), [['user', NOW], ['assistant', NOW]]);
    const inputs = await r.call('step_inputs', { stage: 'a' });
    assert.deepEqual(inputs.inputs.map((i) => i.label), ['src-4 (claims.pdf)']);
    assert.equal(await r.call('step_inputs', { stage: 'b' }), null);
  });

  test('coordinator proposals: an edit, a note that supersedes it, and what applying each does to the approval', async () => {
    const say = async (r, message) => {
      const run = watch((h) => r.rehearseStep('coordinator_say', { engine: 'replay', message }, h));
      await advance(500);
      return run.outcome.value;
    };
    const { r } = await withPlan();
    const edit = await say(r, '  Make it SHORTER  ');
    assert.deepEqual(edit.proposal.changes[0].op, 'edit_step');
    assert.deepEqual(edit.proposal.summary, ['Change the instructions of the step "Gather the figures" (a)']);
    const note = await say(r, 'Add a note about the pilot date');
    assert.equal(note.proposal.id, 'p2');
    assert.deepEqual(note.proposal.changes.map((c) => [c.op, c.step, c.text]), [['add_note', 'a', 'Add a note about the pilot date']]);
    const chat = await r.call('coordinator_chat');
    assert.deepEqual(chat.filter((m) => m.proposal).map((m) => m.proposal.status), ['superseded', 'pending']);
    assert.equal(await r.call('coordinator_apply', { id: 'p1' }).catch((e) => e), 'that proposal is not waiting');
    // A message that asks for nothing still supersedes what was waiting.
    const none = await say(r, 'Thanks');
    assert.equal(none.proposal, null);
    assert.equal(await r.call('coordinator_apply', { id: 'p2' }).catch((e) => e), 'that proposal is not waiting');

    // A note keeps the approval as it was (here: none).
    const { r: unapproved } = await withPlan({ approved: false });
    await say(unapproved, 'add a note: cut the intro');
    assert.deepEqual(await unapproved.call('coordinator_apply', { id: 'p1' }), ['Add a note for the step "Gather the figures": add a note: cut the intro']);
    let state = await unapproved.call('get_state', { engine: 'replay' });
    assert.equal(state.gate, 'not_approved');
    assert.deepEqual(state.notes.map((n) => [n.id, n.stage]), [['n1', 'a']]);
    // An edit approves the changed plan.
    await say(unapproved, 'keep it brief');
    await unapproved.call('coordinator_apply', { id: 'p2' });
    state = await unapproved.call('get_state', { engine: 'replay' });
    assert.equal(state.gate, 'allowed');
    assert.equal(state.plan.stages[0].guide, 'Keep it to three short paragraphs.');
  });
});

describe('wave rehearsals', () => {
  // Runs step `a` so that `b` and `c` are ready.
  async function afterFirst() {
    const fixture = await withPlan();
    const run = watch((h) => fixture.r.rehearseStep('run_stage', { engine: 'replay', stageId: 'a' }, h));
    await advance(500);
    assert.equal(run.outcome.value, 'replay');
    return fixture;
  }

  test('a wave of two ready steps takes 1.7 s and leaves two results', async () => {
    const { r, project } = await afterFirst();
    const run = watch((h) => r.rehearseWave({ engine: 'replay', stageIds: ['b', 'c'] }, h));
    assert.deepEqual(run.events, [{ event: 'started', engine: 'replay', what: 'stage b and stage c' }]);
    await advance(700);
    await advance(500);
    assert.equal(project.artifacts.length, 2);
    await advance(499);
    assert.equal(run.outcome.done, false);
    await advance(1);
    assert.deepEqual(run.outcome.value, [
      { stage: 'b', ok: true, note: 'replay' },
      { stage: 'c', ok: true, note: 'replay' },
    ]);
    assert.deepEqual(run.events.slice(1), [{ event: 'finished', ok: true, note: '' }], 'the steps\u2019 own events are not sent');
    assert.deepEqual(project.artifacts.map((a) => a.file), ['a-00000001.md', 'b-00000002.md', 'c-00000003.md']);
  });

  test('a wave naming a step that waits for another of the same wave fails and runs nothing', async () => {
    const { r, project } = await afterFirst();
    const run = watch((h) => r.rehearseWave({ engine: 'replay', stageIds: ['b', 'd'] }, h));
    await advance(700);
    assert.equal(run.outcome.error, 'd is not ready. A step is ready when everything it waits for is done');
    assert.deepEqual(finished(run.events), [{ event: 'finished', ok: false, note: 'd is not ready' }]);
    await advance(5000);
    assert.deepEqual(project.artifacts.map((a) => a.name), ['a']);
  });

  test('a failed step ends the wave with its sentence; the steps before it keep their results', async () => {
    const { r, project, kind } = await afterFirst();
    const run = watch((h) => r.rehearseWave({ engine: 'replay', stageIds: ['b', 'c'] }, h));
    await advance(700);
    await advance(500);
    kind.value = 'key_limit';
    await advance(500);
    assert.equal(run.outcome.error, `“List the sites” did not finish. ${failureText('key_limit')}`);
    assert.deepEqual(finished(run.events), [{ event: 'finished', ok: false, note: failureText('key_limit') }]);
    assert.deepEqual(project.artifacts.map((a) => a.name), ['a', 'b']);
    assert.deepEqual(Object.keys(project.failures), ['c']);
  });

  test('a run that began on one project finishes there even when another is opened during the wait', async () => {
    const { r, project } = await withPlan();
    const run = watch((h) => r.rehearseWave({ engine: 'replay', stageIds: ['a'] }, h));
    await r.call('create_project', { name: 'other', brief: 'x' });
    await advance(700);
    await advance(500);
    assert.equal(run.outcome.done, true);
    assert.equal(project.artifacts.length, 1);
    assert.deepEqual(r.store.projects.get('other').artifacts, []);
  });
});
