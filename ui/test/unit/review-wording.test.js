import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { citationLabel, inputGroups, joinWithAnd, notesFor, quotesLine, reviewCounts, reviseLabel } from '../../src/review-wording.js';

describe('citation labels', () => {
  const sources = [
    { id: 's1', name: 'intake.pdf', pages: 1 },
    { id: 's2', name: 'survey.pdf', pages: 5 },
    { id: 's3', name: 'notes.md' },
  ];
  const cases = [
    ['the step itself', 'result', 'This result'],
    ['an earlier step', 'step:draft', 'The result of draft'],
    ['page 3 of a one-page source', 's1#p3', 'intake.pdf'],
    ['page 3 of a five-page source', 's2#p3', 'survey.pdf, page 3'],
    ['a source without a page part', 's2', 'survey.pdf'],
    ['a source without a page count', 's3#p2', 'notes.md'],
    ['a page part that is not p and a number', 's2#section', 'survey.pdf'],
    ['an unknown id stays raw', 's9#p2', 's9#p2'],
    ['"step:" alone still names a step', 'step:', 'The result of '],
  ];
  for (const [name, source, label] of cases) {
    test(name, () => assert.equal(citationLabel(source, sources), label));
  }
});

describe('drawer wording', () => {
  test('the found-quotes sentence', () => {
    const c = (found) => ({ source: 'result', quote: 'q', found });
    assert.equal(quotesLine([c(true), c(false), c(true)]), '2 of 3 quotes were found in the text they name.');
    assert.equal(quotesLine([c(true), c(true), c(true)]), 'All 3 quotes were found in the text they name.');
    assert.equal(quotesLine([c(false)]), '0 of 1 quotes were found in the text they name.');
  });

  test('notes of a step: its own and every-step notes, in order; not those of other steps', () => {
    const notes = [
      { id: 'n1', stage: 'a', text: 'A' },
      { id: 'n2', stage: '', text: 'all' },
      { id: 'n3', stage: 'b', text: 'B' },
    ];
    assert.deepEqual(notesFor(notes, 'a').map((n) => n.id), ['n1', 'n2']);
    assert.deepEqual(notesFor(notes, 'c').map((n) => n.id), ['n2']);
    assert.deepEqual(notesFor(undefined, 'a'), []);
  });

  test('record inputs are grouped in the fixed order of kinds; unknown kinds and empty groups are left out', () => {
    const inputs = [
      { kind: 'earlier', label: 'draft' },
      { kind: 'source', label: 's1 (a.pdf)' },
      { kind: 'mystery', label: 'x' },
      { kind: 'requirements', label: 'brief.md' },
      { kind: 'source', label: 's2 (b.pdf)' },
    ];
    assert.deepEqual(inputGroups(inputs), [
      ['Instructions for the task', ['brief.md']],
      ['Files', ['s1 (a.pdf)', 's2 (b.pdf)']],
      ['Results of earlier steps', ['draft']],
    ]);
    assert.deepEqual(inputGroups(null), []);
  });
});

describe('review wording', () => {
  test('lists join with commas and "and" before the last', () => {
    const cases = [
      [[], []],
      [['A'], ['A']],
      [['A', 'B'], ['A', ' and ', 'B']],
      [['A', 'B', 'C'], ['A', ', ', 'B', ' and ', 'C']],
    ];
    for (const [items, joined] of cases) assert.deepEqual(joinWithAnd(items), joined);
  });

  test('the revise button counts accepted findings in the singular or the plural', () => {
    assert.equal(reviseLabel('writer', 1), 'Have Writer address 1 accepted finding');
    assert.equal(reviseLabel('writer', 2), 'Have Writer address 2 accepted findings');
  });

  test('out of date only when every reviewer entry is invalidated; undecided counts escalated findings', () => {
    const f = (decision, escalated = false) => ({ decision, escalated });
    const cases = [
      ['no reviewers yet', {}, [], { outOfDate: false, accepted: 0, undecided: 0 }],
      ['one of two invalidated', { r: 'invalidated', s: 'valid' }, [f('accept')], { outOfDate: false, accepted: 1, undecided: 0 }],
      ['all invalidated', { r: 'invalidated' }, [f('accept'), f('reject')], { outOfDate: true, accepted: 1, undecided: 0 }],
      ['escalated and undecided', { r: 'valid' }, [f(null, true), f('accept')], { outOfDate: false, accepted: 1, undecided: 1 }],
    ];
    for (const [name, reviewers, findings, expected] of cases) {
      assert.deepEqual(reviewCounts({ reviewers, findings }), expected, name);
    }
  });
});
