import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_WRITING } from '../../src/wizard-rules.js';
import { wizardReducer, wizardStart } from '../../src/wizard-state.js';

const fresh = () => wizardStart({ mode: 'new' });
const run = (state, ...actions) => actions.reduce(wizardReducer, state);

describe('the wizard state', () => {
  test('where each mode starts', () => {
    const next = { kind: 'research_brief', brief: 'Go on', from: 'alpha', stages: ['s1', 's2'] };
    const seed = { from: 'beta', name: 'beta-again', brief: 'Again', sources: [{ id: 'a' }] };
    const cases = [
      ['new', {}, { outcome: 'writing', step: 0, name: '', nameTyped: false, brief: '', kept: [], staged: [] }],
      [
        'continue',
        { next, nextName: 'alpha-next' },
        {
          outcome: 'research_brief',
          step: 1,
          name: 'alpha-next',
          nameTyped: true,
          brief: 'Go on',
          kept: [],
          staged: [{ kind: 'results', from: 'alpha', stages: ['s1', 's2'] }],
        },
      ],
      ['continue', { next: { kind: 'writing', from: 'alpha' }, nextName: 'x' }, { brief: '', staged: [{ kind: 'results', from: 'alpha', stages: [] }] }],
      ['restart', { seed }, { outcome: 'writing', step: 0, name: 'beta-again', nameTyped: true, brief: 'Again', kept: [{ id: 'a' }], staged: [] }],
      ['restart', { seed: { from: 'beta', name: 'b' } }, { brief: '', kept: [] }],
    ];
    for (const [mode, given, want] of cases) {
      const state = wizardStart({ mode, ...given });
      for (const [field, value] of Object.entries(want)) assert.deepEqual(state[field], value, `${mode}: ${field}`);
      assert.deepEqual(
        [state.writing, state.chosenChecking, state.casesIn, state.creating, state.error, state.report],
        [DEFAULT_WRITING, null, false, false, '', null],
        mode,
      );
    }
  });

  test('named actions: what each changes, from a state that has some of everything', () => {
    const path = { kind: 'path', value: '/notes.md' };
    const url = { kind: 'url', value: 'https://example.org/a' };
    const file = { kind: 'file', file: { name: 'a.pdf' } };
    const results = { kind: 'results', from: 'alpha', stages: ['s1'] };
    const base = {
      ...fresh(),
      name: 'old-name',
      error: 'an old error',
      staged: [path, url, file],
      kept: [{ id: 'k1' }, { id: 'k2' }],
      chosenSkills: ['a'],
      firstModels: { R10: 'deepseek-v4-pro' },
    };
    const skills = [
      { skill: 'a', on: true },
      { skill: 'b', on: false },
      { skill: 'c', on: true },
    ];
    const cases = [
      [{ type: 'pickOutcome', outcome: 'proposal' }, { outcome: 'proposal', step: 1 }],
      [{ type: 'typeName', text: 'board  paper\tQ3' }, { name: 'board-paper-Q3', nameTyped: true }],
      [{ type: 'casesRead', list: [{ id: 'writing' }] }, { useCases: [{ id: 'writing' }], casesIn: true }],
      [{ type: 'casesRefused', error: 'The catalog could not be read.' }, { error: 'The catalog could not be read.', casesIn: true }],
      [{ type: 'skillsFound', list: skills }, { recommended: skills, chosenSkills: ['a', 'c'] }],
      [{ type: 'skillsFound', list: [] }, { recommended: [], chosenSkills: [] }],
      [{ type: 'chooseSkill', skill: 'b', on: true }, { chosenSkills: ['a', 'b'] }],
      [{ type: 'chooseSkill', skill: 'a', on: false }, { chosenSkills: [] }],
      [{ type: 'stage', entry: { ...path } }, {}],
      [{ type: 'stage', entry: { ...url } }, {}],
      [{ type: 'stage', entry: { kind: 'path', value: '/other.md' } }, { staged: [path, url, file, { kind: 'path', value: '/other.md' }] }],
      [{ type: 'stage', entry: file }, { staged: [path, url, file, file] }],
      [{ type: 'stage', entry: results }, { staged: [path, url, file, results] }],
      [{ type: 'unstage', index: 1 }, { staged: [path, file] }],
      [{ type: 'removeKept', id: 'k1' }, { kept: [{ id: 'k2' }] }],
      [{ type: 'firstModel', route: 'R8', model: 'grok-4.7' }, { firstModels: { R10: 'deepseek-v4-pro', R8: 'grok-4.7' } }],
      [{ type: 'createStarted' }, { creating: true, error: '' }],
      [{ type: 'createEnded', created: false, error: 'The name is taken.' }, { error: 'The name is taken.' }],
      [{ type: 'createEnded', created: true, error: undefined }, {}],
      [{ type: 'set', field: 'brief', value: 'Make the case' }, { brief: 'Make the case' }],
      [{ type: 'set', field: 'writing', value: (w) => [w[0], w[1], 'high'] }, { writing: [DEFAULT_WRITING[0], DEFAULT_WRITING[1], 'high'] }],
    ];
    for (const [action, changed] of cases) {
      const label = JSON.stringify(action);
      const after = wizardReducer(base, action);
      assert.deepEqual(after, { ...base, ...changed }, label);
      if (Object.keys(changed).length === 0) assert.equal(after, base, `${label} keeps the state`);
    }
  });

  test('an action that changes nothing gives back the same state; an unknown action or field is refused', () => {
    const state = run(fresh(), { type: 'typeName', text: 'board paper' }, { type: 'createStarted' });
    const same = [
      { type: 'typeName', text: 'board paper' },
      { type: 'createStarted' },
      { type: 'set', field: 'step', value: 0 },
      { type: 'set', field: 'writing', value: (w) => w },
      { type: 'stage', entry: { kind: 'url', value: 'x' } },
    ];
    const staged = wizardReducer(state, same.at(-1));
    for (const action of same.slice(0, -1)) assert.equal(wizardReducer(state, action), state, JSON.stringify(action));
    assert.equal(wizardReducer(staged, same.at(-1)), staged, 'an address staged twice');
    assert.notEqual(wizardReducer(state, { type: 'set', field: 'kept', value: [] }), state, 'a new empty list is a change, as with a setter');
    assert.throws(() => wizardReducer(state, { type: 'nothing' }), /no action nothing/);
    assert.throws(() => wizardReducer(state, { type: 'set', field: 'nme', value: 'x' }), /no field nme/);
    assert.throws(() => wizardReducer(state, { type: 'toString' }), /no action toString/);
  });
});
