// What a person chose or typed, kept where the page promises, on the real program: the theme and
// crew colours across restarts of the browser mode (a new address each time, whose storage starts
// empty), the message to the coordinator across Close; and what the wizard and the palette show.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { openBrowser, screenshotPath } from '../browser/harness.js';
import { appSuite, launch, newProject, pageErrors, throwAwayHome } from './kit.js';

/** The look the page shows: the root's theme and crew colours. */
const look = (page) =>
  page.evaluate(() => ({ theme: document.documentElement.getAttribute('data-theme'), palette: document.documentElement.dataset.palette }));

/** Waits until the program's file holds `expected` (the page saves a choice without waiting for it). */
async function savedAs(file, expected) {
  const read = () => (existsSync(file) ? readFileSync(file, 'utf8') : null);
  const deadline = Date.now() + 120_000;
  while (read() !== JSON.stringify(expected) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(JSON.parse(read() ?? 'null'), expected);
}

async function openSettings(page) {
  await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Your workspace' }).click();
  await page.getByLabel('Theme').waitFor();
}

test('the theme and crew colours come back after the program restarts at a new address, the window\u2019s choice kept', async () => {
  const place = await throwAwayHome();
  const browser = await openBrowser();
  const saved = join(place.data, 'appearance.json');
  let program = null;
  try {
    program = await launch(place.env);
    // A page whose storage holds crew colours chosen before the program kept any, as the window kept them.
    const first = await browser.newPage({ fakeClock: false });
    await first.addInitScript(() => {
      if (localStorage.getItem('noxel-palette') === null) localStorage.setItem('noxel-palette', 'meadow');
    });
    await first.goto(program.url);
    await first.locator('.shell').first().waitFor();
    await first.waitForFunction(() => window.__FERNHIVE_BRIDGE__ !== undefined);
    await savedAs(saved, { palette: 'meadow', theme: 'system' });

    await openSettings(first);
    await first.getByLabel('Theme').selectOption('dark');
    await first.getByRole('radio', { name: /Harbor/ }).click();
    assert.deepEqual(await look(first), { theme: 'dark', palette: 'harbor' });
    await savedAs(saved, { palette: 'harbor', theme: 'dark' });
    const firstOrigin = program.origin;
    await first.close();
    await program.stop();
    program = null;

    program = await launch(place.env);
    assert.notEqual(program.origin, firstOrigin, 'the browser mode takes a new port at each start');
    const again = await browser.newPage({ fakeClock: false });
    await again.goto(program.url);
    await again.locator('.shell').first().waitFor();
    await again.waitForFunction(
      () => document.documentElement.getAttribute('data-theme') === 'dark' && document.documentElement.dataset.palette === 'harbor',
    );
    assert.equal(await again.evaluate(() => [localStorage.getItem('fernhive-theme'), localStorage.getItem('noxel-palette')].join(' ')), 'dark harbor');
    await openSettings(again);
    assert.equal(await again.getByLabel('Theme').inputValue(), 'dark');
    assert.equal(await again.getByRole('radio', { name: /Harbor/ }).getAttribute('aria-checked'), 'true');
    await again.screenshot({ path: screenshotPath('e2e-look-after-restart.png') });
    assert.deepEqual(pageErrors(again), []);
  } finally {
    await browser.close();
    if (program) await program.stop();
    await place.close();
  }
});

const suite = appSuite();

test('the message typed to the coordinator stays in its box over Close, as the panel says', async () => {
  const { app, page } = suite;
  await newProject(page, { card: /Writing/, brief: 'Write a short note on what callers ask about claims.', name: 'callers' });
  const open = page.getByRole('button', { name: 'Ask your coordinator' });
  await open.click();
  const panel = page.locator('#coordinator-panel');
  const box = panel.getByLabel('Your message');
  const message = 'Use 14 January as the board date, then redo the document.';
  await box.fill(message);
  app.ai.script({ status: 400, body: { error: { message: 'The request was refused.' } } });
  await panel.getByRole('button', { name: 'Send' }).click();
  await panel.getByRole('alert').filter({ hasText: 'Your message is still in the box below.' }).waitFor();
  assert.equal(await box.inputValue(), message);

  await panel.getByRole('button', { name: 'Close' }).click();
  await panel.waitFor({ state: 'detached' });
  await open.click();
  assert.equal(await page.locator('#coordinator-panel').getByLabel('Your message').inputValue(), message);
  // Still there after another tab, and what is typed next replaces it.
  await page.getByRole('tab', { name: 'Sources' }).click();
  await page.getByRole('tab', { name: /Plan & work/ }).click();
  if ((await page.locator('#coordinator-panel').count()) === 0) await open.click();
  const kept = page.locator('#coordinator-panel').getByLabel('Your message');
  assert.equal(await kept.inputValue(), message);
  await kept.fill('');
  await page.locator('#coordinator-panel').getByRole('button', { name: 'Close' }).click();
  await open.click();
  assert.equal(await page.locator('#coordinator-panel').getByLabel('Your message').inputValue(), '');
  assert.deepEqual(pageErrors(page), []);
});

test('a long file added through the wizard is said to be partly sent before the project opens', async () => {
  const { page } = suite;
  await page.locator('nav.sidebar').getByRole('button', { name: /New project/ }).click();
  await page.getByRole('radio', { name: /Writing/ }).click();
  await page.getByLabel('What would you like to achieve?').fill('Write a short note on the long file.');
  await page.getByLabel('Project name').fill('long-file');
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Choose files' }).click();
  await (await chooser).setFiles({ name: 'long.txt', mimeType: 'text/plain', buffer: Buffer.from('n'.repeat(40_000)) });
  await page.getByRole('button', { name: 'Create project' }).click();
  await page.getByRole('heading', { name: 'Project created' }).waitFor();
  assert.equal(
    await page.locator('.add-cut').textContent(),
    'Partly sent long.txt: Only the first 30,000 of its 40,000 characters reach a step; no step is ever given the other 10,000.',
  );
  await page.getByRole('button', { name: 'Open the project' }).click();
  await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
  assert.deepEqual(pageErrors(page), []);
});

test('the palette\u2019s search field shows where typing goes with a ring of the focus colour', async () => {
  const { page } = suite;
  await page.keyboard.press('Control+k');
  const field = page.getByRole('dialog', { name: 'Command palette' }).getByLabel('Search');
  await field.waitFor();
  assert.equal(await field.evaluate((el) => el === document.activeElement), true);
  const ring = await field.evaluate((el) => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--focus)';
    document.body.append(probe);
    const focus = getComputedStyle(probe).color;
    probe.remove();
    const style = getComputedStyle(el);
    return { focus, shadow: style.boxShadow, outline: style.outlineStyle };
  });
  assert.ok(ring.shadow.includes(ring.focus) && ring.shadow.includes('inset') && ring.shadow.includes('2px'), JSON.stringify(ring));
  assert.equal(ring.outline, 'none');
  await page.screenshot({ path: screenshotPath('e2e-palette-focus.png') });
  await page.keyboard.press('Escape');
});
