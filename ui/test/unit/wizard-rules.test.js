import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createCoreProject } from '../../src/project-work.js';
import {
  DEFAULT_WRITING,
  automaticChecking,
  createAndConfigure,
  nameFollowsRule,
  nameFromBrief,
  typedName,
  writingSide,
} from '../../src/wizard-rules.js';

describe('the name from the brief', () => {
  test('table of briefs and outcomes', () => {
    const long = 'abcdefghijklmno';
    const cases = [
      ['What should we do about this?', 'case_study', 'case-study'],
      ['Plan the self-service portal launch', 'writing', 'plan-self-service-portal-launch'],
      ['Please help me write about the Q3 churn numbers for our board', 'writing', 'churn-numbers-board'],
      [`${long} ${long} ${long} ${long} ${long}`, 'writing', `${long}-${long}-${long}`],
      ['Café: über Zahlen!', 'writing', 'caf-ber-zahlen'],
      ['', 'writing', 'writing'],
      ['', '', 'project'],
    ];
    for (const [brief, outcome, name] of cases) assert.equal(nameFromBrief(brief, outcome), name, brief);
    assert.equal(nameFromBrief(`${long} ${long} ${long} ${long}`, 'writing').length, 47, 'character 48 is a "-"');
  });

  test('the name rule and typing', () => {
    assert.equal(typedName('a b'), 'a-b');
    assert.equal(typedName('a \t  b'), 'a-b');
    assert.equal(nameFollowsRule('a-b_C9'), true);
    assert.equal(nameFollowsRule('x'.repeat(64)), true);
    assert.equal(nameFollowsRule('x'.repeat(65)), false);
    assert.equal(nameFollowsRule('a.b'), false);
    assert.equal(nameFollowsRule(''), false);
  });
});

describe('default sides', () => {
  test('writing follows the ready routes; checking prefers another route', () => {
    const first = (r) => ({ R10: 'deepseek-v4-pro', R8: 'grok-4.7' })[r];
    const cases = [
      [['R12'], DEFAULT_WRITING, ['R12', 'mistralai/mistral-small-2603', 'high']],
      [['R3', 'R12'], DEFAULT_WRITING, ['R3', 'claude-sonnet-5-5', 'high']],
      [['R3'], ['R3', 'claude-sonnet-5-5', 'medium'], ['R3', 'claude-sonnet-5-5', 'high']],
      [['R5', 'R8'], ['R5', 'gpt-6-luna', 'medium'], ['R8', 'grok-4.7', 'high']],
      [['R10'], ['R10', 'deepseek-v4-pro', 'medium'], ['R10', 'deepseek-v4-pro', 'high']],
      [[], DEFAULT_WRITING, ['R12', 'mistralai/mistral-small-2603', 'high']],
    ];
    for (const [ready, writing, checking] of cases) {
      const w = writingSide(ready, DEFAULT_WRITING, first);
      assert.deepEqual(w, writing, ready.join());
      assert.deepEqual(automaticChecking(ready, w, first), checking, ready.join());
    }
    const kept = ['R12', 'openai/gpt-6.1-terra', 'high'];
    assert.equal(writingSide(['R3', 'R12'], kept), kept, 'a ready route keeps the side as it is');
  });
});

/** A fake core: answers by command (a function, a value, or { reject }), logging every call. */
function fakeCall(answers = {}) {
  const log = [];
  const call = async (command, args) => {
    log.push([command, args]);
    const a = answers[command];
    const value = typeof a === 'function' ? await a(args) : a;
    if (value && value.reject) throw value.reject;
    return value ?? null;
  };
  return { call, log, addFile: async (file) => call('add_source_bytes', { name: file.name }) };
}

const setup = (extra = {}) => ({
  mode: 'new',
  name: 'claims',
  brief: 'Make the case',
  rules: '',
  kept: [],
  staged: [],
  outcome: 'case_study',
  web: false,
  polish: false,
  prototype: false,
  runningCode: false,
  skills: [],
  ...extra,
});
const sides = async () => [DEFAULT_WRITING, ['R12', 'mistralai/mistral-small-2603', 'high']];
const commands = (log) => log.map(([c]) => c);

describe('the creation sequence', () => {
  test('"Something else": the project only, no plan, extras or skills; blank rules are not sent', async () => {
    const f = fakeCall();
    const result = await createAndConfigure({ ...f, setup: setup({ outcome: 'custom', rules: '  \n ', web: true, skills: ['s'] }), sides });
    assert.deepEqual(commands(f.log), ['create_project']);
    assert.deepEqual(result, { created: true, added: [], skipped: [], problems: [] });
  });

  test('sources in order; a refused one is skipped with its label and the rest go on', async () => {
    const f = fakeCall({
      add_source_url: ({ url }) =>
        url === 'printer.local'
          ? { added: [], skipped: [{ name: url, reason: '"printer.local" is not a public web site name, or is an address on a private network' }] }
          : { added: [{ id: 'src-2', name: 'page.md' }], skipped: [] },
      add_source_path: { reject: 'type or paste the path of a file or a folder' },
      add_source_results: { added: [{ id: 'src-1', name: 'a-b.md' }], skipped: [] },
    });
    const staged = [
      { kind: 'results', from: 'older', stages: ['b', 'a'] },
      { kind: 'url', value: 'printer.local' },
      { kind: 'path', value: '/x' },
      { kind: 'url', value: 'example.com' },
      { kind: 'file', file: { name: 'notes.md' } },
    ];
    const result = await createAndConfigure({ ...f, setup: setup({ staged }), sides });
    assert.deepEqual(commands(f.log).slice(0, 6), ['create_project', 'add_source_results', 'add_source_url', 'add_source_path', 'add_source_url', 'add_source_bytes']);
    assert.deepEqual(f.log[1][1], { from: 'older', stages: ['b', 'a'] });
    assert.deepEqual(result.skipped.map((s) => s.name), ['printer.local', '/x']);
    assert.equal(result.skipped[1].reason, 'type or paste the path of a file or a folder');
    assert.deepEqual(result.added.map((s) => s.id), ['src-1', 'src-2']);
  });

  test('what is being read is told as it is read: each source in turn, then each file of a folder', async () => {
    const f = fakeCall({ add_source_url: { added: [], skipped: [] } });
    const heard = [];
    // A folder path goes with a channel: the program tells each of its files before reading it.
    const callWithProgress = async (command, args, onLine) => {
      heard.push(['call', command]);
      for (const line of ['Reading a.md (1 of 2)…', 'Reading b.md (2 of 2)…']) onLine(line);
      return f.call(command, args);
    };
    const staged = [
      { kind: 'url', value: 'example.com' },
      { kind: 'path', value: '~/notes' },
    ];
    await createAndConfigure({ ...f, callWithProgress, onReading: (line) => heard.push(line), setup: setup({ staged }), sides });
    assert.deepEqual(heard, [
      'Reading example.com (1 of 2)…',
      'Reading ~/notes (2 of 2)…',
      ['call', 'add_source_path'],
      'Reading a.md (1 of 2)…',
      'Reading b.md (2 of 2)…',
      null,
    ]);
    // Without a channel the path is read as before, and one source is told without a count.
    const lines = [];
    const plain = fakeCall();
    await createAndConfigure({ ...plain, onReading: (line) => lines.push(line), setup: setup({ staged: staged.slice(1) }), sides });
    assert.deepEqual(lines, ['Reading ~/notes…', null]);
    assert.equal(commands(plain.log)[1], 'add_source_path');
  });

  test('a refused plan stops the extras but not the skills, and is one sentence', async () => {
    const f = fakeCall({ use_workflow: { reject: 'R9 is not ready' }, select_tool: ({ name }) => (name === 'bad' ? { reject: 'no such skill' } : null) });
    const result = await createAndConfigure({
      ...f,
      setup: setup({ outcome: 'proposal', web: true, polish: true, prototype: true, runningCode: true, skills: ['cite', 'bad'] }),
      sides,
    });
    assert.deepEqual(commands(f.log), ['create_project', 'use_workflow', 'select_tool', 'select_tool']);
    assert.deepEqual(result.problems, ['The project was created, but the plan was not set: R9 is not ready. Choose a plan in Your crew.']);
    assert.deepEqual(result.skipped, [{ name: 'bad', reason: 'no such skill' }]);
  });

  test('extras in order, each only where the outcome offers it; a refused one stops the later ones', async () => {
    const all = { web: true, polish: true, prototype: true, runningCode: true };
    const f = fakeCall();
    await createAndConfigure({ ...f, setup: setup({ outcome: 'proposal', ...all }), sides });
    assert.deepEqual(commands(f.log).slice(1), ['use_workflow', 'set_web_research', 'set_humaniser', 'set_prototype']);
    const writing = fakeCall();
    await createAndConfigure({ ...writing, setup: setup({ outcome: 'writing', ...all }), sides });
    assert.deepEqual(commands(writing.log).slice(1), ['use_workflow', 'set_web_research', 'set_humaniser']);
    const refused = fakeCall({ set_web_research: { reject: 'no key' } });
    const result = await createAndConfigure({ ...refused, setup: setup({ outcome: 'proposal', ...all }), sides });
    assert.deepEqual(commands(refused.log).slice(1), ['use_workflow', 'set_web_research']);
    assert.deepEqual(result.problems, ['The project was created, but web research was left out: no key.']);
  });

  test('refused rules after creation: the sequence goes on and the report says so before the plan line', async () => {
    const f = fakeCall({ set_exercise_rules: { reject: 'the rules contain what looks like a secret (line 2). They go to models, so remove it first' }, use_workflow: { reject: 'no plan' } });
    const result = await createAndConfigure({ ...f, setup: setup({ rules: 'Keep it short', staged: [{ kind: 'url', value: 'a.com' }], skills: ['s'] }), sides });
    assert.deepEqual(commands(f.log), ['create_project', 'set_exercise_rules', 'add_source_url', 'use_workflow', 'select_tool']);
    assert.equal(f.log[1][1].text, 'Keep it short');
    assert.deepEqual(result.problems, [
      'The project was created, but the rules were not saved: the rules contain what looks like a secret (line 2). They go to models, so remove it first. Give them again in Sources.',
      'The project was created, but the plan was not set: no plan. Choose a plan in Your crew.',
    ]);
  });

  test('a refused creation sends nothing more and puts the previous open name back; start over sends the kept ids', async () => {
    const core = createCoreProject('alpha');
    const f = fakeCall({ create_project: { reject: 'cannot create /p/claims: exists' } });
    const result = await createAndConfigure({ ...f, core, setup: setup({ rules: 'r', staged: [{ kind: 'url', value: 'a.com' }] }), sides });
    assert.deepEqual(result, { created: false, error: 'cannot create /p/claims: exists' });
    assert.deepEqual(commands(f.log), ['create_project']);
    assert.equal(core.name, 'alpha');

    const again = fakeCall();
    await createAndConfigure({ ...again, core, setup: setup({ mode: 'restart', from: 'alpha', kept: [{ id: 'src-2' }] }), sides });
    assert.deepEqual(again.log[0], ['create_project_from', { from: 'alpha', name: 'claims', brief: 'Make the case', sourceIds: ['src-2'] }]);
    assert.equal(core.name, 'claims');
  });

  test('the plan waits for the sides', async () => {
    const f = fakeCall();
    let settle;
    const slow = () => new Promise((resolve) => {
      settle = resolve;
    });
    const done = createAndConfigure({ ...f, setup: setup(), sides: slow });
    // Once the sides are asked for, nothing more is sent until they answer.
    while (!settle) await new Promise((r) => setImmediate(r));
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(commands(f.log), ['create_project']);
    settle([['R10', 'deepseek-v4-pro', 'medium'], ['R10', 'deepseek-v4-pro', 'high']]);
    await done;
    assert.deepEqual(f.log[1][1].author, ['R10', 'deepseek-v4-pro', 'medium']);
  });
});
