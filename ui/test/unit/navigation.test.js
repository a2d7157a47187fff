import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  acrossProjectsLine,
  attentionStripText,
  clampSidebarWidth,
  modelShortName,
  paletteResults,
  paletteScore,
  projectStatus,
  relativeTime,
  searchProjects,
  shortBrief,
  storedSidebarWidth,
  suggestedName,
} from '../../src/navigation.js';

test('sidebar widths: stored values outside 200..360 fall back to 248; drags clamp', () => {
  const cases = [
    ['199', 248],
    ['361', 248],
    ['wide', 248],
    ['', 248],
    [null, 248],
    ['200', 200],
    ['360', 360],
    ['275.5', 275.5],
  ];
  for (const [text, width] of cases) assert.equal(storedSidebarWidth(text), width, String(text));
  assert.deepEqual([150, 500, 300].map(clampSidebarWidth), [200, 360, 300]);
});

test('project status: the first rule that holds', () => {
  const row = (o) => ({ steps_total: 5, steps_done: 0, steps_failed: 0, approved: false, ...o });
  const cases = [
    [row({}), { open: true, running: true }, 'running', 'Running'],
    [row({ steps_total: 0 }), {}, 'queued', 'No plan yet'],
    [row({ steps_failed: 1 }), {}, 'failed', '1 step failed'],
    [row({ steps_failed: 2, steps_done: 3 }), {}, 'failed', '2 steps failed'],
    // A failed later run of a step with a result: the step's latest run failed, so the project has not finished.
    [row({ steps_failed: 1, steps_done: 5, approved: true }), {}, 'failed', '1 step failed'],
    [row({ steps_done: 5 }), { running: true }, 'done', 'Finished'],
    [row({ approved: true, steps_done: 2 }), {}, 'queued', '2 of 5 steps done'],
    [row({}), {}, 'approval', 'Needs approval'],
  ];
  for (const [r, flags, state, word] of cases) assert.deepEqual(projectStatus(r, flags), { state, word });
});

test('palette scores and results', () => {
  assert.equal(paletteScore('Open settings', 'set'), 9);
  assert.equal(paletteScore('New project', 'set'), null);
  assert.equal(paletteScore('New project', 'np'), 6);
  assert.equal(paletteScore('Open settings', 'np'), null);
  assert.equal(paletteScore('Anything', '   '), 0);
  assert.equal(paletteScore('New project', ' NP '), 6);

  const items = [
    { group: 'Actions', label: 'New project' },
    { group: 'Actions', label: 'Open settings' },
    { group: 'Projects', label: 'launch-notes' },
    { group: 'Projects', label: 'pricing' },
    { group: 'Sections', label: 'Sources of launch-notes' },
  ];
  assert.deepEqual(
    paletteResults(items, '').map((i) => i.label),
    items.map((i) => i.label),
  );
  assert.deepEqual(
    paletteResults(items, 'so').map((i) => i.label),
    ['Sources of launch-notes'],
  );
  // Grouped in group order, by score inside a group.
  assert.deepEqual(
    paletteResults(items, 'n').map((i) => i.label),
    ['New project', 'Open settings', 'launch-notes', 'pricing', 'Sources of launch-notes'],
  );
  // Higher scores first inside a group: "pricing" (3) before nothing else; "New project" (3) before "Open settings" (1).
  assert.deepEqual(
    paletteResults(items, 'p').map((i) => i.label),
    ['New project', 'Open settings', 'pricing'],
  );
  assert.deepEqual(
    paletteResults(items, 'ing').map((i) => i.label),
    ['Open settings', 'pricing'],
  );
});

test('suggested names', () => {
  const long = 'x'.repeat(60);
  assert.equal(suggestedName('notes', 'next', []), 'notes-next');
  assert.equal(suggestedName('notes', 'next', ['NOTES-NEXT']), 'notes-next-2');
  assert.equal(suggestedName('notes', 'restart', ['notes-restart', 'notes-restart-2']), 'notes-restart-3');
  assert.equal(suggestedName(long, 'restart', [`${'X'.repeat(56)}-restart`]), `${'x'.repeat(54)}-restart-2`);
  assert.equal(suggestedName(long, 'app', []).length, 64);
});

test('the attention strip', () => {
  const base = { route: 'home', pollError: null, attention: { count: 4, errors: 0, last_error: null }, sidebarHidden: false };
  const cases = [
    [{}, null],
    [{ sidebarHidden: true }, '4 item(s) need your input.'],
    [{ attention: { count: 0, errors: 1, last_error: null } }, 'Some project decisions could not be read.'],
    [{ attention: { count: 4, errors: 1, last_error: 'Journal locked' } }, 'Journal locked'],
    [{ pollError: 'Decision alerts could not be checked. Open the inbox to review pending work.' }, 'Decision alerts could not be checked. Open the inbox to review pending work.'],
    [{ route: 'decisions', attention: { count: 4, errors: 3, last_error: 'x' } }, null],
    [{ attention: null }, null],
  ];
  for (const [change, text] of cases) assert.equal(attentionStripText({ ...base, ...change }), text, JSON.stringify(change));
});

test('relative times', () => {
  assert.equal(process.env.TZ, 'America/Chicago');
  const now = Date.parse('2026-01-05T21:30:00Z'); // 3:30 PM in Chicago
  const at = (iso) => Date.parse(iso) / 1000;
  const cases = [
    [null, ''],
    [at('2026-01-05T21:29:30Z'), 'Just now'],
    [at('2026-01-05T21:25:00Z'), '5 min ago'],
    [at('2026-01-05T20:30:30Z'), '59 min ago'],
    [at('2026-01-05T21:05:00Z') - 3600, 'Today 2:05 PM'],
    [at('2026-01-05T05:00:00Z'), 'Yesterday'],
    [at('2026-01-02T12:00:00Z'), 'Jan 2'],
    [at('2025-03-04T12:00:00Z'), 'Mar 4, 2025'],
  ];
  for (const [t, text] of cases) assert.equal(relativeTime(t, now), text, String(t));
});

test('project search: every word, in any order, across name and brief', () => {
  const rows = [
    { name: 'launch-notes', brief: 'Pricing for the Q3 launch' },
    { name: 'pricing', brief: 'Compare vendors' },
    { name: 'hiring', brief: '' },
  ];
  const names = (q) => searchProjects(rows, q).map((r) => r.name);
  assert.deepEqual(names(''), ['launch-notes', 'pricing', 'hiring']);
  assert.deepEqual(names('  q3   LAUNCH '), ['launch-notes']);
  assert.deepEqual(names('pricing'), ['launch-notes', 'pricing']);
  assert.deepEqual(names('vendors launch'), []);
  assert.equal(shortBrief('a\n\n b'), 'a b');
  assert.equal(shortBrief('y'.repeat(161)), `${'y'.repeat(160)}…`);
  assert.equal(modelShortName('anthropic/claude-haiku-5.5'), 'claude-haiku-5.5');
  assert.equal(modelShortName('plain'), 'plain');
});

test('the across-projects cost line', () => {
  const now = Date.parse('2026-01-20T12:00:00Z');
  const jan = Date.parse('2026-01-10T12:00:00Z') / 1000;
  const dec = Date.parse('2025-12-10T12:00:00Z') / 1000;
  const usage = (rows, unreadable = []) => ({ projects: [{ project: 'a', rows }], unreadable });
  const cases = [
    [usage([]), null],
    [null, null],
    [usage([{ at: jan, dollars: 0.004 }]), 'Across all projects: under $0.01 this month, under $0.01 in all, from 1 request.'],
    [usage([{ at: jan, dollars: null }, { at: dec, dollars: null }]), 'Across all projects: unknown this month, unknown in all, from 2 requests.'],
    [
      usage([{ at: jan, dollars: 0.42 }, { at: jan, dollars: null }, { at: dec, dollars: 1 }, { at: dec, dollars: null }], ['old', 'broken']),
      'Across all projects: $0.42 + 1 unknown this month, $1.42 + 2 unknown in all, from 4 requests. Not counted, because they could not be read: old, broken.',
    ],
    [usage([{ at: dec, dollars: 2 }]), 'Across all projects: $0 this month, $2.00 in all, from 1 request.'],
  ];
  for (const [u, line] of cases) assert.equal(acrossProjectsLine(u, now), line);
});
