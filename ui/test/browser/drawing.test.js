// What the screens must show, measured on the drawn page: element boxes, computed styles and the
// pixels of screenshots. Each test names the fault a person would see if the rule broke.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { labSuite, screenshotPath } from './harness.js';
import { bridgedShell, openProject } from './project-kit.js';
import { finishSteps, previewResults } from './results-kit.js';

const lab = labSuite();

/**
 * The preview's launch-notes project with every step finished (and a source added first when
 * `source`), opened on Plan & work.
 */
async function finishedProject({ viewport, source = false } = {}) {
  const page = await lab.browser.newPage({ paused: true, reducedMotion: 'reduce', viewport });
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.shell').waitFor();
  if (source) {
    await page.evaluate(async () => {
      await window.labResponder.call('open_project', { name: 'launch-notes' });
      await window.labResponder.call('add_source_path', { path: '/home/you/notes/brief-template.md' });
    });
  }
  await finishSteps(page, 5);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  await page.getByRole('heading', { name: 'All steps have results' }).waitFor();
  return page;
}

const box = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, right: r.right, bottom: r.bottom, left: r.left, width: r.width, height: r.height };
  });

/** The boxes of the lines of an element's text, in page coordinates. */
const textLines = (locator) =>
  locator.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return [...range.getClientRects()].map((r) => ({ top: r.top, right: r.right, bottom: r.bottom, left: r.left }));
  });

/**
 * The pixels of the page inside `clip` (page coordinates, whole pixels), as RGB triples by row:
 * the screenshot is decoded by the page itself.
 */
async function pixelsOf(page, clip) {
  const png = await page.screenshot({ clip });
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data: rgba } = context.getImageData(0, 0, image.width, image.height);
    const rows = [];
    for (let y = 0; y < image.height; y += 1) {
      const row = [];
      for (let x = 0; x < image.width; x += 1) row.push([...rgba.slice((y * image.width + x) * 4, (y * image.width + x) * 4 + 3)]);
      rows.push(row);
    }
    return rows;
  }, png.toString('base64'));
}

const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));

test('a done step shows one tick: the drawn check alone, with no second tick drawn from borders', async () => {
  const page = await finishedProject();
  const mark = page.locator('#step-outline .mark.done');
  await mark.scrollIntoViewIfNeeded();
  const style = await mark.evaluate((el) => {
    const s = getComputedStyle(el);
    return [s.width, s.height, s.borderLeftWidth, s.borderBottomWidth, s.transform];
  });
  assert.deepEqual(style, ['16px', '16px', '0px', '0px', 'none']);
  // Every inked pixel around the mark lies on the check's stroke: the path M3.5 8.5 l3 3 6-7 with
  // its 2 px round ends stays within x 2.5 to 13.5 and y 3.5 to 12.5 of the 16 px box.
  const at = await box(mark);
  const pad = 8;
  const clip = { x: Math.round(at.left) - pad, y: Math.round(at.top) - pad, width: 16 + 2 * pad, height: 16 + 2 * pad };
  const rows = await pixelsOf(page, clip);
  const ground = rows[0][0];
  const inked = [];
  rows.forEach((row, y) => row.forEach((rgb, x) => distance(rgb, ground) > 48 && inked.push([x - pad, y - pad])));
  assert.ok(inked.length >= 12, `the check is drawn (${inked.length} pixels)`);
  const outside = inked.filter(([x, y]) => x < 1.5 || x > 14.5 || y < 2.5 || y > 13.5);
  assert.deepEqual(outside, [], 'nothing is drawn beside the check');
  await page.screenshot({ path: screenshotPath('drawing-step-list.png') });
});

test('the plan diagram lines up with the cards around it, and its last column shows whole', async () => {
  const page = await finishedProject();
  await page.getByRole('button', { name: 'Diagram' }).click();
  const figure = page.locator('figure.diagram');
  await figure.waitFor();
  const card = await box(page.locator('#plan-approval'));
  const drawn = await box(figure);
  assert.ok(Math.abs(drawn.left - card.left) < 0.5 && Math.abs(drawn.right - card.right) < 0.5, `figure ${JSON.stringify(drawn)}, card ${JSON.stringify(card)}`);
  const seen = await box(figure.locator('.diagram-scroll'));
  // The node farthest right, its circle and each line of its title, inside what the figure shows.
  const last = await figure.locator('.dnode').evaluateAll((nodes) => {
    const right = nodes.reduce((a, b) => (a.getBoundingClientRect().right >= b.getBoundingClientRect().right ? a : b));
    return [right.querySelector('.dcircle'), ...right.querySelectorAll('.dlabel')].map((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, text: el.textContent };
    });
  });
  assert.ok(last.length >= 2);
  for (const part of last) assert.ok(part.left >= seen.left && part.right <= seen.right, `${part.text || 'circle'} ends at ${part.right}, the figure shows up to ${seen.right}`);
  await figure.screenshot({ path: screenshotPath('drawing-diagram.png') });
});

test('destination tiles: columns of at least 140 px that share the whole row', async () => {
  for (const width of [1120, 900]) {
    const page = await previewResults(lab.browser, lab.server, { results: 1 });
    await page.setViewportSize({ width, height: 780 });
    const group = page.getByRole('radiogroup', { name: 'Destination' });
    const tiles = await group.locator('.dest').evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, left: r.left, right: r.right, width: r.width };
      }),
    );
    const row = await box(group);
    assert.equal(tiles.length, 5);
    for (const tile of tiles) assert.ok(tile.width >= 140, `${width}: a tile of ${tile.width} px`);
    const first = tiles.filter((t) => Math.abs(t.top - tiles[0].top) < 1);
    assert.ok(Math.abs(first.at(-1).right - row.right) < 1, `${width}: the first row ends at ${first.at(-1).right}, the grid at ${row.right}`);
    if (width === 1120) assert.equal(first.length, 5, 'all five in one row of the usual window');
    await page.close();
  }
});

test('the stress view keeps its title off the top edge and its twelve lines whole', async () => {
  const page = await lab.browser.newPage({ paused: true });
  await page.goto(`${lab.server.url}/?stress`);
  await page.locator('#stress-report').waitFor();
  await page.clock.runFor(500);
  const log = page.locator('.stress-log');
  await page.waitForFunction(() => document.querySelector('.stress-log').textContent.split('\n').length === 12);
  const title = await box(page.getByRole('heading', { name: 'Transcript stress' }));
  assert.ok(title.top >= 16, `the title starts ${title.top} px from the top`);
  const shown = await box(log);
  assert.ok(shown.height <= 260, `the log is ${shown.height} px high`);
  const lines = await textLines(log);
  assert.equal(new Set(lines.map((l) => Math.round(l.top))).size, 12, 'twelve lines, none wrapped');
  const padding = await log.evaluate((el) => parseFloat(getComputedStyle(el).paddingBottom));
  assert.ok(Math.max(...lines.map((l) => l.bottom)) <= shown.bottom - padding + 0.5, 'the last line is drawn whole');
  await page.screenshot({ path: screenshotPath('drawing-stress.png') });
});

test('a result table keeps its columns: left by default, right where the Markdown says ---:', async () => {
  const page = await finishedProject();
  await page.locator('#step-draft .node-btn').click();
  const table = page.locator('.focus .doc-text .table-wrap table').first();
  await table.waitFor();
  // The sample table: Team (|---|), Heads and Hours per claim (|---:|).
  const columns = await table.evaluate((el) =>
    [...el.rows[0].cells].map((_, i) =>
      [...el.rows].map((row) => {
        const cell = row.cells[i];
        const range = document.createRange();
        range.selectNodeContents(cell);
        const text = range.getBoundingClientRect();
        return { align: getComputedStyle(cell).textAlign, left: text.left, right: text.right };
      }),
    ),
  );
  assert.deepEqual(columns.map((cells) => cells.map((c) => c.align)), [
    ['left', 'left', 'left'],
    ['right', 'right', 'right'],
    ['right', 'right', 'right'],
  ]);
  // The header's text lines up with the body's on the column's side.
  const edge = (cells, side) => cells.map((c) => Math.round(c[side]));
  assert.equal(new Set(edge(columns[0], 'left')).size, 1, `first column ${edge(columns[0], 'left')}`);
  for (const cells of columns.slice(1)) assert.equal(new Set(edge(cells, 'right')).size, 1, `right column ${edge(cells, 'right')}`);
  await table.screenshot({ path: screenshotPath('drawing-result-table.png') });
});

test('the guardrail strip and the Home cost line keep a card space from the rules and cards around them', async () => {
  const page = await finishedProject();
  const toolbar = await box(page.locator('.project-frame > .toolbar'));
  const strip = await box(page.locator('.guard-strip'));
  const cards = await box(page.locator('.project-frame > .hud'));
  assert.ok(strip.top - toolbar.bottom >= 12, `${strip.top - toolbar.bottom} px under the header rule`);
  assert.ok(cards.top - strip.bottom >= 12, `${cards.top - strip.bottom} px above the progress cards`);
  await page.close();

  // Home without the preview's notice: the cost line comes first under the header rule.
  const home = await bridgedShell(lab.browser, lab.server);
  await home.evaluate(() => {
    window.answers.usage_everywhere = {
      projects: [{ project: 'alpha', rows: [{ at: 1767625200, task: 't1', stage: 'a', role: 'writer', route: 'R12', model: 'm', tokens: 10, dollars: 0.5, dollars_status: 'priced' }] }],
      unreadable: [],
    };
  });
  await home.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
  await home.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
  const line = home.locator('.all-projects-cost');
  await line.waitFor();
  const header = await box(home.locator('.home > .toolbar'));
  const cost = await box(line);
  assert.ok(cost.top - header.bottom >= 12, `${cost.top - header.bottom} px under the header rule`);
  await home.screenshot({ path: screenshotPath('drawing-home-cost.png') });
});

test('the reviewer and "Use as" choices are drawn like the fields beside them, each on one line with its label', async () => {
  const page = await finishedProject({ source: true });
  const field = await page.locator('.guard-strip').evaluate(() => {
    const probe = document.createElement('input');
    document.body.append(probe);
    const s = getComputedStyle(probe);
    const look = { background: s.backgroundColor, border: s.borderTopColor, radius: s.borderTopLeftRadius, height: s.height };
    probe.remove();
    return look;
  });
  const ink = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ink-muted').trim());
  const check = async (select, name) => {
    await select.scrollIntoViewIfNeeded();
    const look = await select.evaluate((el) => {
      const s = getComputedStyle(el);
      return { appearance: s.appearance, background: s.backgroundColor, border: s.borderTopColor, radius: s.borderTopLeftRadius, height: s.height };
    });
    assert.deepEqual(look, { appearance: 'none', ...field }, name);
    // The label's words sit on the choice's line.
    const [words] = await textLines(select.locator('xpath=..'));
    const at = await box(select);
    assert.ok(words.top >= at.top && words.bottom <= at.bottom, `${name}: the label at ${words.top}, the choice from ${at.top} to ${at.bottom}`);
    // Its own caret, in the muted ink, at the right end.
    const rows = await pixelsOf(page, { x: Math.round(at.right) - 30, y: Math.round(at.top) + 4, width: 26, height: Math.round(at.height) - 8 });
    const caret = rows.flat().filter((rgb) => distance(rgb, hex(ink)) < 40).length;
    assert.ok(caret >= 6, `${name}: ${caret} caret pixels`);
  };
  await page.locator('#step-draft .node-btn').click();
  await check(page.locator('.review-ask select'), 'Reviewer');
  await page.screenshot({ path: screenshotPath('drawing-reviewer.png') });
  await page.getByRole('tab', { name: 'Sources' }).click();
  await check(page.locator('.role-pick select').first(), 'Use as');
  await page.screenshot({ path: screenshotPath('drawing-use-as.png') });
});

test('the command palette shows its whole list while the window has room, and scrolls inside only when not', async () => {
  const page = await finishedProject();
  const open = async () => {
    await page.keyboard.press('Control+k');
    await page.locator('.palette-results').waitFor();
  };
  await open();
  const results = page.locator('.palette-results');
  const fits = await results.evaluate((el) => [el.scrollHeight, el.clientHeight]);
  assert.ok(fits[0] <= fits[1] + 1, `the list needs ${fits[0]} px and shows ${fits[1]}`);
  assert.ok(fits[1] > 340, 'the list here is longer than a short box would show');
  const inWindow = async () => (await box(page.locator('.palette-box'))).bottom <= (await page.evaluate(() => innerHeight));
  assert.ok(await inWindow());
  await page.screenshot({ path: screenshotPath('drawing-palette.png') });
  await page.keyboard.press('Escape');

  await page.setViewportSize({ width: 1120, height: 460 });
  await open();
  const scrolls = await results.evaluate((el) => [el.scrollHeight, el.clientHeight]);
  assert.ok(scrolls[0] > scrolls[1], 'a short window scrolls the list inside');
  assert.ok(await inWindow(), 'the palette stays inside the window');
});

test('no band across the top: the sidebar and the content start at the window edge', async () => {
  const page = await finishedProject();
  assert.equal(await page.locator('.window-chrome').count(), 0);
  const sidebar = await box(page.locator('nav.sidebar'));
  const content = await box(page.locator('.content'));
  assert.deepEqual([sidebar.top, content.top], [0, 0]);
  const colours = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    return [root.getPropertyValue('--base').trim(), root.getPropertyValue('--plane-sidebar').trim()];
  });
  // The first row of pixels: the sidebar's plane at the left, the page's base under the header.
  const [row] = await pixelsOf(page, { x: 0, y: 0, width: 1120, height: 1 });
  assert.ok(distance(row[100], hex(colours[1])) <= 2, `sidebar ${row[100]}`);
  assert.ok(distance(row[700], hex(colours[0])) <= 2, `header ${row[700]}`);
  await page.screenshot({ path: screenshotPath('drawing-no-band.png') });
});

test('Home with no projects keeps the welcome card a card space under the header rule', async () => {
  const page = await bridgedShell(lab.browser, lab.server);
  await page.evaluate(() => (window.answers.projects_overview = []));
  await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
  await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
  const hero = page.locator('.home > .hero');
  await hero.waitFor();
  const header = await box(page.locator('.home > .toolbar'));
  const card = await box(hero);
  assert.ok(card.top - header.bottom >= 16, `${card.top - header.bottom} px under the header rule`);
  await page.screenshot({ path: screenshotPath('drawing-home-welcome.png') });
});

test('each project\u2019s "⋯" sits inside its card, centred on it, and still opens its menu', async () => {
  const page = await bridgedShell(lab.browser, lab.server);
  await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
  await page.locator('nav.sidebar').getByRole('button', { name: 'All projects' }).click();
  const rows = page.locator('.project-list .project-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2);
  for (const row of await rows.all()) {
    const card = await box(row);
    const border = await row.evaluate((el) => getComputedStyle(el).borderTopWidth);
    assert.equal(border, '1px', 'the card is drawn around the whole row');
    const more = await box(row.locator('.row-menu > summary'));
    const open = await box(row.locator('.run-row'));
    assert.ok(more.left >= card.left && more.right <= card.right - 8, `the menu ${more.left}..${more.right}, the card ${card.left}..${card.right}`);
    assert.ok(open.left >= card.left && open.right <= more.left, 'the row button stays left of the menu');
    const centre = (b) => (b.top + b.bottom) / 2;
    assert.ok(Math.abs(centre(more) - centre(card)) <= 1, `the menu's centre ${centre(more)}, the card's ${centre(card)}`);
  }
  await rows.first().getByLabel('More for alpha').click();
  const item = rows.first().getByRole('button', { name: /Archive/ });
  await item.waitFor();
  assert.ok((await box(item)).bottom <= (await page.evaluate(() => innerHeight)));
  await page.screenshot({ path: screenshotPath('drawing-home-row-menu.png') });
});

/**
 * The height of the ink in `locator`'s box, in pixels, between the horizontal ends `from` and `to`
 * (page coordinates), measured against the colour of the box's top left inside its border.
 */
async function inkHeight(page, locator, from, to) {
  const at = await box(locator);
  const clip = { x: Math.floor(at.left) + 2, y: Math.floor(at.top) + 2, width: Math.floor(at.width) - 4, height: Math.floor(at.height) - 4 };
  const rows = await pixelsOf(page, clip);
  const ground = rows[0][0];
  const inked = rows
    .map((row, y) => (row.some((rgb, x) => x + clip.x >= from && x + clip.x < to && distance(rgb, ground) > 64) ? y : null))
    .filter((y) => y !== null);
  return inked.length === 0 ? 0 : inked.at(-1) - inked[0] + 1;
}

test('the approval board and Start over: the foot\u2019s buttons line up, and the Return sign reads as tall as the letters', async () => {
  const page = await lab.browser.newPage({ paused: true, reducedMotion: 'reduce', viewport: { width: 1280, height: 800 } });
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  const check = async (dialog, name) => {
    const buttons = await dialog.locator('.gate-actions button').evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        return { text: el.textContent, top: r.top, bottom: r.bottom };
      }),
    );
    assert.ok(buttons.length >= 2, name);
    for (const b of buttons) assert.deepEqual([b.top, b.bottom], [buttons[0].top, buttons[0].bottom], `${name}: ${b.text}`);
    const cap = dialog.locator('.gate-actions button.primary kbd');
    assert.equal(await cap.textContent(), 'Ctrl+⏎');
    const sign = await box(cap.locator('.key-sign'));
    const whole = await box(cap);
    const letters = await inkHeight(page, cap, whole.left, sign.left);
    const drawn = await inkHeight(page, cap, sign.left, sign.right);
    assert.ok(drawn >= 0.7 * letters, `${name}: the sign is ${drawn} px tall beside letters of ${letters} px`);
    assert.ok(whole.height <= 24, `${name}: the cap stays ${whole.height} px tall`);
  };
  await page.getByRole('button', { name: 'Review and approve' }).click();
  const board = page.getByRole('dialog', { name: 'Review the plan' });
  await board.locator('.board-card').first().waitFor();
  await check(board, 'approval board');
  await page.screenshot({ path: screenshotPath('drawing-board-foot.png') });
  await page.keyboard.press('Escape');
  await board.waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Start over' }).click();
  const restart = page.getByRole('dialog', { name: 'Start over with this brief?' });
  await restart.waitFor();
  await check(restart, 'Start over');
  await page.screenshot({ path: screenshotPath('drawing-start-over-foot.png') });
});

test('the run bar\u2019s buttons are of one height, before approval and after it', async () => {
  const page = await lab.browser.newPage({ paused: true, reducedMotion: 'reduce', viewport: { width: 1280, height: 800 } });
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  const bar = page.locator('#plan-approval');
  const buttons = () =>
    bar.locator('.runbar-actions button').evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        return [el.textContent, Math.round(r.top), Math.round(r.bottom)];
      }),
    );
  for (const [state, first] of [
    ['not approved', 'Review and approve'],
    ['approved', 'Run all steps'],
  ]) {
    await bar.getByRole('button', { name: first }).waitFor();
    const row = await buttons();
    assert.deepEqual(row.map(([text]) => text), [first, 'Ask your coordinator'], state);
    for (const [text, top, bottom] of row) assert.deepEqual([top, bottom], row[0].slice(1), `${state}: ${text}`);
    if (state === 'not approved') {
      await bar.getByRole('button', { name: first }).click();
      await page.getByRole('button', { name: 'Approve only' }).click();
    }
  }
  await bar.screenshot({ path: screenshotPath('drawing-run-bar.png') });
});

test('the diagram: the focused step is ringed in the focus colour, not the running one; "Fit to width" stands on the legend\u2019s line', async () => {
  const page = await lab.browser.newPage({ paused: true, reducedMotion: 'reduce', viewport: { width: 1280, height: 800 } });
  await page.goto(`${lab.server.url}/lab.html?show=shell&seed=1`);
  await page.locator('.project-list .run-row', { hasText: 'launch-notes' }).first().click();
  await page.getByRole('button', { name: 'Diagram' }).click();
  // The tab's own diagram, not the plan editor's in its closed fold.
  const figure = page.locator('figure.diagram:visible');
  await figure.waitFor();
  const token = (name) => page.evaluate((n) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${n})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, name);
  const running = await figure.locator('.diagram-legend .dot.running').evaluate((el) => getComputedStyle(el).borderTopColor);
  assert.equal(running, await token('--live'), 'the legend\u2019s running mark is the colour of a running step\u2019s pulse');

  const focused = figure.locator('.dnode.sel');
  assert.equal(await focused.count(), 1);
  assert.match(await focused.getAttribute('class'), /\bnext\b/, 'the focused step has not started');
  const ring = await focused.locator('.dcircle').evaluate((el) => getComputedStyle(el).stroke);
  for (const status of ['--live', '--accent']) assert.notEqual(ring, await token(status), `the step's ring is not ${status}`);
  const outer = await focused.locator('.dfocus').evaluate((el) => [getComputedStyle(el).visibility, getComputedStyle(el).stroke]);
  assert.deepEqual(outer, ['visible', await token('--focus')]);
  const others = await figure.locator('.dnode:not(.sel) .dfocus').evaluateAll((els) => els.map((el) => getComputedStyle(el).visibility));
  assert.ok(others.length > 0 && others.every((v) => v === 'hidden'), others.join());

  const legend = await box(figure.locator('.diagram-legend'));
  const label = figure.locator('.diagram-tools label');
  const words = await label.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents([...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.trim()));
    const r = range.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left };
  });
  const tick = await box(label.locator('input'));
  const middle = (b) => (b.top + b.bottom) / 2;
  assert.ok(Math.abs(middle(words) - middle(legend)) <= 2, `"Fit to width" at ${middle(words)}, the legend at ${middle(legend)}`);
  assert.ok(tick.right <= words.left, 'the box stands before its words');
  assert.ok(Math.abs(middle(tick) - middle(words)) <= 2, `the box at ${middle(tick)}, its words at ${middle(words)}`);
  await figure.screenshot({ path: screenshotPath('drawing-diagram-focus.png') });
});
