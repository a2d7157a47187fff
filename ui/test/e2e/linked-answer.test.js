// A model's answer whose one long link spans thousands of runs of its text, through the real
// program in Chromium: Typst would write the address into its PDF again for every piece, so the
// final files are the Word file, with a note that says why the PDF was not made, and the views go
// on answering. Nothing but the made files is left in the exports folder.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { appSuite, approveAndStart, call, failedNotes, newProject, nthRunEnd, pageErrors } from './kit.js';

const suite = appSuite();

// One link over 2,560 switches of plain and emphasised text, its address 3,200 bytes (13 KB).
const LINKED = `See [${'a*b*'.repeat(2_560)}](https://e.example/${'u'.repeat(3_200)})\n`;
const PAST =
  "The PDF was not made: Office output grows past what its links allow: the PDF holds a link's address again for every formatted piece of its text; take the bold, italics or code out of the link's text, or shorten its address";

test('a link over thousands of runs gives the Word file and a note for the PDF', async () => {
  const { app, page } = suite;
  await newProject(page, { card: /Writing/, brief: 'Write a short note on the linked page.', name: 'linked' });
  app.ai.defaultText = LINKED;
  await page.getByRole('tab', { name: /Plan & work/ }).click();
  await approveAndStart(page);
  assert.equal(await nthRunEnd(page), 'finished', JSON.stringify(await failedNotes(page)));

  await page.getByRole('tab', { name: 'Results & sharing' }).click();
  const finals = page.locator('section.final-files');
  await finals.getByText(PAST).waitFor();
  const made = await call(page, 'final_files');
  assert.deepEqual(made.files.map((file) => file.kind), ['word'], JSON.stringify(made));
  assert.deepEqual(made.notes, [PAST]);
  await finals.getByText('linked-document.docx', { exact: true }).waitFor();

  // The view answers after the files as before them.
  const state = await call(page, 'get_state', { engine: 'live' });
  assert.ok(Array.isArray(state.sources), JSON.stringify(Object.keys(state)));
  const exportsDir = join(app.data, 'projects', 'linked', 'exports');
  const left = readdirSync(exportsDir, { recursive: true }).map(String);
  assert.ok(left.every((p) => !p.endsWith('.pdf') && !p.includes('.work')), left.join(', '));
  assert.deepEqual(pageErrors(page), []);
});
