// The preview's in-page responder and the real core answer the same commands with the same keys:
// one project is seeded in both the same way (the own service, a use case's plan, the approval and
// one step run and reviewed), then each command of the table is asked of both and the key sets compared.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createResponder } from '../../src/preview/responder.js';
import { FAKE_MODEL } from './fake-ai.js';
import { appSuite, call } from './kit.js';

let responder;

/** Runs a command that reports progress through the page's bridge, with a channel as the page makes one. */
const runInPage = (command, args) =>
  suite.page.evaluate(
    async ([command, args]) => {
      const bridge = window.__FERNHIVE_BRIDGE__;
      const channel = new bridge.Channel();
      channel.onmessage = () => {};
      return bridge.invoke(command, { ...args, onEvent: channel });
    },
    [command, args],
  );

const NAME = 'shapes';
const BRIEF = 'Should we offer a yearly plan at a discount?';

const suite = appSuite({ prepare: seedBoth });

/** Seeds the project in the program and in the responder alike. */
async function seedBoth({ app, page }) {
  responder = createResponder({ now: () => 1767625200, wait: async () => {} });
  await responder.call('save_own_ai', { address: app.ai.url, model: FAKE_MODEL, key: '' });

  for (const [command, args] of [
    ['create_project', { name: NAME, brief: BRIEF }],
    ['use_workflow', { name: 'quick_brainstorm', author: ['R13', FAKE_MODEL, 'medium'], reviewer: ['R13', FAKE_MODEL, 'high'] }],
    ['approve', { by: 'Local user' }],
  ]) {
    await call(page, command, args);
    await responder.call(command, args);
  }
  const [first] = await call(page, 'ready_stages', {});
  await runInPage('run_stage', { engine: 'live', stageId: first });
  await responder.rehearseStep('run_stage', { engine: 'live', stageId: first }, () => {});
  // A second opinion on the first result, with findings still to decide.
  const review = { engine: 'live', artifact: first, reviewer: 'reviewer' };
  await runInPage('review', review);
  await responder.rehearseStep('review', review, () => {});
}

/**
 * The key paths of an answer down to `depth` levels: an object's keys ("a", "a.b"), an array's
 * elements under "[]" (the union over its elements). Values of other kinds add nothing.
 */
export function keyPaths(value, depth, prefix = '', into = new Set()) {
  if (depth === 0 || value === null || typeof value !== 'object') return into;
  if (Array.isArray(value)) {
    for (const item of value) keyPaths(item, depth, `${prefix}[]`, into);
    return into;
  }
  for (const [key, inner] of Object.entries(value)) {
    const path = prefix === '' ? key : `${prefix}.${key}`;
    into.add(path);
    keyPaths(inner, depth - 1, path, into);
  }
  return into;
}

// [command, arguments, depth, key paths (and everything under them) the two may differ in].
const TABLE = [
  // Timings are keyed by task; the preview times only the tasks that made a result.
  ['get_state', { engine: 'live' }, 5, ['timings']],
  ['list_projects', {}, 1, []],
  ['projects_overview', {}, 3, []],
  ['api_routes', {}, 3, []],
  ['ready_stages', {}, 1, []],
  ['decision_inbox', {}, 3, []],
  ['attention_status', {}, 2, []],
  ['spend_status', {}, 2, []],
  ['usage_everywhere', {}, 4, []],
  ['memory_list', {}, 2, []],
  ['templates', {}, 2, []],
  ['tools', {}, 2, []],
  ['app_info', {}, 2, []],
  ['running_code_allowed', {}, 1, []],
  ['final_files', {}, 2, []],
];

test('the responder answers with the core\'s keys', async () => {
  const { page } = suite;
  const differences = [];
  for (const [command, args, depth, allowed] of TABLE) {
    let real;
    let preview;
    try {
      real = await call(page, command, args);
    } catch (error) {
      differences.push(`${command}: the core refused: ${error.message}`);
      continue;
    }
    try {
      preview = await responder.call(command, args);
    } catch (error) {
      differences.push(`${command}: the responder refused: ${error?.value ?? error}`);
      continue;
    }
    const core = keyPaths(real, depth);
    const mock = keyPaths(preview, depth);
    const skip = (k) => allowed.some((a) => k.startsWith(`${a}.`));
    const missing = [...core].filter((k) => !mock.has(k) && !skip(k));
    const extra = [...mock].filter((k) => !core.has(k) && !skip(k));
    if (missing.length > 0) differences.push(`${command}: the responder lacks ${missing.join(', ')}`);
    if (extra.length > 0) differences.push(`${command}: the responder adds ${extra.join(', ')}`);
  }
  assert.deepEqual(differences, []);
});
