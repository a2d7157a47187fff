// The Sources tab in Chromium over a fake bridge: the rules, the shared memory, the sources and adding.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { afterGuard, projectTab, projectView } from './tab-kit.js';

const lab = labSuite();

async function sourcesTab(view, options) {
  const page = await projectTab(lab.browser, lab.server, 'material', view, options);
  await page.locator('.sources-tab').waitFor();
  return page;
}

const sent = (page, command) => page.evaluate((c) => window.calls.filter(([name]) => name === c).map(([, a]) => a), command);
const source = (id, extra = {}) => ({ id, name: `${id}.md`, title: '', bytes: 100, pages: 0, origin: 'file', flags: [], suspicious: [], role: 'evidence', role_chosen: true, ...extra });

test('the rules editor saves, clears and undoes against the saved rules', async () => {
  const page = await sourcesTab(projectView({ rules: { text: 'AI tools are allowed.', at: 0, sha256: 'x' } }));
  const editor = page.getByLabel('Your rules');
  assert.equal(await editor.inputValue(), 'AI tools are allowed.');
  await editor.fill('');
  await page.getByRole('button', { name: 'Clear the rules' }).click();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'set_exercise_rules'));
  assert.deepEqual(await sent(page, 'set_exercise_rules'), [{ text: '' }]);
  // The view still holds the old rules: the editor is back on them.
  await editor.fill('At most 1,000 words.');
  await page.getByRole('button', { name: 'Undo my edits' }).click();
  assert.equal(await editor.inputValue(), 'AI tools are allowed.');
  assert.equal(await page.getByRole('button', { name: 'Undo my edits' }).count(), 0);

  const fresh = await sourcesTab(projectView());
  await fresh.getByLabel('Your rules').fill('   ');
  assert.equal(await fresh.getByRole('button', { name: 'Clear the rules' }).isDisabled(), true);
});

test('memory: a note being edited and then removed empties the editor; a note is at most 2,000 characters', async () => {
  const notes = [{ id: 'n1', stage: '', text: 'Our audience is small-business owners.', at: 0 }, { id: 'n2', stage: 'a', text: 'Only for step a', at: 0 }];
  const page = await sourcesTab(projectView({ notes }));
  assert.equal(await page.locator('.memory-note').count(), 1, 'a step note is not shared memory');
  await page.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Edit shared memory').inputValue(), notes[0].text);
  await page.getByRole('button', { name: 'Save changes' }).waitFor();
  await page.getByRole('button', { name: 'Remove memory: Our audience is small-business owners.' }).click();
  await page.getByRole('button', { name: 'Save memory' }).waitFor();
  const editor = page.getByLabel('What should the crew remember?');
  assert.equal(await editor.inputValue(), '');
  assert.deepEqual(await sent(page, 'remove_note'), [{ id: 'n1' }]);
  await editor.fill('x'.repeat(2001));
  assert.equal((await editor.inputValue()).length, 2000);
  await editor.fill('   ');
  assert.equal(await page.getByRole('button', { name: 'Save memory' }).isDisabled(), true);
  await editor.fill('Plain English.');
  await page.getByRole('button', { name: 'Save memory' }).click();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'add_note'));
  assert.deepEqual(await sent(page, 'add_note'), [{ stage: '', text: 'Plain English.', replaceId: null }]);
});

test('a dropped batch stops at the first refusal: the previous add result goes, what the batch added before it is said', async () => {
  const page = await sourcesTab(projectView(), {
    setup: () => {
      window.answers.add_source_path = ({ path }) =>
        path.endsWith('b.md')
          ? { reject: 'that file cannot be read' }
          : { added: [{ id: path, name: path.split('/').pop(), suspicious: [] }], skipped: [] };
    },
  });
  await afterGuard(page, () => page.evaluate(() => window.dropHandler({ type: 'drop', paths: ['/home/you/first.md'] })));
  await page.locator('.sheet', { hasText: 'Add a source' }).getByText('first.md').waitFor();
  await afterGuard(page, () =>
    page.evaluate(() => window.dropHandler({ type: 'drop', paths: ['/home/you/a.md', '/home/you/b.md', '/home/you/c.md'] })),
  );
  const sheet = page.locator('.sheet', { hasText: 'Add a source' });
  await sheet.locator('.field-error', { hasText: 'that file cannot be read' }).waitFor();
  assert.equal(await page.locator('.notice.error').count(), 0, 'the refusal shows once, in the sheet');
  assert.deepEqual((await sent(page, 'add_source_path')).map((a) => a.path), ['/home/you/first.md', '/home/you/a.md', '/home/you/b.md']);
  assert.equal(await sheet.getByText('first.md').count(), 0, 'the previous add result went when the batch started');
  assert.equal(await sheet.locator('.add-result [role="status"]').textContent(), 'Added a.md');
});

test('while an add reads, it says which file and how far a folder is; an already added copy is named once as already there', async () => {
  const known = source('src-1', { name: 'claims.pdf' });
  const page = await sourcesTab(projectView({ sources: [known] }), {
    setup: () => {
      window.holds.add_source_path = true;
    },
  });
  const sheet = page.locator('.sheet', { hasText: 'Add a source' });
  const reading = sheet.locator('.add-reading');
  const status = sheet.locator('.add-result');
  const drop = (paths) => page.evaluate((p) => window.dropHandler({ type: 'drop', paths: p }), paths);

  // A first add, so that there is a last answer to clear.
  await drop(['/home/you/heavy.pdf']);
  await page.waitForFunction(() => window.waiting.add_source_path?.length === 1);
  assert.equal(await reading.textContent(), ' Reading /home/you/heavy.pdf…');
  await afterGuard(page, () => page.evaluate(() => window.release('add_source_path', { added: [{ id: 'src-2', name: 'heavy.pdf', flags: [], suspicious: [] }], skipped: [] })));
  assert.equal(await status.textContent(), 'Added heavy.pdf');
  assert.equal(await reading.count(), 0, 'the read is over');

  // A folder: the last answer goes at once; the program's line for each file shows as it comes.
  await drop(['/home/you/case']);
  await page.waitForFunction(() => window.waiting.add_source_path?.length === 1);
  assert.equal(await status.count(), 0, 'the last answer went as the new add started');
  assert.equal(await reading.textContent(), ' Reading /home/you/case…');
  await page.evaluate(() => window.emit('add_source_path', { event: 'progress', line: 'Reading case - notes.md (2 of 3)…' }));
  await reading.getByText('Reading case - notes.md (2 of 3)…').waitFor();
  // The folder held a copy of claims.pdf (kept before) and notes.md twice: each is kept once.
  const notes = { id: 'src-3', name: 'notes.md', flags: [], suspicious: [] };
  await afterGuard(page, () =>
    page.evaluate(
      ({ known, notes }) => window.release('add_source_path', { added: [known, notes, notes], skipped: [] }),
      { known, notes },
    ),
  );
  assert.equal(await reading.count(), 0);
  assert.deepEqual(await status.locator('p').allTextContents(), [
    'Added notes.md',
    'Already there claims.pdf, notes.md: the same content is a source of this project already, so it is kept once.',
  ]);
  // The add asked for the program's progress lines.
  assert.deepEqual(Object.keys((await sent(page, 'add_source_path'))[1]).sort(), ['onEvent', 'path']);
});

test('with a result the sources are locked against removal, roles still change, and a source without a role is evidence', async () => {
  const sources = [source('s1', { role: undefined }), source('s2', { role: 'requirements' })];
  const page = await sourcesTab(projectView({ sources, artifacts: [{ name: 'a', from_task: 't1' }] }));
  const sheet = page.locator('.sheet', { hasText: 'Your sources' });
  assert.match(await sheet.locator('.sheet-head p').textContent(), / Sources already used by a step cannot be removed\.$/);
  assert.equal(await sheet.locator('.count').textContent(), '2');
  for (const button of await sheet.getByRole('button', { name: 'Remove' }).all()) assert.equal(await button.isDisabled(), true);
  const pickers = sheet.getByLabel('Use as');
  assert.equal(await pickers.first().inputValue(), 'evidence');
  await pickers.first().selectOption('template');
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'set_source_role'));
  assert.deepEqual(await sent(page, 'set_source_role'), [{ id: 's1', role: 'template' }]);
});

test('the Sources tab looks finished in light and dark', async () => {
  const sources = [source('brief', { role: 'requirements' }), source('notes', { suspicious: ['ignore previous instructions'] })];
  const notes = [{ id: 'n1', stage: '', text: 'Our audience is small-business owners. Use plain English.', at: 0 }];
  for (const colorScheme of ['light', 'dark']) {
    const page = await sourcesTab(projectView({ sources, notes, rules: { text: 'At most 1,000 words.', at: 0, sha256: 'x' } }), { colorScheme, reducedMotion: 'reduce' });
    await page.screenshot({ path: screenshotPath(`sources-${colorScheme}.png`) });
    await page.locator('.sheet', { hasText: 'Add a source' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath(`sources-end-${colorScheme}.png`) });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a file whose text is longer than a step is given says so as it is added; one that fits says nothing more', async () => {
  const page = await sourcesTab(projectView(), {
    setup: () => {
      window.answers.add_source_path = ({ path }) => {
        const name = path.split('/').pop();
        const chars = name === 'dump.txt' ? 23068672 : 30000;
        return { added: [{ id: `src-${name.length}`, name, bytes: chars, chars, flags: [], suspicious: [] }], skipped: [] };
      };
    },
  });
  await afterGuard(page, () => page.evaluate(() => window.dropHandler({ type: 'drop', paths: ['/home/you/dump.txt', '/home/you/fits.md'] })));
  const sheet = page.locator('.sheet', { hasText: 'Add a source' });
  await sheet.locator('.add-result').waitFor();
  assert.equal(await sheet.locator('.add-result [role="status"]').first().textContent(), 'Added dump.txt, fits.md');
  assert.deepEqual(await sheet.locator('.add-cut').allTextContents(), [
    'Partly sent dump.txt: Only the first 30,000 of its 23,068,672 characters reach a step; no step is ever given the other 23,038,672.',
  ]);
});
