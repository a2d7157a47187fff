// The Results & sharing tab: destinations and the write hand-off, the final document, exports, client
// files and saving into a folder, continuing in a new project and links, over the preview responder or
// the lab page's fake bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { pickDestination, previewResults, sent } from './results-kit.js';
import { afterGuard, projectTab, projectView } from './tab-kit.js';

const lab = labSuite();

const artifacts = (...ids) => ids.map((id, i) => ({ name: id, file: `${id}-${i + 1}.md` }));
const destinationNames = (page) =>
  page.getByRole('radiogroup', { name: 'Destination' }).getByRole('radio').locator('strong').allTextContents();
const shareTab = (view, options) => projectTab(lab.browser, lab.server, 'share', view, options);

test('destinations start with the app only for a project with code, and the selected tile is the one tab stop', async () => {
  const cases = [
    [{ code_files: [{ path: 'app/main.py', bytes: 2048 }], app: { page: false, opens: false } }, ['Your app', 'Continue in a new project', 'GitHub', 'Documents & slides', 'Notion', 'Post drafts'], /Open what your crew built/],
    [{}, ['Documents & slides', 'Continue in a new project', 'Notion', 'GitHub', 'Post drafts'], /Export a document or presentation/],
  ];
  for (const [extra, names, intro] of cases) {
    const page = await shareTab(projectView(extra), { answers: { final_files: { files: [], notes: [], open: '' } } });
    assert.deepEqual(await destinationNames(page), names);
    assert.match(await page.locator('.section-intro').textContent(), intro);
    const group = page.getByRole('radiogroup', { name: 'Destination' });
    assert.equal(await group.locator('[tabindex="0"]').count(), 1);
    await group.locator('.dest.on').focus();
    await page.keyboard.press('End');
    assert.equal(await group.locator('.dest.on strong').textContent(), 'Post drafts');
    await page.getByRole('heading', { level: 2, name: 'Post drafts' }).waitFor();
    await page.close();
  }
});

test('a write hand-off selects its destination and scrolls to its row; every hand-over key is removed', async () => {
  const writes = [
    { id: 'w1', kind: 'github', repo: 'me/app', branch: 'b', folder: 'alpha', files: [], status: 'proposed', note: '', url: '' },
    { id: 'w2', kind: 'notion', title: 'Notes', body: 'Text', append: false, parent: 'x', status: 'proposed', note: '', url: '' },
  ];
  const cases = [
    [{ id: 'w1', anchor: 'write-w1' }, 'GitHub', 'write-w1'],
    [{ id: 'w2', anchor: 'write-w2' }, 'Notion', 'write-w2'],
    [{ id: 'w9', anchor: 'write-w9' }, 'Documents & slides', null],
    ['{not json', 'Documents & slides', null],
  ];
  // A long final sheet pushes the rows far below the first screen.
  const notes = Array.from({ length: 40 }, (_, i) => `Note ${i + 1} for the team.`);
  for (const [item, selected, row] of cases) {
    const page = await lab.browser.newPage({ paused: true });
    await page.addInitScript((item) => {
      sessionStorage.setItem('fernhive:tab', 'share');
      sessionStorage.setItem('fernhive:write-decision', typeof item === 'string' ? item : JSON.stringify(item));
    }, item);
    await page.goto(`${lab.server.url}/lab.html?show=shell&bridge`);
    await page.locator('.shell').waitFor();
    await page.evaluate(
      ({ view, notes }) => {
        Object.assign(window.answers, {
          projects_overview: [{ name: 'alpha', brief: '', steps_done: 0, steps_total: 4, steps_failed: 0, approved: true, outcome: 'Case study', last_at: 0, archived: false }],
          get_state: view,
          spend_status: { tokens: null, dollars: null },
          final_files: { files: [], notes, open: '' },
        });
      },
      { view: projectView({ writes }), notes },
    );
    await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
    await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
    await page.locator('.project-list .run-row', { hasText: 'alpha' }).first().click();
    await page.locator('.results-tab').waitFor();
    assert.equal(await page.locator('.dest.on strong').textContent(), selected);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('fernhive:write-decision')), null);
    if (row) {
      await page.clock.runFor(100);
      await page.waitForFunction((id) => {
        const box = document.getElementById(id).getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      }, row);
    }
    await page.close();
  }
});

test('the final document shows only when it has files or notes, and a refused Open shows its error in the sheet', async () => {
  const empty = await shareTab(projectView({ artifacts: artifacts('a') }), { answers: { final_files: { files: [], notes: [], open: '' } } });
  await empty.getByRole('heading', { name: 'Export everything' }).waitFor();
  assert.equal(await empty.getByRole('region', { name: 'Your final document' }).count(), 0);
  await empty.close();

  const files = [
    { kind: 'word', path: '/home/you/exports/final-1/alpha-document.docx' },
    { kind: 'sheet', path: '/home/you/exports/final-1/alpha-tables.xlsx' },
  ];
  const page = await shareTab(projectView({ artifacts: artifacts('a') }), {
    answers: {
      final_files: { files, notes: ['The sources list is in the appendix.'], open: 'Check the Q3 figure.\nConfirm the date.' },
      export_decision_log: { path: '/home/you/log.md', text: '# Decision log' },
    },
    setup: () => {
      window.answers.open_export = ({ path }) => (path.endsWith('.xlsx') ? { reject: 'only a Word file, a PDF, or a deck can be opened' } : null);
    },
  });
  const sheet = page.getByRole('region', { name: 'Your final document' });
  await sheet.waitFor();
  assert.equal(await sheet.locator('.final-open').textContent(), 'Check the Q3 figure.\nConfirm the date.');
  assert.deepEqual(await sheet.locator('.file-line strong').allTextContents(), ['Word document', 'Excel workbook (the tables, as values)']);
  assert.deepEqual(await sheet.locator('.file-line .type-tile').allTextContents(), ['Doc', 'Xls']);
  await sheet.locator('.file-line', { hasText: 'Excel' }).getByRole('button', { name: 'Open' }).click();
  // The sheet stays, its files and their "Show in Files" with it, and says why the file did not open.
  const refused = sheet.getByRole('alert').filter({ hasText: 'only a Word file, a PDF, or a deck can be opened' });
  await refused.waitFor();
  assert.equal(await sheet.locator('.file-line').count(), 2);
  assert.equal(await sheet.locator('.file-line', { hasText: 'Excel' }).getByRole('button', { name: 'Show in Files' }).isEnabled(), true);
  // A guarded action refreshes the state view; the same artifacts ask nothing again.
  await page.getByRole('button', { name: 'Make the decision log' }).click();
  await page.getByText('Decision log made').waitFor();
  assert.equal((await sent(page, 'final_files')).length, 1);
  assert.equal(await refused.count(), 1);
  // A finished step changes the artifacts: the next good answer clears the line.
  await page.evaluate((next) => {
    window.answers.get_state = next;
  }, projectView({ artifacts: artifacts('a', 'b') }));
  await page.getByRole('button', { name: 'Make the decision log' }).click();
  await refused.waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('region', { name: 'Your final document' }).count(), 1);
  assert.deepEqual(await sent(page, 'open_export'), [{ path: files[1].path }]);
  // Each file's whole place is on the card, to select and copy.
  assert.deepEqual(await sheet.locator('.file-place').allTextContents(), files.map((f) => f.path));
  await page.close();
});

test('the final document without a desktop: no Open or Show in Files, a note that says why, and each file\'s place', async () => {
  const files = [
    { kind: 'word', path: '/home/you/.local/share/fernhive/projects/alpha/exports/final-1/alpha-document.docx' },
    { kind: 'pdf', path: '/home/you/.local/share/fernhive/projects/alpha/exports/final-1/alpha-document.pdf' },
  ];
  for (const colorScheme of ['light', 'dark']) {
    const page = await shareTab(projectView({ artifacts: artifacts('a') }), {
      colorScheme,
      answers: { final_files: { files, notes: [], open: '', desktop: false } },
    });
    const sheet = page.getByRole('region', { name: 'Your final document' });
    await sheet.waitFor();
    assert.equal(
      await sheet.locator('.no-desktop').textContent(),
      "Fernhive is running without a desktop here, so it cannot open these files or show them in a file manager. Each file's place is below: open it from there, or copy it to a computer with a desktop.",
    );
    assert.equal(await sheet.getByRole('button').count(), 0, 'nothing is offered that cannot work');
    const places = sheet.locator('.file-place');
    assert.deepEqual(await places.allTextContents(), files.map((f) => f.path));
    // The place can be selected whole, and is not cut: it wraps inside the card.
    const fits = await places.first().evaluate((el) => {
      const card = el.closest('section').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return getComputedStyle(el).userSelect !== 'none' && r.right <= card.right && el.scrollWidth <= el.clientWidth + 1;
    });
    assert.equal(fits, true, colorScheme);
    await sheet.screenshot({ path: screenshotPath(`final-document-no-desktop-${colorScheme}.png`) });
    assert.deepEqual(await sent(page, 'open_export'), []);
    await page.close();
  }
});

test('exports over the preview: nothing to export before a result, then the package, the decision log and a saved result', async () => {
  const before = await previewResults(lab.browser, lab.server);
  const sheet = before.getByRole('region', { name: 'Export everything' });
  await sheet.getByText('Nothing to export until a step has produced a result.').waitFor();
  assert.equal(await sheet.getByRole('button', { name: 'Export everything' }).isDisabled(), true);
  assert.equal(await sheet.getByRole('button', { name: 'Export run report · Markdown + PDF' }).isDisabled(), false);
  assert.equal(await sheet.getByRole('button', { name: 'Make the decision log' }).isDisabled(), false);
  assert.match(await before.getByRole('region', { name: 'Make documents and slides' }).textContent(), /Run the steps first\. The files are made from their results\./);
  await before.close();

  for (const colorScheme of ['light', 'dark']) {
    const page = await previewResults(lab.browser, lab.server, { results: 2, colorScheme });
    const exports = page.getByRole('region', { name: 'Export everything' });
    await exports.getByText('Add a note for whoever opens it').click();
    await exports.getByLabel('Note').fill('Open the steps folder first.');
    await exports.getByRole('button', { name: 'Export everything' }).click();
    await exports.getByText('Exported 8 files').waitFor();
    await exports.getByText("No single document is marked as final. Each step's result is in the steps folder.").waitFor();
    await exports.getByText('Nothing was added for: sources').waitFor();
    assert.deepEqual((await sent(page, 'export_package'))[0], { runInstructions: 'Open the steps folder first.' });
    await exports.getByRole('button', { name: 'Make the decision log' }).click();
    await exports.getByText('Decision log made').waitFor();
    await exports.getByText('Read it here').click();
    assert.match(await exports.locator('pre').textContent(), /^# Decision log/);
    await exports.getByRole('button', { name: 'Export run report · Markdown + PDF' }).click();
    await page.locator('.notice.error').waitFor();
    assert.equal(await exports.locator('.field-error').count(), 0);

    const client = page.getByRole('region', { name: 'Make documents and slides' });
    await client.getByLabel('Folder').fill('  /home/you/Vault/  ');
    await client.getByRole('button', { name: 'Save it there' }).click();
    await client.getByText('Saved as launch-notes - result.md.').waitFor();
    assert.deepEqual(await sent(page, 'save_result_to_folder'), [{ stage: 'draft', folder: '/home/you/Vault/' }]);
    await page.screenshot({ path: screenshotPath(`results-exports-${colorScheme}.png`), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('client files: both choices at None disable the button, and a deck alone sends no document step', async () => {
  const view = projectView({ artifacts: artifacts('a', 'b'), look: null });
  const page = await shareTab(view, {
    answers: {
      final_files: { files: [], notes: [], open: '' },
      export_client_files: { files: [{ kind: 'deck', path: '/home/you/exports/client-1/alpha-deck.pptx' }], notes: ['The deck has 6 slides.'] },
    },
  });
  const panel = page.getByRole('region', { name: 'Make documents and slides' });
  const make = panel.getByRole('button', { name: 'Make the files' });
  assert.equal(await panel.getByLabel('Which result is the document?').inputValue(), '');
  assert.equal(await make.isDisabled(), true);
  assert.match(await panel.locator('.template-line').textContent(), /The files use Fernhive's own look\./);
  await panel.getByLabel('Which result is the deck?').selectOption({ label: 'Step B' });
  await panel.getByLabel('Subtitle on the front').fill('For the team');
  await make.click();
  await panel.locator('.file-line', { hasText: 'PowerPoint deck' }).waitFor();
  assert.deepEqual(await sent(page, 'export_client_files'), [{ documentStep: null, deckStep: 'b', subtitle: 'For the team' }]);
  assert.equal(await panel.locator('.file-line .type-tile').textContent(), 'Ppt');
  await panel.getByRole('button', { name: 'Change the template' }).click();
  await page.getByRole('tab', { name: 'Sources', selected: true }).waitFor();
  await page.close();
});

test('a panel shows only its latest error: each new action clears the one before', async () => {
  const view = projectView({ artifacts: artifacts('a', 'b'), look: null });
  const page = await shareTab(view, {
    answers: {
      final_files: { files: [], notes: [], open: '' },
      save_result_to_folder: { reject: 'cannot create /home/you/Vault/alpha - Step B.md: Permission denied (os error 13)' },
      export_client_files: { reject: 'cannot create /home/you/alpha/exports/client-1: Operation not permitted (os error 1)' },
      export_package: { reject: 'cannot create /home/you/alpha/exports: Operation not permitted (os error 1)' },
      export_run_report: { reject: 'Run report blocked: a possible secret was found in an artifact' },
    },
  });
  const client = page.getByRole('region', { name: 'Make documents and slides' });
  await client.getByLabel('Folder').fill('/home/you/Vault');
  // The refusal shows once: on the form's own line, not again in the project's notice.
  await afterGuard(page, () => client.getByRole('button', { name: 'Save it there' }).click());
  assert.deepEqual(await client.locator('.field-error').allTextContents(), [
    'cannot create /home/you/Vault/alpha - Step B.md: Permission denied (os error 13)',
  ]);
  assert.equal(await page.locator('.notice.error').count(), 0);
  await client.getByLabel('Which result is the deck?').selectOption({ label: 'Step B' });
  await client.getByRole('button', { name: 'Make the files' }).click();
  await client.locator('.field-error', { hasText: 'client-1' }).waitFor();
  assert.deepEqual(await client.locator('.field-error').allTextContents(), [
    'cannot create /home/you/alpha/exports/client-1: Operation not permitted (os error 1)',
  ]);

  const exports = page.getByRole('region', { name: 'Export everything' });
  await exports.getByRole('button', { name: 'Export everything' }).click();
  await exports.locator('.field-error', { hasText: 'exports: Operation not permitted' }).waitFor();
  // The run report's failure shows in the frame's notice alone, and the package's error is gone.
  await exports.getByRole('button', { name: 'Export run report · Markdown + PDF' }).click();
  await page.locator('.notice.error', { hasText: 'Run report blocked' }).waitFor();
  assert.equal(await exports.locator('.field-error').count(), 0);
  assert.equal(await page.locator('.notice.error').count(), 1);
  await page.close();
});

test('the app panel offers what the project can open and lists its files by size', async () => {
  const files = [
    { path: 'app/main.py', bytes: 900 },
    { path: 'app/data.json', bytes: 3500 },
  ];
  const cases = [
    [{ page: true, opens: true, why: null }, 'Open the app', 'quiet', /Opens in your browser from this computer/, 'light'],
    [{ page: true, opens: true, why: null }, 'Open the app', 'quiet', /Opens in your browser from this computer/, 'dark'],
    [{ page: true, opens: false, why: 'it needs a server' }, null, 'primary', /This app cannot be opened here: it needs a server\. You can still open its files\./, 'light'],
    [{ page: false, opens: false, why: null }, null, 'primary', /This app has no web page to open\. Its README says how to run it\./, 'light'],
  ];
  for (const [app, open, showClass, line, colorScheme] of cases) {
    const page = await shareTab(projectView({ code_files: files, app }), {
      colorScheme,
      answers: { final_files: { files: [], notes: [], open: '' }, reveal_code: { reject: 'the code folder is gone' } },
    });
    const panel = page.getByRole('region', { name: 'Your app' });
    assert.match(await panel.textContent(), line);
    assert.equal(await panel.getByRole('button', { name: 'Open the app' }).count(), open ? 1 : 0);
    assert.equal(await panel.getByRole('button', { name: 'Show the files' }).getAttribute('class'), showClass);
    assert.deepEqual(await panel.getByRole('list', { name: 'Files' }).locator('.muted').allTextContents(), ['900 bytes', '3 KB']);
    if (open) {
      await panel.scrollIntoViewIfNeeded();
      await page.screenshot({ path: screenshotPath(`results-your-app-${colorScheme}.png`) });
    }
    await afterGuard(page, () => panel.getByRole('button', { name: 'Show the files' }).click());
    await panel.locator('.field-error', { hasText: 'the code folder is gone' }).waitFor();
    assert.equal(await page.locator('.notice.error').count(), 0, 'the refusal shows once, on the panel');
    await page.close();
  }
});

test('continuing: the wizard opens on the brief with the results and a suggested name', async () => {
  const page = await previewResults(lab.browser, lab.server, { results: 1 });
  await pickDestination(page, 'Continue in a new project', 'Continue in a new project');
  const panel = page.getByRole('region', { name: 'Continue in a new project' });
  const kind = panel.getByLabel('What should the new project do?');
  // Running code is off in the preview, so the offer has no app development.
  assert.equal(await kind.inputValue(), 'custom');
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'use_cases'));
  assert.equal(await kind.inputValue(), 'custom');
  assert.equal(await panel.getByRole('checkbox', { name: 'Shape the piece' }).isChecked(), true);
  await panel.getByRole('button', { name: 'Set up the new project' }).click();
  await page.getByRole('heading', { name: 'Your brief' }).waitFor();
  await page.getByText('Continuing from launch-notes. 1 result is ready to use as sources, and the two projects will be linked.').waitFor();
  assert.equal(await page.getByLabel('Project name').inputValue(), 'launch-notes-next');
  assert.match(await page.getByLabel('What would you like to achieve?').inputValue(), /^Continue from the project "launch-notes"\./);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('continuing: the brief follows the use case until it is edited, and nothing starts without a result or a brief', async () => {
  const useCases = [
    { id: 'writing', name: 'Writing & editing' },
    { id: 'app_development', name: 'App development' },
  ];
  const page = await shareTab(projectView({ artifacts: artifacts('a', 'c') }), {
    answers: { final_files: { files: [], notes: [], open: '' }, use_cases: useCases, list_projects: ['alpha'] },
  });
  await pickDestination(page, 'Continue in a new project', 'Continue in a new project');
  const panel = page.getByRole('region', { name: 'Continue in a new project' });
  const kind = panel.getByLabel('What should the new project do?');
  const brief = panel.getByLabel('Brief for the new project');
  await page.waitForFunction(() => document.querySelector('.continue-panel select').value === 'app_development');
  assert.match(await brief.inputValue(), /^Build a small working prototype of what the project "alpha" recommends\./);
  await kind.selectOption('writing');
  assert.match(await brief.inputValue(), /^Continue from the project "alpha"\./);
  await brief.fill('Make a one-page summary.');
  await kind.selectOption('app_development');
  assert.equal(await brief.inputValue(), 'Make a one-page summary.');
  // The last finished step is ticked at first.
  assert.equal(await panel.getByRole('checkbox', { name: 'Step C' }).isChecked(), true);
  const setUp = panel.getByRole('button', { name: 'Set up the new project' });
  await brief.fill('   ');
  assert.equal(await setUp.isDisabled(), true);
  await brief.fill('Build it.');
  await panel.getByRole('checkbox', { name: 'Step C' }).uncheck();
  assert.equal(await setUp.isDisabled(), true);
  await page.close();
});

test('links: a project linked both ways is in the linked line and never a candidate', async () => {
  const links = { from: ['beta', 'gamma'], to: ['beta'] };
  const page = await shareTab(projectView({ links }), {
    answers: {
      final_files: { files: [], notes: [], open: '' },
      use_cases: { reject: 'no use cases' },
      list_projects: ['alpha', 'beta', 'gamma', 'delta'],
      link_project: { reject: 'delta is archived' },
    },
  });
  const line = page.locator('.linked-line');
  assert.equal(await line.textContent(), 'LinkedBuilt from betagammaContinued in beta');
  await pickDestination(page, 'Continue in a new project', 'Continue in a new project');
  const panel = page.getByRole('region', { name: 'Continue in a new project' });
  assert.match(await panel.textContent(), /Run a step first\. A new project starts from finished results\./);
  const choice = panel.getByLabel('Project this one was built from');
  assert.deepEqual(await choice.locator('option').allTextContents(), ['Choose a project', 'delta']);
  assert.equal(await panel.getByRole('button', { name: 'This project was built from it' }).isDisabled(), true);
  await choice.selectOption('delta');
  await panel.getByRole('button', { name: 'This project was built from it' }).click();
  await panel.locator('.field-error', { hasText: 'delta is archived' }).waitFor();
  await panel.locator('li', { hasText: 'gamma' }).getByRole('button', { name: 'Remove the link' }).click();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'unlink_project'));
  assert.deepEqual(await sent(page, 'unlink_project'), [{ from: 'gamma' }]);
  await line.getByRole('button', { name: 'gamma' }).click();
  await page.waitForFunction(() => window.calls.some(([c, a]) => c === 'open_project' && a.name === 'gamma'));
  await page.close();
});

test('each destination sheet looks finished in light and dark', async () => {
  const destinations = [
    ['Documents & slides', 'Make documents and slides'],
    ['Continue in a new project', 'Continue in a new project'],
    ['Notion', 'Send to Notion'],
    ['GitHub', 'Send to GitHub'],
    ['Post drafts', 'Post drafts'],
  ];
  for (const colorScheme of ['light', 'dark']) {
    const page = await previewResults(lab.browser, lab.server, { results: 5, colorScheme });
    for (const [name, heading] of destinations) {
      await pickDestination(page, name, heading);
      await page.getByRole('region', { name: heading }).scrollIntoViewIfNeeded();
      const slug = heading.toLowerCase().replace(/[^a-z]+/g, '-');
      await page.screenshot({ path: screenshotPath(`results-${slug}-${colorScheme}.png`) });
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('once every step has a result, the final document shows on Results & sharing and on Plan & work', async () => {
  const page = await previewResults(lab.browser, lab.server, { results: 5 });
  const sheet = page.getByRole('region', { name: 'Your final document' });
  await sheet.waitFor();
  assert.deepEqual(await sheet.locator('.file-line strong').allTextContents(), ['Word document', 'PDF']);
  assert.deepEqual(await sheet.locator('.file-line .muted').allTextContents(), ['project-document.docx', 'project-document.pdf']);
  await sheet.locator('.file-line', { hasText: 'PDF' }).getByRole('button', { name: 'Show in Files' }).click();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'reveal_export'));
  await page.getByRole('tab', { name: 'Plan & work' }).click();
  await page.getByRole('heading', { name: 'All steps have results' }).waitFor();
  await page.getByRole('region', { name: 'Your final document' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});
