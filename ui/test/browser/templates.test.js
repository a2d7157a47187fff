// The template panel of the Sources tab over the preview responder, and the saved templates on Memory.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { projectTab, projectView } from './tab-kit.js';

const lab = labSuite();

/** The preview's launch-notes project with three sources, opened on Sources. */
async function previewPanel({ colorScheme = 'light' } = {}) {
  const page = await lab.browser.newPage({ paused: true, colorScheme, reducedMotion: 'reduce' });
  await page.addInitScript(() => sessionStorage.setItem('fernhive:tab', 'material'));
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.shell').waitFor();
  await page.evaluate(async () => {
    for (const path of ['/home/you/brand.docx', '/home/you/claims.pdf', '/home/you/REPORT.DOCX', '/home/you/data.xlsx']) {
      await window.labResponder.call('add_source_path', { path });
    }
  });
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  const panel = page.getByRole('region', { name: 'Template' });
  await panel.waitFor();
  return { page, panel };
}

const sent = (page, command) => page.evaluate((c) => window.calls.filter(([name]) => name === c).map(([, a]) => a), command);

test('a file preview offers only what the file has, and keeps what is ticked', async () => {
  const { page, panel } = await previewPanel();
  const choice = panel.getByLabel('File to use as a template');
  assert.deepEqual(await choice.locator('option').allTextContents(), ['Choose a file', 'brand.docx', 'claims.pdf', 'REPORT.DOCX']);
  await choice.selectOption({ label: 'claims.pdf' });
  await panel.getByRole('button', { name: 'See what it offers' }).click();
  const look = panel.getByRole('checkbox', { name: /^Look/ });
  await look.waitFor();
  assert.equal(await look.isDisabled(), true);
  assert.match(await panel.locator('.template-keep label').first().textContent(), /Not in this file$/);

  await choice.selectOption({ label: 'brand.docx' });
  await panel.getByRole('button', { name: 'See what it offers' }).click();
  await look.waitFor();
  assert.equal(await look.isChecked(), true);
  assert.match(await panel.locator('.template-keep label').first().textContent(), /Georgia headings, Source Sans 3 text, 10\.5 pt, US Letter, margins 25 mm, logo$/);
  for (const box of await panel.locator('.template-keep input').all()) await box.uncheck();
  assert.equal(await panel.getByRole('button', { name: 'Keep these' }).isDisabled(), true);
  await look.check();
  await page.screenshot({ path: screenshotPath('template-preview-light.png') });
  await panel.getByRole('button', { name: 'Keep these' }).click();
  await panel.getByText('Kept.').waitFor();
  assert.equal((await sent(page, 'use_template')).length, 1);
  assert.deepEqual((await sent(page, 'use_template'))[0], { sourceId: (await sent(page, 'template_preview'))[1].sourceId, look: true, outline: false, style: false });
  await panel.getByRole('button', { name: "Use Fernhive's look" }).waitFor();
  assert.deepEqual(page.errors, []);
});

test('the edit form sends an empty line between sections as a section', async () => {
  const look = { name: 'Board', from_id: 'starter', from_name: 'Board', look: null, has_logo: false, outline: ['Summary', 'Findings'], style: '' };
  const page = await projectTab(lab.browser, lab.server, 'material', projectView({ look }), { answers: { templates: { starters: [], shared: [] } } });
  const panel = page.getByRole('region', { name: 'Template' });
  assert.match(await panel.locator('.template-parts').textContent(), /Fernhive's own look/);
  assert.equal(await panel.getByRole('button', { name: "Use Fernhive's look" }).count(), 0);
  await panel.getByRole('button', { name: 'Edit sections and style' }).click();
  await panel.getByLabel('Sections, one per line').fill('Summary\n\nFindings');
  await panel.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'edit_template'));
  assert.deepEqual(await sent(page, 'edit_template'), [{ name: 'Board', outline: ['Summary', '', 'Findings'], style: '', keepLook: false }]);
});

test('the look summary names the page size', async () => {
  const cases = [
    [[216, 279], 'US Letter'],
    [[210, 297], 'A4'],
    [[200, 250], '200 by 250 mm'],
  ];
  for (const [page_mm, name] of cases) {
    const look = { name: 'Brand', from_id: 's1', from_name: 'brand.docx', look: { font: 'Inter', page_mm, accent: '1F6F43' }, has_logo: false, outline: [], style: '' };
    const page = await projectTab(lab.browser, lab.server, 'material', projectView({ look }), { answers: { templates: { starters: [], shared: [] } } });
    assert.equal(await page.locator('.template-parts dd').first().textContent(), `Inter, ${name}`);
    await page.close();
  }
});

test('a saved template is deleted at once, without a question', async () => {
  const page = await lab.browser.newPage({ paused: true });
  await page.goto(`${lab.server.url}/lab.html?show=shell&bridge`);
  await page.locator('.shell').waitFor();
  await page.evaluate(() => {
    const shared = [{ id: 'brand', template: { name: 'Brand', look: null, has_logo: false, outline: ['A', 'B'], style: 'Plain.' } }];
    window.answers.projects_overview = [];
    window.answers.templates = () => ({ starters: [], shared: window.calls.some(([c]) => c === 'delete_shared_template') ? [] : shared });
  });
  await page.locator('nav.sidebar').getByRole('button', { name: 'Memory' }).click();
  const sheet = page.getByRole('region', { name: 'Saved templates' });
  await sheet.getByText("Fernhive's own look; 2 sections; a style note").waitFor();
  await sheet.getByRole('button', { name: 'Delete' }).click();
  await sheet.getByText('None saved yet.').waitFor();
  assert.deepEqual(await sent(page, 'delete_shared_template'), [{ id: 'brand' }]);
  assert.equal(await page.getByRole('dialog').count(), 0);
});

test('the template panel with a preview looks finished in dark', async () => {
  const { page, panel } = await previewPanel({ colorScheme: 'dark' });
  await panel.getByLabel('File to use as a template').selectOption({ label: 'brand.docx' });
  await panel.getByRole('button', { name: 'See what it offers' }).click();
  await panel.locator('.template-keep').waitFor();
  await panel.locator('.template-keep').scrollIntoViewIfNeeded();
  await page.screenshot({ path: screenshotPath('template-preview-dark.png') });
  assert.deepEqual(page.errors, []);
});
