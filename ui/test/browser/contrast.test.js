// Contrast of every text on every screen, in light and in dark, at 1280 × 800: the walk goes through
// the screens of the shell over the preview responder (a project made with the wizard, run, reviewed,
// failed), and at each stop every visible text is measured against its actual background in both
// colour schemes. Normal text needs 4.5:1 and large text 3:1; text of disabled controls is exempt.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, settled } from './harness.js';

const suite = labSuite();

/**
 * Runs in the page: every visible text (text nodes, SVG text by its fill, field values and
 * placeholders) with a contrast below its threshold. The background is the composite of the
 * element's ancestors' background colours over the page's, each ancestor's opacity applied to what
 * it holds. Text over a background picture cannot be measured this way and is listed apart.
 */
function lowContrast() {
  const parse = (text) => {
    const rgb = /rgba?\(([^)]+)\)/.exec(text);
    if (rgb) {
      const parts = rgb[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts[3] ?? 1];
    }
    const srgb = /color\(srgb ([^)]+)\)/.exec(text);
    if (!srgb) return null;
    const [channels, alpha] = srgb[1].split('/');
    const [r, g, b] = channels.trim().split(/\s+/).map((v) => Number(v) * 255);
    return [r, g, b, alpha === undefined ? 1 : Number(alpha)];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const mix = (a, b, t) => [0, 1, 2].map((i) => a[i] * (1 - t) + b[i] * t).concat(1);
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (high + 0.05) / (low + 0.05);
  };
  const path = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      const classes = typeof e.className === 'string' ? e.className.trim().split(/\s+/).filter(Boolean) : [];
      parts.unshift([e.tagName.toLowerCase(), ...classes].join('.'));
    }
    return parts.join(' > ');
  };
  const root = parse(getComputedStyle(document.documentElement).backgroundColor) ?? [0, 0, 0, 0];
  const canvas = over(root, [255, 255, 255, 1]);
  const low = [];
  const pictured = [];
  const measure = (el, text, colour) => {
    if (el.closest(':disabled, [aria-disabled="true"], [inert]')) return;
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return;
    const box = el.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) return;
    const fg = parse(colour);
    if (!fg) return;
    const chain = [];
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) chain.unshift(e);
    let picture = null;
    const layers = chain.map((e) => {
      const style = getComputedStyle(e);
      if (style.backgroundImage !== 'none') picture ??= e;
      return { bg: parse(style.backgroundColor) ?? [0, 0, 0, 0], opacity: Number(style.opacity) };
    });
    // The pixel of the text and the pixel beside it go through the same layers and opacities.
    const draw = (i, backdrop, withText) => {
      if (i === layers.length) return withText ? over(fg, backdrop) : backdrop;
      return mix(backdrop, draw(i + 1, over(layers[i].bg, backdrop), withText), layers[i].opacity);
    };
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (Number(style.fontWeight) >= 700 && size >= 18.66);
    const need = large ? 3 : 4.5;
    const got = ratio(draw(0, canvas, true), draw(0, canvas, false));
    const entry = { text: text.slice(0, 60), where: path(el) };
    if (picture) pictured.push({ ...entry, picture: path(picture) });
    else if (got < need) low.push({ ...entry, ratio: Math.round(got * 100) / 100, need });
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const measured = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    const text = node.data.trim();
    if (!text || !el || measured.has(el) || el.closest('script, style, title')) continue;
    measured.add(el);
    const style = getComputedStyle(el);
    measure(el, text, el instanceof SVGElement ? style.fill : style.color);
  }
  for (const field of document.querySelectorAll('input, textarea')) {
    if (['checkbox', 'radio', 'range', 'file', 'hidden'].includes(field.type)) continue;
    if (field.value) measure(field, field.value, getComputedStyle(field).color);
    else if (field.placeholder) measure(field, field.placeholder, getComputedStyle(field, '::placeholder').color);
  }
  return { low, pictured };
}

test('every text of every screen meets its contrast in light and in dark', async () => {
  const page = await suite.browser.newPage({ reducedMotion: 'reduce', viewport: { width: 1280, height: 800 } });
  await page.goto(`${suite.server.url}/lab.html?show=shell&keys=R12`);
  await page.locator('.shell').waitFor();
  // Each text in its place once, with the first screen it was seen on.
  const problems = new Map();
  const screens = [];
  // Measures the screen as it stands in both schemes.
  const stop = async (name) => {
    screens.push(name);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await settled(page);
      const { low, pictured } = await page.evaluate(lowContrast);
      const note = (p, what) => {
        const key = `${scheme} "${p.text}" at ${p.where}`;
        if (!problems.has(key)) problems.set(key, `${name}, ${scheme}: "${p.text}" ${what} at ${p.where}`);
      };
      for (const p of low) note(p, `${p.ratio}:1 (needs ${p.need}:1)`);
      for (const p of pictured) note(p, `stands on a picture (${p.picture})`);
    }
  };
  const sidebar = page.locator('nav.sidebar');
  const focus = page.locator('section.focus');

  await page.getByRole('heading', { name: 'The review board for your AI agents.' }).waitFor();
  await stop('Home without projects');

  await sidebar.getByRole('button', { name: /New project/ }).click();
  await page.getByRole('radiogroup', { name: 'Outcome' }).waitFor();
  await stop('Wizard: outcome');
  await page.getByRole('radio', { name: /Writing/ }).click();
  await page.getByLabel('What would you like to achieve?').fill('Write the note about claims for the board');
  await page.getByLabel('Project name').fill('claims-note');
  await page.getByRole('tab', { name: 'Web address' }).click();
  const address = page.getByRole('textbox', { name: 'Web address' });
  await address.fill('printer.local');
  await address.press('Enter');
  await stop('Wizard: brief');
  await page.getByRole('button', { name: 'Customize the crew' }).click();
  await page.getByRole('heading', { name: 'Customize the crew' }).waitFor();
  await page.locator('.customize-models > summary').click();
  await stop('Wizard: crew');
  await page.getByRole('button', { name: 'Create project' }).click();
  await page.getByRole('heading', { name: 'Project created' }).waitFor();
  await stop('Project created');
  await page.getByRole('button', { name: 'Open the project' }).click();
  await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
  await stop('Plan & work');
  await page.locator('summary', { hasText: 'Adjust the suggested steps' }).click();
  await stop('Plan editor');
  await page.locator('summary', { hasText: 'Adjust the suggested steps' }).click();

  await page.getByRole('button', { name: 'Review and approve' }).click();
  await page.locator('.board-card').first().waitFor();
  await stop('Approval board');
  await page.getByRole('button', { name: 'Approve only' }).click();
  await page.locator('.board-card').first().waitFor({ state: 'detached' });

  await focus.getByRole('button', { name: 'Run this step' }).click();
  await page.clock.runFor(30_000);
  await focus.locator('.doc-text').waitFor();
  await focus.getByRole('button', { name: 'Ask for a second opinion' }).click();
  await page.clock.runFor(30_000);
  await focus.locator('li.finding').first().waitFor();
  await stop('A step with its result and findings');
  await focus.getByRole('button', { name: 'Run again' }).click();
  await page.clock.runFor(30_000);
  await page.locator('.crew .node-time').first().waitFor();

  await page.getByRole('button', { name: 'Ask your coordinator' }).click();
  await page.getByRole('region', { name: 'Talk to the coordinator' }).waitFor();
  await stop('Coordinator');

  // The next step fails as the address asks.
  await page.evaluate(() => history.replaceState(null, '', `${location.pathname}${location.search}&fail=upstream_busy`));
  await page.locator('.crew .node-btn').nth(1).click();
  await focus.getByRole('button', { name: 'Run this step' }).click();
  await page.clock.runFor(30_000);
  await page.locator('.step-failed').waitFor();
  await page.evaluate(() => history.replaceState(null, '', location.href.replace('&fail=upstream_busy', '')));
  await stop('A failed step');
  await page.getByRole('button', { name: 'Diagram', exact: true }).click();
  await page.locator('figure.diagram .druns').waitFor();
  await stop('Diagram');

  await page.getByRole('button', { name: 'Start over' }).click();
  await page.getByRole('dialog', { name: 'Start over with this brief?' }).waitFor();
  await stop('Start over');
  await page.getByRole('button', { name: /Keep working/ }).click();

  await page.getByRole('tab', { name: 'Sources' }).click();
  const template = page.getByRole('region', { name: 'Template' });
  await template.getByRole('button', { name: 'Case study' }).click();
  await template.locator('.template-parts').waitFor();
  await stop('Sources');
  for (const [tab, ready] of [
    ['Your crew', '.crew-list'],
    ['Results & sharing', '.results-tab'],
    ['Usage & limits', '.hud, .stat-row'],
  ]) {
    await page.getByRole('tab', { name: tab }).click();
    await page.locator(ready).first().waitFor();
    await stop(tab);
  }

  await sidebar.getByRole('button', { name: 'All projects' }).click();
  await page.locator('.project-list .project-row').first().waitFor();
  await stop('Home');
  await sidebar.getByRole('button', { name: /Decision inbox/ }).click();
  await page.getByRole('heading', { level: 1, name: 'Decision inbox' }).waitFor();
  await stop('Decision inbox');
  await sidebar.getByRole('button', { name: 'Memory' }).click();
  await page.getByRole('heading', { level: 1, name: 'Memory' }).waitFor();
  await stop('Memory');
  await sidebar.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  await stop('Settings');
  await page.keyboard.press('Control+k');
  await page.getByRole('dialog', { name: 'Command palette' }).waitFor();
  await stop('Command palette');

  assert.deepEqual([...problems.values()], [], `screens walked: ${screens.join(', ')}`);
  assert.deepEqual(page.errors, []);
  await page.close();
});
