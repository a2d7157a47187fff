import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  EFFORTS,
  ROUTES,
  arrowStep,
  effortLabel,
  errorText,
  formatDuration,
  formatNumber,
  roleLabel,
  routeLabel,
  setRoleLabels,
} from '../../src/wording.js';

describe('duration wording', () => {
  const cases = [
    [0, '0.0s'],
    [4.24, '4.2s'],
    [9.96, '10.0s'],
    [10, '10s'],
    [12.4, '12s'],
    [59.7, '60s'],
    [60, '1m 00s'],
    [119.6, '2m 00s'],
    [185, '3m 05s'],
    [3725, '62m 05s'],
  ];
  for (const [seconds, text] of cases) {
    test(`${seconds} s reads ${text}`, () => assert.equal(formatDuration(seconds), text));
  }
});

test('numbers use en-US grouping and at most three decimals', () => {
  const cases = [
    [0, '0'],
    [1234567, '1,234,567'],
    [1234567.891, '1,234,567.891'],
    [0.12345, '0.123'],
    [-2500, '-2,500'],
  ];
  for (const [n, text] of cases) assert.equal(formatNumber(n), text, `number ${n}`);
});

describe('arrow-key step rule', () => {
  const cases = [
    // key, index, count, expected
    ['ArrowRight', 0, 3, 1],
    ['ArrowDown', 2, 3, 0],
    ['ArrowLeft', 0, 3, 2],
    ['ArrowUp', 1, 3, 0],
    ['Home', 2, 3, 0],
    ['End', 0, 3, 2],
    ['Enter', 1, 3, null],
    ['a', 1, 3, null],
    ['ArrowRight', 0, 1, 0],
    ['ArrowLeft', 0, 1, 0],
    ['End', 0, 1, 0],
    ['ArrowRight', 0, 0, null],
    ['Home', 0, 0, null],
    ['ArrowRight', 3, 3, null],
    ['ArrowRight', -1, 3, null],
  ];
  for (const [key, index, count, expected] of cases) {
    test(`${key} from ${index} of ${count} gives ${expected}`, () => {
      assert.equal(arrowStep(key, index, count), expected);
    });
  }
});

test('role labels come from the state view, then the fixed fallback, then the id', () => {
  setRoleLabels({});
  assert.equal(roleLabel('reviewer'), 'Reviewer');
  assert.equal(roleLabel('author'), 'Writer');
  assert.equal(roleLabel('web_researcher'), 'Web_researcher');
  assert.equal(roleLabel(''), '');

  setRoleLabels({ reviewer: { label: 'Fact checker' }, analyst: { label: 'Numbers person' }, odd: {} });
  assert.equal(roleLabel('reviewer'), 'Fact checker');
  assert.equal(roleLabel('analyst'), 'Numbers person');
  assert.equal(roleLabel('odd'), 'Odd');

  // A new state view replaces the table as a whole.
  setRoleLabels({ builder: { label: 'Engineer' } });
  assert.equal(roleLabel('analyst'), 'Analyst');
  assert.equal(roleLabel('reviewer'), 'Reviewer');
  assert.equal(roleLabel('builder'), 'Engineer');
  setRoleLabels({});
});

test('route and effort names, with unknown values shown unchanged', () => {
  assert.equal(routeLabel('R12'), 'OpenRouter API');
  assert.equal(routeLabel('R13'), 'Your own AI service');
  assert.equal(routeLabel('R4'), 'R4');
  assert.deepEqual(
    ROUTES.map(([id]) => id),
    ['R1', 'R2', 'R3', 'R5', 'R8', 'R9', 'R10', 'R11', 'R12', 'R13'],
  );
  assert.equal(effortLabel('medium'), 'Balanced');
  assert.equal(effortLabel('xhigh'), 'xhigh');
  assert.deepEqual(EFFORTS, [
    ['low', 'Quick'],
    ['medium', 'Balanced'],
    ['high', 'Thorough'],
  ]);
});

test('error text of anything thrown', () => {
  const circular = {};
  circular.self = circular;
  const cases = [
    ['Connect an API key before asking for a plan', 'Connect an API key before asking for a plan'],
    [new Error('disk full'), 'disk full'],
    [{ code: 7, why: 'no' }, '{"code":7,"why":"no"}'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
    [circular, '[object Object]'],
  ];
  for (const [value, text] of cases) assert.equal(errorText(value), text);
});
