// Files through the real program: sources by upload and by a folder path, the final files and an
// export package made with the real Typst, and "Open" handing a made file to the desktop's opener.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { test } from 'node:test';
import { appSuite, approveAndStart, call, newProject, nthRunEnd, pageErrors, receivedEvents, sentCalls } from './kit.js';

const suite = appSuite({
  // "Open" hands the made file to the desktop, which the recording opener stands in for.
  desktop: true,
  seed(home) {
    const notes = join(home, 'notes');
    mkdirSync(join(notes, '.hidden'), { recursive: true });
    writeFileSync(join(notes, 'interviews.md'), '# Interviews\n\nSeven of ten callers asked about claim status.\n');
    writeFileSync(join(notes, 'costs.csv'), 'month,calls\nJanuary,412\nFebruary,388\n');
    writeFileSync(join(notes, '.hidden', 'skipped.md'), 'not read\n');
  },
});

/** Every file under `dir`, as paths relative to it. */
function filesUnder(dir) {
  return readdirSync(dir, { recursive: true }).map(String).filter((p) => statSync(join(dir, p)).isFile());
}

test('an uploaded file and a folder path become sources; the run gives final files, a package and an opened file', async () => {
  const { app, page } = suite;
  await newProject(page, { card: /Writing/, brief: 'Write a short note on what callers ask about claims.', name: 'callers' });
  await page.getByRole('tab', { name: 'Sources' }).click();

  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Choose files' }).click();
  await (await chooser).setFiles({ name: 'call log – week 2.txt', mimeType: 'text/plain', buffer: Buffer.from('Monday: 41 calls about claim status.\n') });
  await page.getByRole('status').filter({ hasText: 'Added' }).first().waitFor();
  const [[, upload]] = await sentCalls(page, 'add_source_bytes');
  assert.equal(upload.name, encodeURIComponent('call log – week 2.txt'), 'the name travels percent-encoded');

  await page.getByText('Add a file or folder by its location').click();
  await page.getByLabel('Or paste a path to a file or a folder').fill('~/notes');
  await page.getByRole('button', { name: 'Add path' }).click();
  // The add report names each source by its title when it has one (the Markdown file's heading).
  await page.getByRole('status').filter({ hasText: 'Added' }).filter({ hasText: 'Interviews' }).waitFor();
  assert.deepEqual((await sentCalls(page, 'add_source_path')).map(([, a]) => a.path), ['~/notes']);
  // While the folder was read, the program told the page each file before reading it.
  const reading = (await receivedEvents(page)).filter(([command]) => command === 'add_source_path').map(([, message]) => message.line);
  assert.ok(reading.length >= 2, JSON.stringify(reading));
  reading.forEach((line, i) => assert.match(line, new RegExp(`^Reading .+ \\(${i + 1} of ${reading.length}\\)…$`), JSON.stringify(reading)));

  const sources = (await call(page, 'get_state', { engine: 'live' })).sources.map((s) => s.name);
  for (const name of ['call log – week 2.txt', 'interviews.md', 'costs.csv']) {
    assert.ok(sources.some((s) => s.startsWith(name.replace(/\.[a-z]+$/, '')) || s === name), `${name} in ${JSON.stringify(sources)}`);
  }
  assert.equal(sources.some((s) => s.includes('skipped')), false, 'hidden folders are skipped');

  await page.getByRole('tab', { name: /Plan & work/ }).click();
  await approveAndStart(page);
  assert.equal(await nthRunEnd(page), 'finished');
  assert.ok(app.ai.chats().some((r) => JSON.stringify(r.body).includes('Seven of ten callers')), 'the steps read the folder source');

  await page.getByRole('tab', { name: 'Results & sharing' }).click();
  const finals = page.locator('section.final-files');
  await finals.waitFor();
  const project = join(app.data, 'projects', 'callers');
  const made = await call(page, 'final_files');
  assert.ok(made.files.length > 0, JSON.stringify(made));
  for (const file of made.files) {
    assert.ok(existsSync(file.path), file.path);
    assert.ok(!relative(join(project, 'exports'), file.path).startsWith('..'), `${file.path} is inside the exports folder`);
  }

  await finals.getByRole('button', { name: 'Open' }).first().click();
  await page.waitForFunction(() => window.e2eCalls.some(([c]) => c === 'open_export'));
  const deadline = Date.now() + 30_000;
  while (app.opened().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const opened = app.opened();
  assert.equal(opened.length, 1, `the recording opener got one path: ${opened}`);
  assert.ok(opened[0].includes(`${sep}exports${sep}`), opened[0]);
  assert.equal(opened[0], made.files[0].path);

  const before = new Set(filesUnder(join(project, 'exports')));
  await page.getByRole('button', { name: 'Export everything' }).click();
  await page.waitForFunction(() => window.e2eCalls.some(([c]) => c === 'export_package'));
  await page.locator('.export-sheet').getByText(/exports/).first().waitFor();
  const packs = filesUnder(join(project, 'exports')).filter((p) => !before.has(p));
  assert.ok(packs.some((p) => p.endsWith('.pdf')), `the package holds a PDF made with Typst: ${packs.join(', ')}`);
  const exportsDir = join(project, 'exports');
  const kept = packs.filter((p) => p.includes(`${sep}sources${sep}`)).map((p) => readFileSync(join(exportsDir, p), 'utf8'));
  assert.ok(kept.some((text) => text.includes('Seven of ten callers')), 'the package holds the folder source');
  assert.ok(kept.some((text) => text.includes('41 calls about claim status')), 'the package holds the uploaded source');
  for (const pdf of packs.filter((p) => p.endsWith('.pdf'))) {
    const head = readHead(join(exportsDir, pdf));
    assert.equal(head, '%PDF-', pdf);
  }

  // Everything the program made in its data folder is the person's alone and alike, whatever the
  // umask it runs under: folders 0700, files 0600 (the keyring's own files are the daemon's).
  const unlike = readdirSync(app.data, { recursive: true })
    .map(String)
    .filter((p) => p !== 'keyring' && !p.startsWith(`keyring${sep}`))
    .map((p) => [p, lstatSync(join(app.data, p))])
    .filter(([, st]) => (st.mode & 0o777) !== (st.isDirectory() ? 0o700 : 0o600))
    .map(([p, st]) => `${(st.mode & 0o777).toString(8)} ${p}`);
  assert.deepEqual(unlike, []);
  assert.deepEqual(pageErrors(page), []);
});

function readHead(file) {
  return readFileSync(file).subarray(0, 5).toString('latin1');
}
