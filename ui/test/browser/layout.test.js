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
