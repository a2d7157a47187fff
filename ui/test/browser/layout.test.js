// Screen layout rules: sticky offsets, narrow widths and scrolling lists.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite } from './harness.js';

const lab = labSuite();

async function layout(width, query = '') {
  const page = await lab.browser.newPage({ viewport: { width, height: 780 } });
  await page.goto(`${lab.server.url}/lab.html?show=layout${query}`);
  await page.locator('.shell').waitFor();
  return page;
}

const box = (page, selector) =>
  page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return { top: r.top, left: r.left, width: r.width, display: style.display, position: style.position };
  });
const columns = (page, selector) =>
  page.locator(selector).evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);

test('scrolling a long project keeps the toolbar, then the tab row, then the step list in view', async () => {
  const page = await layout(1120);
  const content = await box(page, '.content');
  assert.equal(content.top, 0, 'the content starts at the top of the window');
  await page.locator('.content').evaluate((el) => el.scrollTo(0, 1500));
  const toolbar = await box(page, '.toolbar');
  const tabs = await box(page, '.project-tabs');
  const crew = await box(page, '.crew');
  assert.deepEqual([toolbar.top, tabs.top, crew.top], [0, 72, 72 + 52 + 8]);
  assert.ok((await box(page, '.focus')).top < 0, 'the card scrolls on under them');
});

test('at 1020 px the step list leaves its sticky place for two columns above the card; at 760 px one', async () => {
  const cases = [
    // width, split columns, step list position, step list columns
    [1021, 2, 'sticky', null],
    [1020, 1, 'static', 2],
    [761, 1, 'static', 2],
    [760, 1, 'static', 1],
  ];
  const page = await layout(1120);
  for (const [width, splitColumns, position, crewColumns] of cases) {
    await page.setViewportSize({ width, height: 780 });
    assert.equal(await columns(page, '.split'), splitColumns, `split at ${width}`);
    const crew = await box(page, '.crew');
    assert.equal(crew.position, position, `step list at ${width}`);
    if (crewColumns !== null) {
      assert.equal(crew.display, 'grid');
      assert.equal(await columns(page, '.crew'), crewColumns, `step list columns at ${width}`);
      assert.ok(crew.top < (await box(page, '.focus')).top, 'the list sits above the card');
    }
  }
});

test('at 760 px the sidebar and sash go, and the toolbar offers "Projects" instead of "Show sidebar"', async () => {
  const shown = async (page, selector) => (await box(page, selector)).display !== 'none';
  const cases = [
    // width, sidebar and sash shown, "Projects" shown, "Show sidebar" shown once the sidebar is hidden
    [761, true, false, true],
    [760, false, true, false],
  ];
  const page = await layout(1120);
  for (const [width, sidebar, projects, showSidebar] of cases) {
    await page.setViewportSize({ width, height: 780 });
    await page.locator('.shell').evaluate((el) => el.classList.remove('no-sidebar'));
    assert.equal(await shown(page, '.sidebar'), sidebar, `sidebar at ${width}`);
    assert.equal(await shown(page, '.sash'), sidebar, `sash at ${width}`);
    assert.equal(await shown(page, '.mobile-home'), projects, `Projects at ${width}`);
    assert.equal(await shown(page, '.show-sidebar'), false, 'hidden while the sidebar shows');
    await page.locator('.shell').evaluate((el) => el.classList.add('no-sidebar'));
    assert.equal(await shown(page, '.show-sidebar'), showSidebar, `Show sidebar at ${width}`);
  }
});

test('the review board shows three columns down to 981 px and one from 980 px', async () => {
  const page = await layout(1120, '&board');
  for (const [width, count] of [
    [981, 3],
    [980, 1],
  ]) {
    await page.setViewportSize({ width, height: 780 });
    assert.equal(await columns(page, '.board-body'), count, `board at ${width}`);
  }
});

test('a long model list scrolls under its group heading, which stays at the top of the list', async () => {
  const page = await layout(1120, '&board');
  const list = page.locator('.picker-list');
  const top = await list.evaluate((el) => el.getBoundingClientRect().top);
  await list.evaluate((el) => el.scrollTo(0, 300));
  assert.ok((await list.evaluate((el) => el.scrollTop)) > 0);
  const heading = await box(page, '.picker-list h3');
  assert.equal(heading.top, top);
  assert.equal(heading.position, 'sticky');
});

/**
 * The lists on the page laid out as a row or a grid whose items do not line up: an item with a margin
 * above it (a block list's spacing rule) sits lower than the others, and the row stretches the rest.
 * Each is "list class: item tops and heights".
 */
const unevenRows = (page) =>
  page.evaluate(() => {
    const found = [];
    for (const list of document.querySelectorAll('ul, ol')) {
      const style = getComputedStyle(list);
      const row = /flex/.test(style.display) && !style.flexDirection.startsWith('column');
      if (!row && !/grid/.test(style.display)) continue;
      const items = [...list.children].filter((li) => li.getClientRects().length > 0);
      const margins = items.map((li) => parseFloat(getComputedStyle(li).marginTop));
      if (margins.every((m) => m === margins[0])) continue;
      const boxes = items.map((li) => li.getBoundingClientRect());
      found.push(`${list.className}: ${boxes.map((b) => `${b.top}/${b.height}`).join(' ')}`);
    }
    return found;
  });

test('the role chips of "Customize the crew" share one top and one height, light and dark, at every size', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height] of [
      [1280, 800],
      [1024, 700],
      [1024, 600],
    ]) {
      const page = await lab.browser.newPage({ viewport: { width, height }, colorScheme });
      await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1&keys=R12`);
      await page.locator('nav.sidebar').getByRole('button', { name: /New project/ }).click();
      await page.getByRole('radio', { name: /Case study/ }).click();
      await page.getByLabel('What would you like to achieve?').fill('Make the case for faster claims handling.');
      await page.getByRole('button', { name: 'Customize the crew' }).click();
      await page.getByRole('heading', { name: 'Customize the crew' }).waitFor();
      const chips = await page.locator('.crew-compact > li').evaluateAll((items) =>
        items.map((li) => {
          const r = li.getBoundingClientRect();
          return { top: r.top, height: r.height };
        }),
      );
      assert.ok(chips.length > 1, 'the crew has several roles');
      const firstRow = chips.filter((c) => c.top === chips[0].top);
      assert.ok(firstRow.length > 1, `the first row holds several chips at ${width}×${height}: ${JSON.stringify(chips)}`);
      assert.deepEqual(new Set(chips.map((c) => c.height)).size, 1, `chip heights at ${width}×${height} ${colorScheme}: ${JSON.stringify(chips)}`);
      assert.deepEqual(await unevenRows(page), [], `${width}×${height} ${colorScheme}`);
      await page.close();
    }
  }
});

test('no list laid out as a row or a grid carries a block list\'s spacing on its items', async () => {
  const page = await layout(1120);
  assert.deepEqual(await unevenRows(page), []);
  for (const tab of ['Sources', 'Your crew', 'Results']) {
    const button = page.getByRole('tab', { name: new RegExp(`^${tab}`) });
    if ((await button.count()) === 0) continue;
    await button.click();
    assert.deepEqual(await unevenRows(page), [], tab);
  }
});
