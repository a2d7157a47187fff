import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { groupUsage, moneyThreeDecimals, moneyWithUnknowns, projectCostWording, usageTotals } from '../../src/money.js';

describe('usage', () => {
  // 2026-01-05 12:00 and 2026-01-06 12:00 UTC; 2025-12-31 23:30 in Chicago is 2026-01-01 05:30 UTC.
  const at = (iso) => Date.parse(iso) / 1000;
  const rows = [
    { at: at('2026-01-05T12:00:00Z'), task: 'plan', model: 'm-a', tokens: 100, dollars: 0.5 },
    { at: at('2026-01-06T12:00:00Z'), task: 'draft', role: 'writer', model: 'm-b', tokens: 300, dollars: 1 },
    { at: at('2026-01-01T05:30:00Z'), task: 'check', role: 'reviewer', model: 'm-b', tokens: null, dollars: null },
    { at: at('2026-01-06T13:00:00Z'), task: 'draft', role: 'writer', tokens: 50, dollars: 0 },
    { at: at('2026-01-06T14:00:00Z'), task: 'misc', tokens: 10, dollars: 0 },
  ];

  test('by day: local dates, newest first, with their US labels', () => {
    assert.equal(process.env.TZ, 'America/Chicago', 'the suite runs in a fixed time zone');
    const groups = groupUsage(rows, 'day');
    assert.deepEqual(
      groups.map((g) => [g.key, g.label, g.requests]),
      [
        ['2026-01-06', 'Tue, Jan 6, 2026', 3],
        ['2026-01-05', 'Mon, Jan 5, 2026', 1],
        ['2025-12-31', 'Wed, Dec 31, 2025', 1],
      ],
    );
  });

  test('by month: newest first, long names', () => {
    assert.deepEqual(
      groupUsage(rows, 'month').map((g) => [g.key, g.label, g.requests]),
      [
        ['2026-01', 'January 2026', 4],
        ['2025-12', 'December 2025', 1],
      ],
    );
  });

  test('by role: plan rows, labelled roles and rows without a role; sorted by dollars, tokens, label', () => {
    const groups = groupUsage(rows, 'role', (id) => `Role ${id}`);
    assert.deepEqual(
      groups.map((g) => [g.key, g.label, g.requests, g.tokens, g.unknownTokens, g.dollars, g.unknownDollars]),
      [
        ['writer', 'Role writer', 2, 350, 0, 1, 0],
        ['~plan', 'Coordinator plan', 1, 100, 0, 0.5, 0],
        ['~none', 'Role not recorded', 1, 10, 0, 0, 0],
        ['reviewer', 'Role reviewer', 1, 0, 1, 0, 1],
      ],
    );
  });

  test('by model, with the missing model grouped apart; ties fall to the label', () => {
    const groups = groupUsage(rows, 'model');
    assert.deepEqual(
      groups.map((g) => g.key),
      ['m-b', 'm-a', '~none'],
    );
    assert.equal(groups[2].label, 'Model not recorded');
    const tie = groupUsage(
      [
        { at: 0, task: 't', model: 'zeta', tokens: 1, dollars: 1 },
        { at: 0, task: 't', model: 'alpha', tokens: 1, dollars: 1 },
      ],
      'model',
    );
    assert.deepEqual(
      tie.map((g) => g.key),
      ['alpha', 'zeta'],
    );
  });

  test('totals over all rows, and zeros for none', () => {
    const total = usageTotals(rows);
    assert.equal(total.requests, 5);
    assert.equal(total.tokens, 460);
    assert.equal(total.unknownTokens, 1);
    assert.equal(total.dollars, 1.5);
    assert.equal(total.unknownDollars, 1);
    const none = usageTotals([]);
    assert.deepEqual([none.requests, none.tokens, none.unknownTokens, none.dollars, none.unknownDollars], [0, 0, 0, 0, 0]);
  });
});

describe('money wording', () => {
  test('money with unknowns', () => {
    const sum = usageTotals([
      { at: 0, task: 't', tokens: 1, dollars: 0.004 },
      { at: 0, task: 't', tokens: 1, dollars: 0.003 },
    ]);
    assert.equal(moneyWithUnknowns(sum.dollars, sum.unknownDollars, sum.requests), 'under $0.01');
    const cases = [
      [[0, 2, 2], 'unknown'],
      [[1.5, 1, 3], '$1.50 + 1 unknown'],
      [[0, 0, 0], '$0'],
      [[0, 0, 4], '$0'],
      [[0.01, 0, 1], '$0.01'],
      [[0.0000001, 0, 1], 'under $0.01'],
      [[12.345, 2, 9], '$12.35 + 2 unknown'],
    ];
    for (const [args, text] of cases) assert.equal(moneyWithUnknowns(...args), text, String(args));
  });

  test('the three-decimal amounts never show a positive price as $0', () => {
    const cases = [
      [0, '$0'],
      [0.0001, 'under $0.001'],
      [0.0004999, 'under $0.001'],
      [0.0005, '$0.001'],
      [0.05, '$0.05'],
      [0.0125, '$0.013'],
      [0.125, '$0.13'],
      [0.0999, '$0.1'],
      [0.1, '$0.10'],
      [2, '$2.00'],
      [null, 'unknown'],
      [Number.NaN, 'unknown'],
      [Number.POSITIVE_INFINITY, 'unknown'],
      [-1, 'unknown'],
    ];
    for (const [dollars, text] of cases) assert.equal(moneyThreeDecimals(dollars), text, String(dollars));
  });

  test('project cost wording', () => {
    const cases = [
      ['$0.25 (1 entry unknown)', '$0.25', 'Plus 1 request whose cost is not known'],
      ['  $3 (4 entries unknown) ', '$3.00', 'Plus 4 requests whose cost is not known'],
      ['$0.004', 'under $0.01', 'As reported by the provider'],
      ['$0', '$0', 'As reported by the provider'],
      ['$1.5(0 entries unknown)', '$1.50', 'As reported by the provider'],
      ['unknown', 'unknown', 'Not reported or priced yet'],
      ['$1.50 (some unknown)', '$1.50 (some unknown)', 'Not reported or priced yet'],
    ];
    for (const [text, centre, sub] of cases) assert.deepEqual(projectCostWording(text), { centre, sub }, text);
  });
});
