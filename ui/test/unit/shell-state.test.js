import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { POLL_ERROR, shellReducer, shellStart } from '../../src/shell-state.js';

const start = (given = {}) => shellStart({ splash: true, stress: false, sidebarWidth: 240, sidebarHidden: false, ...given });

describe('the shell state', () => {
  test('where it starts: the splash unless the stress view was asked for, home, the stored sidebar', () => {
    const cases = [
      [{}, { splash: true, stress: false }],
      [{ splash: false }, { splash: false, stress: false }],
      [{ stress: true }, { splash: false, stress: true }],
      [{ sidebarWidth: 320, sidebarHidden: true }, { sidebarWidth: 320, sidebarHidden: true }],
    ];
    for (const [given, want] of cases) {
      const state = start(given);
      for (const [field, value] of Object.entries(want)) assert.equal(state[field], value, `${JSON.stringify(given)}: ${field}`);
      assert.deepEqual(state.route, { kind: 'home' });
      assert.deepEqual(
        [state.lost, state.projects, state.openError, state.running, state.attention, state.pollError, state.paletteOpen],
        [null, null, null, false, null, null, false],
      );
    }
  });

  test('named actions: what each changes, from a state that has some of everything', () => {
    const route = { kind: 'settings', back: { kind: 'home' } };
    const base = {
      ...start(),
      route,
      projects: [{ name: 'alpha' }],
      listError: 'The list could not be read.',
      note: 'alpha is archived.',
      openError: 'beta could not be opened.',
      attention: { count: 2 },
      pollError: POLL_ERROR,
      paletteOpen: true,
    };
    const rows = [{ name: 'alpha' }, { name: 'beta' }];
    const cases = [
      [{ type: 'lost', sentence: 'Open Fernhive again.' }, { lost: 'Open Fernhive again.' }],
      [{ type: 'appInfo', info: { version: '1' } }, { appInfo: { version: '1' } }],
      [{ type: 'appInfo', info: { stress_mode: true } }, { appInfo: { stress_mode: true }, stress: true }],
      [{ type: 'splashDone' }, { splash: false }],
      [{ type: 'openStress' }, { splash: false, stress: true }],
      [{ type: 'leaveStress' }, { splash: false }],
      [{ type: 'polled', answer: { count: 0 } }, { attention: { count: 0 }, pollError: null }],
      [{ type: 'polled', answer: { count: 1, open_inbox: true } }, { attention: { count: 1, open_inbox: true }, pollError: null, route: { kind: 'decisions' } }],
      [{ type: 'pollFailed' }, {}],
      [{ type: 'listed', rows }, { projects: rows, listError: null }],
      [{ type: 'listRefused', error: 'No list.' }, { listError: 'No list.' }],
      [{ type: 'archived', sentence: 'beta is back in your projects.' }, { note: 'beta is back in your projects.' }],
      [{ type: 'archiveRefused', error: 'No archive.' }, { note: null, listError: 'No archive.' }],
      [{ type: 'clearNote' }, { note: null }],
      [{ type: 'go', route: { kind: 'memory', back: route } }, { route: { kind: 'memory', back: route } }],
      [{ type: 'opened', name: 'beta' }, { openError: null, route: { kind: 'project', name: 'beta' } }],
      [{ type: 'openRefused', error: 'No such project.' }, { openError: 'No such project.' }],
      [{ type: 'clearOpenError' }, { openError: null }],
      [{ type: 'running', on: true }, { running: true }],
      [{ type: 'presentation', on: true }, { presentation: true }],
      [{ type: 'togglePalette' }, { paletteOpen: false }],
      [{ type: 'closePalette' }, { paletteOpen: false }],
      [{ type: 'sidebarWidth', width: 300 }, { sidebarWidth: 300 }],
      [{ type: 'sidebarHidden', hidden: true }, { sidebarHidden: true }],
    ];
    for (const [action, changed] of cases) {
      const label = JSON.stringify(action);
      const after = shellReducer(base, action);
      assert.deepEqual(after, { ...base, ...changed }, label);
      if (Object.keys(changed).length === 0) assert.equal(after, base, `${label} keeps the state`);
    }
    assert.equal(shellReducer(base, { type: 'polled', answer: {} }).route, route, 'an answer without open_inbox keeps the route');
  });

  test('an action that changes nothing gives back the same state; the palette toggles; an unknown action is refused', () => {
    const state = start({ splash: false });
    for (const action of [{ type: 'splashDone' }, { type: 'closePalette' }, { type: 'running', on: false }, { type: 'clearOpenError' }]) {
      assert.equal(shellReducer(state, action), state, JSON.stringify(action));
    }
    const open = shellReducer(state, { type: 'togglePalette' });
    assert.equal(open.paletteOpen, true);
    assert.equal(shellReducer(open, { type: 'togglePalette' }).paletteOpen, false);
    assert.notEqual(shellReducer(state, { type: 'go', route: { kind: 'home' } }), state, 'a new route is a change, as with a setter');
    assert.throws(() => shellReducer(state, { type: 'nothing' }), /the shell has no action nothing/);
    assert.throws(() => shellReducer(state, { type: 'hasOwnProperty' }), /no action hasOwnProperty/);
  });
});
