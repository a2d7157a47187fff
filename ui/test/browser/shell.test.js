// The shell and Home in Chromium: the preview over the in-page responder, and a fake bridge where
// the transport path matters.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';

const lab = labSuite();

async function shell(query = '', options = {}) {
  const page = await lab.browser.newPage(options);
  await page.goto(`${lab.server.url}/lab.html?show=shell${query}`);
  await page.locator('.shell').waitFor();
  return page;
}

const sidebarWidth = (page) =>
  page.locator('.shell').evaluate((el) => getComputedStyle(el).getPropertyValue('--sidebar-w').trim());

test('the plain-browser Home: preview notice, welcome, then a seeded project row', async () => {
  const empty = await shell('', { paused: true });
  await empty.getByText('The review board for your AI agents.').waitFor();
  assert.equal(await empty.locator('.notice.preview-note').textContent(), 'Design preview · Sample projects and results. No real AI calls.');
  assert.equal(await empty.getByRole('heading', { level: 1 }).textContent(), 'All projects');
  await empty.screenshot({ path: screenshotPath('home-empty-light.png') });
  await empty.emulateMedia({ colorScheme: 'dark' });
  await empty.screenshot({ path: screenshotPath('home-empty-dark.png') });

  const page = await shell('&seed=1&archived', { paused: true });
  const row = page.getByRole('list', { name: 'Projects' }).getByRole('listitem');
  await row.first().waitFor();
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('.status-pill').textContent(), 'Needs approval');
  assert.equal(await row.locator('.run-count').textContent(), '0 of 5 steps');
  assert.equal(await row.locator('.run-text .meta').textContent(), 'Writing & editing · 10 min ago');
  assert.equal(await row.getByRole('button', { name: /launch-notes/ }).getAttribute('title'), 'Open launch-notes (Ctrl+1)');
  assert.equal(await page.locator('.archived-projects summary').textContent(), 'Archived 1');
  assert.equal(await page.locator('.crew-record summary').textContent(), 'How your crews have done from 2 projects on this computer');
  const one = await shell('&seed=1', { paused: true });
  await one.locator('.crew-record summary').waitFor();
  assert.equal(await one.locator('.crew-record summary').textContent(), 'How your crews have done from 1 project on this computer');
  await one.close();

  // Archive from the row menu, then restore.
  await row.getByLabel('More for launch-notes').click();
  await row.getByRole('button', { name: /Archive/ }).click();
  await page.getByText('launch-notes is archived. Its work is kept, and you can restore it below.').waitFor();
  await page.getByText('The review board for your AI agents.').waitFor();
  await page.locator('.archived-projects summary').click();
  await page.getByRole('button', { name: 'Restore launch-notes' }).click();
  await page.getByText('launch-notes is back in your projects.').waitFor();
  assert.deepEqual(page.errors, []);
});

test('search filters by every word without renumbering the rows', async () => {
  const page = await shell('&seed=11');
  await page.getByRole('list', { name: 'Projects' }).getByRole('listitem').first().waitFor();
  const titles = () => page.locator('.project-list .run-row').evaluateAll((els) => els.map((el) => el.title));
  assert.equal((await titles()).length, 11);
  assert.equal((await titles())[9], 'Open project-10');
  await page.getByLabel('Find a project').fill('q3 project-3');
  assert.deepEqual(await titles(), ['Open project-3 (Ctrl+3)']);
  await page.getByLabel('Find a project').fill('nothing here');
  assert.equal(await page.getByRole('heading', { name: 'No projects match “nothing here”' }).count(), 1);
  await page.getByRole('button', { name: 'Clear search' }).click();
  assert.equal((await titles()).length, 11);
});

test('palette: fuzzy matching, grouping, keys and actions', async () => {
  const page = await shell('&seed=2');
  await page.getByRole('list', { name: 'Projects' }).getByRole('listitem').first().waitFor();
  await page.keyboard.press('Control+k');
  const dialog = page.getByRole('dialog', { name: 'Command palette' });
  await dialog.waitFor();
  const options = () => dialog.getByRole('option').evaluateAll((els) => els.map((el) => el.firstChild.textContent));
  const groups = () => dialog.locator('.palette-group').allTextContents();
  assert.deepEqual(await options(), ['New project', 'Open settings', 'launch-notes', 'project-2']);
  assert.deepEqual(await groups(), ['Actions', 'Projects']);
  await page.keyboard.type('set');
  assert.deepEqual(await options(), ['Open settings']);
  await page.getByRole('textbox', { name: 'Search' }).fill('np');
  assert.deepEqual(await options(), ['New project']);
  await page.getByRole('textbox', { name: 'Search' }).fill('zzz');
  assert.equal(await dialog.getByText('Nothing matches. Clear the search to see everything.').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 0);

  // Inside a project the sections follow; Down then Enter runs the second item.
  await page.keyboard.press('Meta+2');
  await page.getByRole('heading', { level: 1, name: 'project-2' }).waitFor();
  const openRow = page.getByRole('group', { name: 'Open project project-2' });
  assert.equal(await openRow.locator('.meta').textContent(), 'Needs approval');
  assert.equal(await openRow.locator('.run-count').textContent(), '0/5');
  await page.keyboard.press('Meta+k');
  assert.deepEqual(await groups(), ['Actions', 'Projects', 'Sections']);
  assert.deepEqual((await options()).slice(4), [
    'Plan & work of project-2',
    'Sources of project-2',
    'Your crew of project-2',
    'Results & sharing of project-2',
    'Usage & limits of project-2',
  ]);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  assert.equal(await dialog.count(), 0);

  // Ctrl+3 with two projects lets the key through; Ctrl+Shift+N and Ctrl+Alt+K do nothing.
  const prevented = (combo) =>
    page.evaluate((c) => {
      const event = new KeyboardEvent('keydown', { key: c.key, ctrlKey: true, shiftKey: !!c.shift, altKey: !!c.alt, cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    }, combo);
  assert.equal(await prevented({ key: '3' }), false);
  assert.equal(await prevented({ key: 'N', shift: true }), false);
  assert.equal(await prevented({ key: 'k', alt: true }), false);
  assert.equal(await dialog.count(), 0);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Settings');
});

test('sidebar: stored widths, dragging limits, and the hide shortcut', async () => {
  const page = await shell();
  for (const [stored, width] of [
    ['199', '248px'],
    ['361', '248px'],
    ['wide', '248px'],
    ['200', '200px'],
    ['360', '360px'],
  ]) {
    await page.evaluate((w) => localStorage.setItem('noxel-sidebar-w', w), stored);
    await page.reload();
    await page.locator('.shell').waitFor();
    assert.equal(await sidebarWidth(page), width, `stored ${stored}`);
  }
  const sash = page.getByRole('separator', { name: 'Resize the sidebar' });
  const box = await sash.boundingBox();
  await page.mouse.move(box.x + 0.5, box.y + 200);
  await page.mouse.down();
  await page.mouse.move(150, 300);
  assert.equal(await sidebarWidth(page), '200px');
  assert.match(await sash.getAttribute('class'), /\bdrag\b/);
  await page.mouse.move(500, 300);
  await page.mouse.up();
  assert.equal(await sidebarWidth(page), '360px');
  assert.equal(await page.evaluate(() => localStorage.getItem('noxel-sidebar-w')), '360');
  await sash.focus();
  await page.keyboard.press('ArrowLeft');
  assert.equal(await sidebarWidth(page), '344px');

  // The control that had the focus goes with the sidebar, or is hidden once it shows again: the focus
  // moves to the button that does the opposite.
  const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label'));
  await page.keyboard.press('Control+\\');
  assert.equal(await page.evaluate(() => localStorage.getItem('noxel-sidebar-hidden')), '1');
  assert.equal(await page.locator('nav.sidebar').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Show the sidebar' }).isVisible(), true);
  assert.equal(await focused(), 'Show the sidebar', 'from the sash, hidden with the sidebar');
  await page.getByRole('button', { name: 'Show the sidebar' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('noxel-sidebar-hidden')), '0');
  assert.equal(await focused(), 'Hide the sidebar');
  await page.getByRole('button', { name: 'Hide the sidebar' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('noxel-sidebar-hidden')), '1');
  assert.equal(await focused(), 'Show the sidebar');
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'Hide the sidebar', 'from the keyboard too');
});

test('sidebar: the screen on show is marked; a created project takes the focus, its name shown whole', async () => {
  const page = await shell('&seed=1&keys=R12');
  const sidebar = page.locator('nav.sidebar');
  const marked = () =>
    sidebar.locator('.sidebar-bottom button').evaluateAll((els) =>
      els.filter((el) => el.getAttribute('aria-current') === 'page').map((el) => el.firstChild.textContent.trim()),
    );
  const looks = () =>
    sidebar.locator('.sidebar-bottom button').evaluateAll((els) => els.map((el) => getComputedStyle(el).backgroundColor));
  for (const [button, heading] of [
    ['Decision inbox', 'Decision inbox'],
    ['New project', 'New project'],
    ['Memory', 'Memory'],
    ['Settings', 'Settings'],
    ['All projects', 'All projects'],
  ]) {
    await sidebar.getByRole('button', { name: new RegExp(`^${button}`) }).click();
    await page.getByRole('heading', { level: 1, name: heading }).waitFor();
    assert.deepEqual(await marked(), [button]);
    const backgrounds = await looks();
    const index = ['All projects', 'Decision inbox', 'New project', 'Memory', 'Settings'].indexOf(button);
    assert.equal(backgrounds.filter((b) => b === backgrounds[index]).length, 1, `${button} is drawn apart from the others: ${backgrounds}`);
  }

  // A name the wizard makes from a brief is wider than one line of the row: the row shows it whole,
  // on more lines, and offers it as its tooltip too.
  await sidebar.getByRole('button', { name: /^New project/ }).click();
  await page.getByRole('radio', { name: /Writing/ }).click();
  await page.getByLabel('What would you like to achieve?').fill('Please help me write about the Q3 churn numbers for our board meeting');
  const name = await page.getByLabel('Project name').inputValue();
  await page.getByRole('button', { name: 'Create project' }).click();
  await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
  assert.equal(
    await page.evaluate(() => document.activeElement.tagName + ' ' + document.activeElement.textContent),
    `H1 ${name}`,
    'the focus goes to the project the button opened',
  );
  const row = sidebar.getByRole('group', { name: `Open project ${name}` });
  const shown = await row.locator('strong').evaluate((el) => {
    const inner = el.getBoundingClientRect();
    const outer = el.closest('.run-row').getBoundingClientRect();
    return {
      clipped: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight,
      inside: inner.right <= outer.right && inner.bottom <= outer.bottom,
      lines: Math.round(inner.height / parseFloat(getComputedStyle(el).lineHeight)),
    };
  });
  assert.deepEqual(shown, { clipped: false, inside: true, lines: 2 }, name);
  assert.equal(await row.getAttribute('title'), name);
  assert.deepEqual(await marked(), [], 'the open project\u2019s row marks its screen');
});

test('attention: polled every 3,000 ms, a turn skipped while one is pending', async () => {
  const page = await shell('&bridge', { paused: true });
  const polls = () => page.evaluate(() => window.calls.filter(([c]) => c === 'attention_status').length);
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'attention_status'));
  assert.equal(await polls(), 1);
  assert.deepEqual(await page.evaluate(() => window.calls.find(([c]) => c === 'attention_status')[1]), { takeOpen: true });
  await page.clock.runFor(2999);
  assert.equal(await polls(), 1);
  await page.clock.runFor(1);
  assert.equal(await polls(), 2);
  await page.evaluate(() => {
    window.hold = true;
  });
  await page.clock.runFor(3000);
  assert.equal(await polls(), 3);
  await page.clock.runFor(6000);
  assert.equal(await polls(), 3, 'turns are skipped while the call is pending');
  await page.evaluate(() => {
    window.hold = false;
    window.held();
  });
  await page.clock.runFor(3000);
  assert.equal(await polls(), 4);
});

test('attention answers: unreadable decisions, a failing poll, and opening the inbox', async () => {
  const page = await shell('&bridge', { paused: true });
  await page.evaluate(() => {
    window.answers.attention_status = { enabled: true, count: 4, errors: 1, last_error: null, open_inbox: false };
  });
  await page.clock.runFor(3000);
  const strip = page.locator('.attention-strip');
  await strip.waitFor();
  assert.equal(await strip.locator('span').textContent(), 'Some project decisions could not be read.');
  assert.equal(await page.getByLabel('4 items need input').textContent(), '4');

  await page.evaluate(() => {
    window.answers.attention_status = { reject: 'journal is locked' };
  });
  await page.clock.runFor(3000);
  await page.getByText('Decision alerts could not be checked. Open the inbox to review pending work.').waitFor();

  await page.evaluate(() => {
    window.answers.attention_status = { enabled: true, count: 1, errors: 0, last_error: null, open_inbox: true };
  });
  await page.clock.runFor(3000);
  await page.getByRole('heading', { level: 1, name: 'Decision inbox' }).waitFor();
  assert.equal(await strip.count(), 0, 'no strip on the inbox');
});

test('screenshots of Home with projects, light and dark: the scheme\u2019s colours, every row whole in the width', async () => {
  const page = await shell('&seed=3', { colorScheme: 'dark' });
  await page.getByRole('list', { name: 'Projects' }).getByRole('listitem').first().waitFor();
  // What each picture is for: the page and its rows drawn in the scheme, three rows, none wider than the view.
  const look = () =>
    page.evaluate(() => {
      const lightness = (rgb) => {
        const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).map(Number);
        return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
      };
      const rows = [...document.querySelectorAll('.project-list .project-row')];
      const content = document.querySelector('.content');
      return {
        page: lightness(getComputedStyle(document.body).backgroundColor),
        ink: lightness(getComputedStyle(rows[0].querySelector('.run-text > :first-child')).color),
        rows: rows.length,
        within: rows.every((r) => r.getBoundingClientRect().right <= content.getBoundingClientRect().right),
        scrollsAcross: content.scrollWidth > content.clientWidth,
      };
    });
  const cases = [
    // scheme, width, file
    ['dark', 1120, 'home-projects-dark.png'],
    ['light', 1120, 'home-projects-light.png'],
    ['light', 720, 'home-projects-light-narrow.png'],
  ];
  for (const [scheme, width, file] of cases) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width, height: width === 720 ? 900 : 780 });
    const seen = await look();
    const dark = scheme === 'dark';
    assert.ok(dark ? seen.page < 0.2 && seen.ink > 0.7 : seen.page > 0.85 && seen.ink < 0.3, `${file}: page ${seen.page}, names ${seen.ink}`);
    assert.deepEqual([seen.rows, seen.within, seen.scrollsAcross], [3, true, false], file);
    await page.screenshot({ path: screenshotPath(file), animations: 'disabled' });
  }
});

test('the stress shortcut works in the preview and only where the application offers it', async () => {
  const preview = await shell('', { paused: true });
  await preview.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
  await preview.keyboard.press('Control+Shift+S');
  await preview.getByRole('heading', { name: 'Transcript stress' }).waitFor();

  const desktop = await shell('&bridge', { paused: true });
  await desktop.evaluate(() => {
    window.answers.app_info = { stress_mode: false, swept_orphans: 0 };
  });
  await desktop.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
  await desktop.keyboard.press('Control+Shift+S');
  await desktop.keyboard.press('Meta+Shift+s');
  assert.equal(await desktop.getByRole('heading', { name: 'Transcript stress' }).count(), 0);
});
