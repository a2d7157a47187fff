import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  baseName,
  continueKind,
  deckStepChoice,
  defaultBrief,
  destinationOrder,
  documentStepChoice,
  draftsMadeLine,
  finishedSteps,
  initialDestination,
  initialTicked,
  linkCandidates,
  localSeconds,
  noFinalLine,
  resultChoices,
  sizeText,
  spacingSeconds,
  writeGateText,
  writePayload,
  writeTitle,
} from '../../src/results-rules.js';

const plan = (...ids) => ({ stages: ids.map((id) => ({ id, title: `Step ${id}` })) });
const done = (...ids) => ids.map((id, i) => ({ name: id, file: `${id}-${i}.md` }));
const code = [{ path: 'app/main.py', bytes: 10 }];

test('destinations start with the app only when the project has code, and a write hand-off picks its kind', () => {
  const writes = [
    { id: 'w1', kind: 'github' },
    { id: 'w2', kind: 'notion' },
  ];
  const cases = [
    [{ code_files: code }, null, ['app', 'next', 'github', 'client', 'notion', 'posts'], 'app'],
    [{ code_files: [] }, null, ['client', 'next', 'notion', 'github', 'posts'], 'client'],
    [{}, { id: 'w1' }, ['client', 'next', 'notion', 'github', 'posts'], 'github'],
    [{ code_files: code }, { id: 'w2' }, ['app', 'next', 'github', 'client', 'notion', 'posts'], 'notion'],
    [{}, { id: 'gone' }, ['client', 'next', 'notion', 'github', 'posts'], 'client'],
  ];
  for (const [extra, item, order, first] of cases) {
    const view = { writes, ...extra };
    assert.deepEqual(destinationOrder(view), order);
    assert.equal(initialDestination(view, item), first, JSON.stringify(item));
  }
});

test('finished steps keep the plan order, and first choices follow the preferred steps', () => {
  const view = { plan: plan('recommend', 'finish', 'deck', 'present', 'extra'), artifacts: done('extra', 'present', 'finish', 'recommend') };
  const finished = finishedSteps(view);
  assert.deepEqual(finished.map((s) => s.id), ['recommend', 'finish', 'present', 'extra']);
  assert.deepEqual(initialTicked(finished), ['finish']);
  assert.equal(documentStepChoice(finished), 'finish');
  assert.equal(deckStepChoice(finished), 'present');
  const plain = finishedSteps({ plan: plan('a', 'b', 'c'), artifacts: done('b', 'a') });
  assert.deepEqual(initialTicked(plain), ['b']);
  assert.equal(documentStepChoice(plain), null);
  assert.equal(deckStepChoice(plain), null);
  assert.deepEqual(initialTicked([]), []);
});

test('the continue use case waits for the offer and never starts on one that is not offered', () => {
  const offered = [{ id: 'writing' }, { id: 'app_development' }];
  const cases = [
    [null, null, {}, 'custom'],
    [offered, null, {}, 'app_development'],
    [offered, null, { code_files: code }, 'custom'],
    [[{ id: 'writing' }], null, {}, 'custom'],
    [[], null, {}, 'custom'],
    [offered, 'writing', {}, 'writing'],
    [null, 'custom', {}, 'custom'],
  ];
  for (const [cases_, chosen, view, expected] of cases) assert.equal(continueKind(cases_, chosen, view), expected);
  assert.match(defaultBrief('app_development', 'alpha'), /^Build a small working prototype of what the project "alpha" recommends\./);
  assert.match(defaultBrief('writing', 'alpha'), /^Continue from the project "alpha"\. Its results are in the sources\./);
});

test('link candidates leave out this project and every linked one', () => {
  const view = { name: 'alpha', links: { from: ['beta'], to: ['gamma', 'beta'] } };
  assert.deepEqual(linkCandidates(['alpha', 'beta', 'gamma', 'delta'], view), ['delta']);
  assert.deepEqual(linkCandidates(null, view), []);
});

test('sizes, file names, the no-final line and the drafts line', () => {
  for (const [bytes, text] of [[0, '0 bytes'], [1023, '1023 bytes'], [1024, '1 KB'], [1535, '1 KB'], [1536, '2 KB']]) {
    assert.equal(sizeText(bytes), text);
  }
  for (const [path, name] of [['/a/b/c.md', 'c.md'], ['c.md', 'c.md'], ['/a/b/', 'b']]) assert.equal(baseName(path), name);
  assert.equal(noFinalLine({}), "No single document is marked as final. Each step's result is in the steps folder.");
  assert.equal(
    noFinalLine({ code_files: code }),
    "No single document is marked as final. What was built is in the code folder, and each step's result is in the steps folder.",
  );
  const cases = [
    [{ created: [1], skipped: [] }, '1 draft made.'],
    [{ created: [1, 2], skipped: [] }, '2 drafts made.'],
    [{ created: [], skipped: [{ title: 'Post 3', reason: 'too long' }, { title: 'Post 4', reason: 'empty' }] }, '0 drafts made. Left out: Post 3 (too long); Post 4 (empty).'],
  ];
  for (const [answer, line] of cases) assert.equal(draftsMadeLine(answer), line);
});

test('post spacing and times are whole seconds', () => {
  for (const [days, seconds] of [['0', 0], ['', 0], ['1', 86400], ['1.5', 129600], ['0.00001', 1], ['x', 0]]) {
    assert.equal(spacingSeconds(days), seconds, days);
  }
  assert.equal(localSeconds(''), null);
  assert.equal(localSeconds('not a time'), null);
  assert.equal(localSeconds('2026-01-05T09:00'), Math.floor(new Date(2026, 0, 5, 9, 0).getTime() / 1000));
});

test('writes are titled, explained and shown exactly as they will be sent', () => {
  const github = { kind: 'github', repo: 'me/app', branch: 'b1', folder: 'alpha', files: [{ path: 'alpha/README.md', bytes: 120 }, { path: 'alpha/src/x.py', bytes: 900 }] };
  const page = { kind: 'notion', title: 'Notes', body: 'Line 1\nLine 2', append: false };
  const added = { ...page, append: true };
  assert.equal(writeTitle(github), 'GitHub: me/app');
  assert.equal(writeTitle(page), 'Notion page: Notes');
  assert.equal(writeTitle(added), 'Added to a Notion page: Notes');
  assert.equal(writePayload(github), 'alpha/README.md  (120 bytes)\nalpha/src/x.py  (900 bytes)');
  assert.equal(writePayload(page), 'Line 1\nLine 2');
  assert.match(writeGateText(github), /^This will put 2 files in the folder alpha on a new branch, b1, in me\/app\./);
  assert.match(writeGateText(added), /under the heading “Notes”\. Nothing already on the page is changed\./);
  assert.match(writeGateText(page), /^This will create one page called “Notes” in Notion\./);
});

test('results to send are named by their step, or by the artifact when no step has that id', () => {
  const view = { plan: plan('a'), artifacts: [{ name: 'a', file: 'a-1.md' }, { name: 'gone', file: 'gone-2.md' }] };
  assert.deepEqual(resultChoices(view), [
    { value: 'a-1.md', label: 'Step a' },
    { value: 'gone-2.md', label: 'gone' },
  ]);
});
