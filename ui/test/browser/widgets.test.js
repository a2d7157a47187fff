// The shared widgets mounted on their own in Chromium.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite } from './harness.js';

const suite = labSuite();

async function lab(show, options) {
  const page = await suite.browser.newPage(options);
  await page.goto(`${suite.server.url}/lab.html?show=${show}`);
  await page.locator('#root > *').first().waitFor();
  return page;
}

const events = (page) => page.evaluate(() => window.events);

test('tab strip: roles, one tab stop, badges, panel links, and selection that follows the keys', async () => {
  const page = await lab('tabs');
  const tabs = page.getByRole('tab');
  assert.equal(await page.getByRole('tablist', { name: 'Project sections' }).count(), 1);
  assert.deepEqual(await tabs.evaluateAll((els) => els.map((el) => [el.id, el.tabIndex, el.getAttribute('aria-selected')])), [
    ['tab-panel-plan', 0, 'true'],
    ['tab-panel-sources', -1, 'false'],
    ['tab-panel-crew', -1, 'false'],
    ['tab-panel-results', -1, 'false'],
  ]);
  assert.deepEqual(await page.locator('.tab-badge').allTextContents(), ['2']);
  assert.deepEqual(await tabs.evaluateAll((els) => els.map((el) => el.getAttribute('aria-controls'))), [
    'tab-panel',
    null,
    null,
    null,
  ]);

  await tabs.first().focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Home');
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('x');
  assert.deepEqual(await events(page), ['results', 'crew', 'plan', 'results', 'plan']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-panel-plan');

  await page.getByRole('tab', { name: 'Sources' }).click();
  assert.equal(await page.getByRole('tab', { name: 'Sources' }).getAttribute('aria-controls'), 'tab-panel');
  assert.equal(await page.getByRole('tabpanel').textContent(), 'sources');
});

test('radio group keys skip disabled radios, click and focus; other elements are left alone', async () => {
  const page = await lab('radios');
  await page.getByRole('radio', { name: 'one' }).focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'three');
  assert.equal(await page.getByRole('radio', { name: 'three' }).getAttribute('aria-checked'), 'true');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  await page.getByRole('textbox', { name: 'Not a radio' }).focus();
  await page.keyboard.press('Home');
  assert.deepEqual(await events(page), ['three', 'one', 'three']);
});

const knobX = (page) =>
  page.locator('.liquid-knob').evaluate((el) => {
    const m = /translateX\(([-\d.e]+)px\)/.exec(el.style.transform);
    return m ? Number(m[1]) : null;
  });

test('toggle switch: shows the value it is given, and its knob springs back from where it is', async () => {
  const page = await lab('toggle', { paused: true });
  const toggle = page.getByRole('switch', { name: 'Notify me' });
  assert.equal(await toggle.getAttribute('aria-checked'), 'false');
  assert.equal(await knobX(page), 0);

  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-checked'), 'true');
  assert.match(await toggle.getAttribute('class'), /\bon\b/);
  await page.clock.runFor(80);
  const midway = await knobX(page);
  assert.ok(midway > 1 && midway < 17, `knob moving at ${midway}`);
  assert.match(await page.locator('.liquid-knob').evaluate((el) => el.style.transform), /scale\(/);

  // A second press before it rests reverses from the current place: no jump to either end.
  await page.getByText('Notify me', { exact: true }).click();
  assert.equal(await toggle.getAttribute('aria-checked'), 'false');
  await page.clock.runFor(17);
  const reversed = await knobX(page);
  assert.ok(Math.abs(reversed - midway) < 6, `knob at ${reversed} after reversing from ${midway}`);

  await page.clock.runFor(3000);
  assert.equal(await page.locator('.liquid-knob').evaluate((el) => el.style.transform), 'translateX(0px)');
  assert.deepEqual(await events(page), [true, false]);
});

test('toggle switch with reduced motion jumps to its end', async () => {
  const page = await lab('toggle', { paused: true, reducedMotion: 'reduce' });
  await page.getByRole('switch').click();
  assert.equal(await page.locator('.liquid-knob').evaluate((el) => el.style.transform), 'translateX(18px)');
});

test('panel, section intro, empty note, skeleton, status pill and monogram', async () => {
  const page = await lab('pieces');
  assert.equal(await page.locator('header.section-intro h2').textContent(), 'Sources');
  assert.equal(await page.locator('header.section-intro p.muted').textContent(), 'Files and pages the crew reads.');
  const panels = page.locator('section.panel');
  assert.equal(await panels.nth(0).locator('.panel-head h2').textContent(), 'Results');
  assert.equal(await panels.nth(0).locator('.panel-head p.muted').textContent(), 'Finished files appear here.');
  assert.equal(await panels.nth(0).locator('.panel-head > button').textContent(), 'Refresh');
  assert.equal(await panels.nth(1).locator('.panel-head p').count(), 0);
  assert.equal(await page.locator('p.empty').textContent(), 'Nothing yet.');

  const skeleton = page.getByRole('status', { name: 'Loading results' });
  assert.deepEqual(
    await skeleton.locator('.skeleton-line').evaluateAll((els) => els.map((el) => el.style.width)),
    ['92%', '78%', '64%'],
  );
  assert.equal(await skeleton.locator('.meta').textContent(), 'Loading results');
  assert.equal(await page.getByRole('status', { name: 'Loading one' }).locator('.skeleton-line').count(), 1);

  const unknown = page.locator('.status-pill.paused');
  assert.equal(await unknown.textContent(), '');
  assert.equal(await unknown.getAttribute('title'), 'Not a state');
  assert.equal(await page.locator('.status-pill.done').textContent(), 'Done');

  const mono = page.locator('.monogram.checking');
  assert.equal(await mono.textContent(), 'R');
  assert.equal(await mono.getAttribute('title'), 'reviewer');
  assert.equal(await mono.getAttribute('aria-hidden'), 'true');
});

test('splash: Space on "Skip introduction" completes it once, and the timer does not complete it again', async () => {
  const page = await lab('splash', { paused: true });
  const skip = page.getByRole('button', { name: 'Skip introduction' });
  assert.equal(await skip.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press('Space');
  await page.clock.runFor(3000);
  await page.keyboard.press('Escape');
  await skip.click();
  assert.deepEqual(await events(page), ['complete']);
});

test('appearance: the theme applies and stores at once; "Match this computer" stores "system"', async () => {
  const page = await lab('appearance', { colorScheme: 'dark' });
  const select = page.getByLabel('Theme');
  assert.equal(await select.inputValue(), 'system');
  assert.deepEqual(await select.locator('option').allTextContents(), ['Match this computer', 'Light', 'Dark']);

  await select.selectOption('light');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('fernhive-theme')), 'light');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(247, 243, 236)');

  await select.selectOption('system');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('fernhive-theme')), 'system');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(16, 27, 49)');

  await page.reload();
  assert.equal(await page.getByLabel('Theme').inputValue(), 'system');
});

test('appearance: palette cards are a radio group; keys select, apply and store at once', async () => {
  const page = await lab('appearance');
  const group = page.getByRole('radiogroup', { name: 'Color scheme' });
  const radios = group.getByRole('radio');
  assert.deepEqual(await radios.evaluateAll((els) => els.map((el) => [el.querySelector('strong').textContent, el.tabIndex])), [
    ['Fernhive', 0],
    ['Graphite', -1],
    ['Harbor', -1],
    ['Meadow', -1],
    ['Signal', -1],
  ]);
  assert.equal(await radios.first().getAttribute('aria-checked'), 'true');

  await radios.first().focus();
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => [document.documentElement.dataset.palette, localStorage.getItem('noxel-palette')].join()), 'signal,signal');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('strong').textContent), 'Fernhive');
  assert.equal(await page.evaluate(() => localStorage.getItem('noxel-palette')), 'classic');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => localStorage.getItem('noxel-palette')), 'graphite');
  assert.deepEqual(await radios.evaluateAll((els) => els.map((el) => el.getAttribute('aria-checked'))), [
    'false',
    'true',
    'false',
    'false',
    'false',
  ]);
  // The writer tint follows the palette.
  const sideWrite = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--side-write').trim());
  assert.equal(await sideWrite(), '#46515f');
  await radios.nth(2).click();
  assert.equal(await sideWrite(), '#2f6468');
});
