// The Memory screen in Chromium: notes over the preview, and over the lab page's fake bridge the way
// back to a project's own memory and the core's refusals.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { bridgedShell, openProject } from './project-kit.js';

const lab = labSuite();

const sidebar = (page) => page.locator('nav.sidebar');
const openMemory = (page) => sidebar(page).getByRole('button', { name: 'Memory' }).click();
const notes = (page) => page.getByRole('region', { name: 'Notes for every project' });
const box = (page) => notes(page).getByRole('textbox');
const sent = (page, command) => page.evaluate((command) => window.calls.filter(([c]) => c === command).map(([, a]) => a), command);

test('notes in the preview: blank text cannot be saved, text goes as typed, editing and removing', async () => {
  const page = await lab.browser.newPage({ paused: true });
  await page.goto(`${lab.server.url}/lab.html?show=shell`);
  await page.locator('.shell').waitFor();
  await openMemory(page);
  await notes(page).getByText('Nothing yet. Add what every crew should keep in mind.').waitFor();
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Memory');
  const tail = page.getByRole('region', { name: 'Remembered in one project' });
  assert.equal(
    await tail.locator('.muted').textContent(),
    'Each project also keeps its own memory and step notes, under Sources. Open a project to see its memory.',
  );
  assert.equal(await tail.getByRole('button').count(), 0, 'no project to open from Home');

  const remember = notes(page).getByRole('button', { name: 'Remember this' });
  for (const [typed, enabled] of [
    ['', false],
    ['   ', false],
    ['\n\t', false],
    ['a', true],
  ]) {
    await box(page).fill(typed);
    assert.equal(await remember.isEnabled(), enabled, JSON.stringify(typed));
  }
  const first = '  I write for small-business owners.  ';
  await box(page).fill(first);
  await remember.click();
  await notes(page).locator('.memory-note').first().waitFor();
  await box(page).fill('Use US spelling and plain words, and never promise dates we cannot keep.');
  await remember.click();
  await page.waitForFunction(() => document.querySelectorAll('.memory-note').length === 2);
  assert.deepEqual((await sent(page, 'memory_save'))[0], { text: first, replaceId: null }, 'sent untrimmed');
  assert.equal(await box(page).inputValue(), '', 'the box empties after a save');
  await page.screenshot({ path: screenshotPath('memory-light.png') });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: screenshotPath('memory-dark.png') });
  await page.emulateMedia({ colorScheme: 'light' });

  // Edit the second note, then remove it: editing ends and the box empties.
  const second = notes(page).locator('.memory-note').nth(1);
  await second.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await notes(page).getByLabel('Change this note').inputValue(), 'Use US spelling and plain words, and never promise dates we cannot keep.');
  await notes(page).getByRole('button', { name: 'Save changes' }).waitFor();
  // The remove button names the first 40 characters of its note.
  await second.getByRole('button', { name: 'Remove: Use US spelling and plain words, and nev', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.memory-note').length === 1);
  await notes(page).getByLabel('What should every crew remember?').waitFor();
  assert.equal(await box(page).inputValue(), '');
  assert.equal(await notes(page).getByRole('button', { name: 'Cancel' }).count(), 0);

  // Editing the first and saving sends its id; Cancel leaves editing without a call.
  await notes(page).getByRole('button', { name: 'Edit' }).click();
  await box(page).fill('I write for owners of small shops.');
  await notes(page).getByRole('button', { name: 'Save changes' }).click();
  await notes(page).getByText('I write for owners of small shops.').waitFor();
  const [{ id }] = await page.evaluate(() => window.labResponder.call('memory_list', {}));
  assert.deepEqual((await sent(page, 'memory_save')).at(-1), { text: 'I write for owners of small shops.', replaceId: id });
  await notes(page).getByRole('button', { name: 'Edit' }).click();
  const before = (await sent(page, 'memory_save')).length;
  await notes(page).getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await box(page).inputValue(), '');
  await notes(page).getByRole('button', { name: 'Remember this' }).waitFor();
  assert.equal((await sent(page, 'memory_save')).length, before);
  assert.deepEqual(page.errors, []);
});

test("from a project it offers that project's memory; Memory from Memory returns Home", async () => {
  const page = await bridgedShell(lab.browser, lab.server);
  await page.evaluate(() => {
    window.answers.memory_list = [];
    window.answers.templates = { shared: [] };
  });
  await openProject(page, 'alpha');
  await openMemory(page);
  const open = page.getByRole('button', { name: "Open alpha's memory" });
  await open.waitFor();
  await open.click();
  await page.getByRole('heading', { level: 1, name: 'alpha' }).waitFor();
  await page.getByRole('tab', { name: 'Sources', selected: true }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('fernhive:tab')), null, 'the project took the key');

  await openMemory(page);
  await open.waitFor();
  await openMemory(page);
  await page.getByText('Open a project to see its memory.', { exact: false }).waitFor();
  assert.equal(await open.count(), 0, 'Memory opened from Memory goes back Home');
  assert.deepEqual(page.errors, []);
});

test('the refusals of the core show word for word and keep the text; a failed list replaces "Loading."', async () => {
  const page = await bridgedShell(lab.browser, lab.server);
  await page.evaluate(() => {
    window.answers.memory_list = { reject: 'the memory store cannot be read' };
    window.answers.templates = { shared: [] };
  });
  await openMemory(page);
  await notes(page).getByRole('alert').filter({ hasText: 'the memory store cannot be read' }).waitFor();
  assert.equal(await notes(page).getByText('Loading.').count(), 0);

  await page.evaluate(() => {
    window.answers.memory_list = [{ id: 'g1', stage: '', text: 'Keep it short.', at: 0 }];
  });
  for (const refusal of ['that note looks like it holds a secret key; leave keys out of notes', 'memory is full: remove a note first']) {
    await page.evaluate((refusal) => {
      window.answers.memory_save = { reject: refusal };
    }, refusal);
    await box(page).fill('my token is abc');
    await notes(page).getByRole('button', { name: 'Remember this' }).click();
    await notes(page).getByRole('alert').filter({ hasText: refusal }).waitFor();
    assert.equal(await box(page).inputValue(), 'my token is abc', 'the box keeps its text');
    assert.equal(await notes(page).getByRole('button', { name: 'Remember this' }).isEnabled(), true, 'working ends');
  }
  // A good save asks for the list again, which clears the error line.
  await page.evaluate(() => {
    window.answers.memory_save = null;
  });
  await notes(page).getByRole('button', { name: 'Remember this' }).click();
  await notes(page).getByText('Keep it short.').waitFor();
  assert.equal(await notes(page).getByRole('alert').count(), 0);
  assert.deepEqual(page.errors, []);
});
