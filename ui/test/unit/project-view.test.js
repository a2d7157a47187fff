import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { planIsDirty, startOverLine, tabsWithBadges, takeStartTab, undecidedFindings } from '../../src/project-view.js';

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
    has: (k) => map.has(k),
  };
}

describe('project screen values', () => {
  test('the Plan & work badge counts undecided findings over every review entry', () => {
    const review = {
      a: { findings: [{ id: 'x', decision: null }, { id: 'y', decision: 'accept' }, { id: 'z', decision: 'reject' }] },
      b: { findings: [{ id: 'p' }, { id: 'q', decision: null }, { id: 'r', decision: null }] },
    };
    assert.equal(undecidedFindings(review), 4);
    const tabs = tabsWithBadges({ review, sources: [] });
    assert.equal(tabs[0].badge, '4');
    assert.equal(tabs[1].badge, undefined, 'no sources, no badge');
    const decided = tabsWithBadges({ review: { a: { findings: [{ decision: 'accept' }] } }, sources: [{ id: 'src-1' }] });
    assert.deepEqual(decided.map((t) => t.badge), [undefined, '1', undefined, undefined, undefined]);
    assert.deepEqual(decided.map((t) => t.id), ['work', 'material', 'team', 'share', 'usage']);
  });

  test('the start tab is read once from the session and removed; an unknown one opens Plan & work', () => {
    const cases = [
      ['material', 'material'],
      ['settings', 'work'],
      [undefined, 'work'],
    ];
    for (const [stored, expected] of cases) {
      const storage = memoryStorage(stored === undefined ? {} : { 'fernhive:tab': stored });
      assert.equal(takeStartTab(storage), expected, String(stored));
      assert.equal(storage.has('fernhive:tab'), false);
    }
  });

  test('Start over wording and the changed-plan test', () => {
    assert.match(startOverLine(1), /your brief and 1 source\. You can/);
    assert.match(startOverLine(3), /your brief and 3 sources\. You can/);
    assert.match(startOverLine(0), /your brief and 0 sources\./);
    const plan = { stages: [{ id: 'a' }] };
    assert.equal(planIsDirty(structuredClone(plan), plan), false);
    assert.equal(planIsDirty({ stages: [] }, plan), true);
    assert.equal(planIsDirty(null, plan), false);
  });
});
