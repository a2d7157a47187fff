import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  answererOptions,
  changeText,
  changesPlan,
  isWaiting,
  offersRerun,
  rerunLabel,
  staleLine,
  statusChip,
} from '../../src/coordinator-wording.js';

const stages = [
  { id: 'draft', title: 'Draft the note' },
  { id: 'deck', title: 'Make the deck' },
];
const note = { op: 'add_note' };
const edit = { op: 'edit_step' };
const proposal = (extra) => ({ id: 'p1', changes: [], summary: [], problems: [], stale: [], rerun: [], status: 'pending', ...extra });

describe('coordinator proposals', () => {
  test('status chips, waiting and plan changes', () => {
    const cases = [
      ['pending', ['Waiting for you', 'info'], true],
      ['blocked', ['Cannot be applied', 'bad'], true],
      ['applied', ['Applied', 'ok'], false],
      ['dismissed', ['Not applied', 'quiet'], false],
      ['superseded', ['Replaced by a newer one', 'quiet'], false],
    ];
    for (const [status, chip, waiting] of cases) {
      assert.deepEqual(statusChip(status), chip, status);
      assert.equal(isWaiting({ status }), waiting, status);
    }
    assert.equal(changesPlan(proposal({ changes: [note, note] })), false);
    assert.equal(changesPlan(proposal({ changes: [note, edit] })), true);
    assert.equal(changesPlan(proposal({ changes: [] })), false);
  });

  test('run again is offered only on an approved plan, once applied or as a plain suggestion', () => {
    const cases = [
      { name: 'waiting suggestion, approved', p: { rerun: ['draft', 'deck'] }, approved: true, want: true },
      { name: 'waiting suggestion, not approved', p: { rerun: ['draft', 'deck'] }, approved: false, want: false },
      { name: 'waiting change', p: { rerun: ['draft'], changes: [edit] }, approved: true, want: false },
      { name: 'applied change', p: { rerun: ['draft'], changes: [edit], status: 'applied' }, approved: true, want: true },
      { name: 'superseded suggestion', p: { rerun: ['draft'], status: 'superseded' }, approved: true, want: false },
      { name: 'nothing to run', p: { status: 'applied' }, approved: true, want: false },
    ];
    for (const c of cases) assert.equal(offersRerun(proposal(c.p), c.approved), c.want, c.name);
  });

  test('step names fall back to the id of a step no longer in the plan', () => {
    assert.equal(rerunLabel(stages, ['deck']), 'Run “Make the deck” again');
    assert.equal(rerunLabel(stages, ['gone']), 'Run “gone” again');
    assert.equal(rerunLabel(stages, ['draft', 'deck']), 'Run 2 steps again');
    assert.equal(staleLine(stages, ['draft', 'gone']), 'These steps have results this would leave out of date: Draft the note, gone.');
    assert.equal(staleLine(stages, []), '');
  });

  test('the dialog text lists the summary, then the stale ids', () => {
    assert.equal(
      changeText(proposal({ summary: ['Change the step "Draft"', 'Add a note'], stale: ['draft', 'deck'] })),
      'Change the step "Draft"\nAdd a note\nOut of date after this: draft, deck',
    );
    assert.equal(changeText(proposal({ summary: ['Add a note'] })), 'Add a note');
  });

  test('who answers: role, route and model', () => {
    const team = [{ role: 'writer', route: 'R12', model: 'anthropic/claude-haiku-5.5' }];
    assert.deepEqual(answererOptions(team, (r) => `<${r}>`, (r) => `[${r}]`), [{ value: 'writer', label: '<writer>, [R12] anthropic/claude-haiku-5.5' }]);
  });
});
