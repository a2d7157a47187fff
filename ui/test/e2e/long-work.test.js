// Long work through the real program in Chromium: the final files, the export package. The page asks
// once and is told when the work ends, so none of its calls waits behind the work; the work is the
// program's, so a screen that comes back, a second press and another project opened meanwhile never
// lose it.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { appSuite, approveAndStart, call, callOrder, failedNotes, newProject, nthRunEnd, openByPalette, pageErrors } from './kit.js';

const suite = appSuite();

// A long answer of ordinary Markdown: sections of paragraphs, lists and a table.
function longAnswer(sections) {
  let text = '# Findings\n\n';
  for (let i = 0; i < sections; i += 1) {
    text += `## Part ${i + 1}\n\nCallers asked about **claim status** and *payment dates* in week ${i + 1}. `;
    text += 'The team answered most within a day, and the rest within the week.\n\n';
    text += `- first point of part ${i + 1}\n- second point, with [a page](https://e.example/p/${i})\n\n`;
    text += '| Week | Calls |\n|---|---|\n| one | 41 |\n| two | 38 |\n\n';
  }
  return text;
}

/** The program's work of `kind` the page was told of, in order: [state, id]. */
const toldOf = (order, kind) => order.filter((e) => e.what === 'work' && e.work.kind === kind).map((e) => [e.work.state, e.work.id]);

/** Every package folder of the project `name`. */
const packages = (app, name) =>
  readdirSync(join(app.data, 'projects', name, 'exports')).filter((entry) => /^package-\d+( \d+)?$/.test(entry));

test('the final files are made as the program\'s work: the page\'s call is answered at once and the page is told the end', async () => {
  const { app, page } = suite;
  await newProject(page, { card: /Writing/, brief: 'Write up what callers asked about claims.', name: 'callers' });
  app.ai.defaultText = longAnswer(40);
  await page.getByRole('tab', { name: /Plan & work/ }).click();
  await approveAndStart(page);
  assert.equal(await nthRunEnd(page), 'finished', JSON.stringify(await failedNotes(page)));

  await page.getByRole('tab', { name: 'Results & sharing' }).click();
  const finals = page.locator('section.final-files');
  await finals.getByRole('listitem').first().waitFor();

  const order = await callOrder(page);
  const asked = order.filter((e) => e.what === 'settled' && e.command === 'final_files');
  assert.ok(asked.length > 0, JSON.stringify(order.slice(-20)));
  // Every ask was answered with the record of work at work, not held for the making.
  for (const answer of asked) assert.equal(answer.answer?.work?.state, 'working', JSON.stringify(answer));
  const ends = toldOf(order, 'final_files').filter(([state]) => state !== 'working');
  assert.ok(ends.length > 0 && ends.every(([state]) => state === 'made'), JSON.stringify(ends));
  const made = await call(page, 'final_files');
  assert.ok(made.files.some((file) => file.kind === 'word'), JSON.stringify(made));
  assert.deepEqual(pageErrors(page), []);
});

test('an export begun before leaving Results, or before opening another project, is finished and shown where it was begun', async () => {
  const { app, page } = suite;
  const results = () => page.getByRole('tab', { name: 'Results & sharing' }).click();
  const sheet = page.locator('.export-sheet');
  await results();
  await sheet.getByRole('button', { name: 'Export everything' }).click();
  // Away and back while it is made (or once it is): the sheet shows the work, then its list, with no
  // second press.
  await page.getByRole('tab', { name: /Plan & work/ }).click();
  await results();
  await sheet.getByText(/^Exported \d+ files$/).waitFor();
  assert.equal(packages(app, 'callers').length, 1, packages(app, 'callers').join(', '));

  // Asked for twice at once (a second tab, a second press): the second joins the first while it is
  // made (one package for both); a second asked once the first ended is a package of its own, under
  // a name of its own, never a refusal.
  const twice = await Promise.all([call(page, 'export_package', { runInstructions: '' }), call(page, 'export_package', { runInstructions: '' })]);
  const made = twice[0].path === twice[1].path ? 2 : 3;
  assert.equal(packages(app, 'callers').length, made, packages(app, 'callers').join(', '));

  // Another project opened while the package is made: the package is finished in its own project,
  // and shown there on coming back.
  await sheet.getByRole('button', { name: 'Export everything' }).click();
  await newProject(page, { card: /Writing/, brief: 'Something else entirely.', name: 'elsewhere' });
  const order = await callOrder(page);
  const begun = toldOf(order, 'package').filter(([state]) => state === 'working').pop();
  assert.ok(begun, JSON.stringify(order.slice(-20)));
  await page.waitForFunction(
    (id) => window.e2eOrder.some((e) => e.what === 'work' && e.work.id === id && e.work.state !== 'working'),
    begun[1],
  );
  const ended = toldOf(await callOrder(page), 'package').filter(([, id]) => id === begun[1]).pop();
  assert.equal(ended[0], 'made', JSON.stringify(ended));
  assert.equal(packages(app, 'callers').length, made + 1, packages(app, 'callers').join(', '));
  assert.deepEqual(readdirSync(join(app.data, 'projects', 'elsewhere')).filter((e) => e === 'exports'), []);
  await openByPalette(page, 'callers');
  await results();
  await sheet.getByText(/^Exported \d+ files$/).waitFor();
  assert.deepEqual(pageErrors(page), []);
});
