import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createCoreProject, createWorkRegistry, guard, progressHandler, runAll } from '../../src/project-work.js';

// A transport whose answers the test scripts: `ready` is a list of ready_stages answers (the last
// repeats); `runs` maps a batch, written "a,b", to a function giving its answer or throwing.
function fakeTransport({ ready = [[]], runs = {} } = {}) {
  const calls = [];
  let turn = 0;
  return {
    calls,
    call: async (command, args) => {
      calls.push([command, args]);
      if (command === 'ready_stages') {
        const answer = ready[Math.min(turn, ready.length - 1)];
        turn += 1;
        if (answer instanceof Error) throw answer.message;
        return answer;
      }
      return null;
    },
    run: async (command, args, track) => {
      calls.push([command, args]);
      const ids = command === 'run_wave' ? args.stageIds : [args.stageId];
      const script = runs[ids.join(',')];
      return script ? script(track) : 'replay';
    },
  };
}
const sent = (transport) => transport.calls.map(([c, a]) => (c.startsWith('run_') ? `${c} ${a.stageIds ?? a.stageId}` : c === 'notify_run' ? `${c} ${a.outcome}` : c));
const settle = () => new Promise((resolve) => setImmediate(resolve));

function setup(scripts) {
  const transport = fakeTransport(scripts);
  const registry = createWorkRegistry();
  const core = createCoreProject('A');
  let refreshes = 0;
  registry.setRefresh('A', async () => {
    refreshes += 1;
  });
  const stops = new Set();
  const listenStop = (fn) => {
    stops.add(fn);
    return () => stops.delete(fn);
  };
  const pressStop = () => [...stops].forEach((fn) => fn());
  return { transport, registry, core, listenStop, pressStop, refreshes: () => refreshes };
}

describe('the run-all loop', () => {
  test('four ready steps unlocking nothing: a wave of three, a single step, then finished', async () => {
    const s = setup({ ready: [['a', 'b', 'c', 'd'], ['d'], []] });
    const outcome = await runAll({ ...s, name: 'A' });
    assert.equal(outcome, 'finished');
    assert.deepEqual(sent(s.transport), ['ready_stages', 'run_wave a,b,c', 'ready_stages', 'run_stage d', 'ready_stages', 'notify_run finished']);
    assert.deepEqual(s.transport.calls[1][1], { engine: 'live', stageIds: ['a', 'b', 'c'] });
    assert.deepEqual(s.transport.calls[3][1], { engine: 'live', stageId: 'd' });
    assert.equal(s.refreshes(), 3, 'after each batch and at the end');
    assert.deepEqual(s.registry.state('A'), { busy: '', error: null, autoRun: false });
  });

  test('a step offered again in the same run is not rerun; the run ends finished', async () => {
    const s = setup({ ready: [['a'], ['a', 'b'], ['a', 'b']] });
    assert.equal(await runAll({ ...s, name: 'A' }), 'finished');
    assert.deepEqual(sent(s.transport), ['ready_stages', 'run_stage a', 'ready_stages', 'run_stage b', 'ready_stages', 'notify_run finished']);
  });

  test('a failed batch ends the run failed and shows its failure; a failed first ready_stages too', async () => {
    const s = setup({ ready: [['a', 'b']], runs: { 'a,b': () => Promise.reject('b: the plan is not approved') } });
    assert.equal(await runAll({ ...s, name: 'A' }), 'failed');
    assert.equal(s.registry.state('A').error, 'b: the plan is not approved');
    assert.deepEqual(sent(s.transport).at(-1), 'notify_run failed');

    const t = setup({ ready: [new Error('no project is open')] });
    assert.equal(await runAll({ ...t, name: 'A' }), 'failed');
    assert.deepEqual(sent(t.transport), ['ready_stages', 'notify_run failed']);
    assert.equal(t.registry.state('A').error, 'no project is open');
  });

  test('Stop mid-batch: no further batch, stopped even when the batch then fails', async () => {
    for (const ending of ['answers', 'fails']) {
      let finish;
      const s = setup({
        ready: [['a'], ['b']],
        runs: { a: () => new Promise((resolve, reject) => (finish = () => (ending === 'fails' ? reject('stopped: by you') : resolve('replay')))) },
      });
      const run = runAll({ ...s, name: 'A' });
      await settle();
      assert.equal(s.registry.looping('A'), true);
      assert.equal(s.registry.state('A').autoRun, true);
      s.pressStop();
      finish();
      assert.equal(await run, 'stopped', ending);
      assert.deepEqual(sent(s.transport), ['ready_stages', 'run_stage a', 'notify_run stopped'], ending);
      assert.equal(s.registry.looping('A'), false);
    }
  });

  test('a switch to another project stops the loop before its next call; a refused switch lets it go on', async () => {
    for (const refused of [false, true]) {
      let finish;
      const s = setup({ ready: [['a'], ['b'], []], runs: { a: () => new Promise((resolve) => (finish = resolve)) } });
      const run = runAll({ ...s, name: 'A' });
      await settle();
      let answer;
      const opening = s.core.open('B', () => new Promise((resolve, reject) => (answer = () => (refused ? reject('Finish or stop the current work first') : resolve(null)))));
      opening.catch(() => {});
      finish('replay');
      await settle();
      const before = s.transport.calls.length;
      assert.deepEqual(sent(s.transport).slice(0, 2), ['ready_stages', 'run_stage a']);
      assert.equal(before, 2, 'nothing is sent while the switch is pending');
      answer();
      const outcome = await run;
      if (refused) {
        assert.equal(outcome, 'finished');
        assert.equal(s.core.name, 'A');
        assert.deepEqual(sent(s.transport), ['ready_stages', 'run_stage a', 'ready_stages', 'run_stage b', 'ready_stages', 'notify_run finished']);
      } else {
        assert.equal(outcome, 'stopped');
        assert.deepEqual(sent(s.transport), ['ready_stages', 'run_stage a', 'notify_run stopped']);
      }
    }
  });

  test('a second loop of the same project is refused while one runs', async () => {
    let finish;
    const s = setup({ ready: [['a'], []], runs: { a: () => new Promise((resolve) => (finish = resolve)) } });
    const first = runAll({ ...s, name: 'A' });
    await settle();
    assert.equal(await runAll({ ...s, name: 'A' }), 'refused');
    finish('replay');
    assert.equal(await first, 'finished');
  });
});

describe('progress and the guard', () => {
  test('the progress handler words the busy text and asks for the waiting alert once per retry line', async () => {
    const registry = createWorkRegistry();
    const calls = [];
    const track = progressHandler(registry, 'A', async (c, a) => calls.push([c, a]));
    track({ event: 'started', engine: 'live', what: 'stage a and stage b' });
    assert.equal(registry.state('A').busy, 'stage a and stage b on live');
    track({ event: 'progress', line: 'The service is busy. Retrying in 2 seconds.' });
    track({ event: 'progress', line: 'Reading src-1' });
    track({ event: 'progress', line: 'The service is busy. Retrying in 1 second.' });
    assert.equal(registry.state('A').busy, 'The service is busy. Retrying in 1 second.');
    assert.deepEqual(calls, [
      ['notify_run', { outcome: 'waiting' }],
      ['notify_run', { outcome: 'waiting' }],
    ]);
    track({ event: 'finished', ok: true, note: '' });
    assert.equal(registry.state('A').busy, '');
    assert.equal(registry.state('B').busy, '', 'projects are kept apart');
  });

  test('the guard shows a failure, clears the busy text and refreshes in every case', async () => {
    const registry = createWorkRegistry();
    let refreshed = 0;
    registry.setRefresh('A', async () => {
      refreshed += 1;
    });
    registry.update('A', { error: 'old', busy: 'stage a on live' });
    await guard(registry, 'A', async () => {
      throw 'there is no plan';
    });
    assert.deepEqual(registry.state('A'), { busy: '', error: 'there is no plan', autoRun: false });
    await guard(registry, 'A', async () => {});
    assert.equal(registry.state('A').error, null);
    assert.equal(refreshed, 2);
  });
});
