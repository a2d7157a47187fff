// The brand showcase page and the look it shows, in Chromium.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { colourDistance, openBrowser, pixelOf, rgbOf, screenshotPath, startServer } from './harness.js';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function designSystem(options) {
  const page = await browser.newPage(options);
  await page.goto(`${server.url}/design-system.html`);
  await page.locator('.ds-head').waitFor();
  return page;
}

// Semantic colour tokens: [token, light value, dark value].
const COLOUR_TOKENS = [
  ['--base', '#F7F3EC', '#101B31'],
  ['--plane-sidebar', '#EEEBE5', '#14213B'],
  ['--plane-raised', '#FFFDFA', '#1B2A47'],
  ['--plane-overlay', '#FFFFFF', '#233454'],
  ['--ink', '#1D2B49', '#F7F3EC'],
  ['--ink-muted', '#526079', '#BCC9E1'],
  ['--ink-faint', '#626F87', '#A8B7D2'],
  ['--line', 'rgb(35 63 128 / .14)', 'rgb(188 201 225 / .2)'],
  ['--accent', '#F0A76A', '#F0A76A'],
  ['--accent-hover', '#E79B5F', '#F5B780'],
  ['--accent-press', '#DC8B4F', '#FFCA9F'],
  ['--accent-ink', '#162A55', '#162A55'],
  ['--accent-text', '#233F80', '#AEC4FF'],
  ['--brand-ink', '#233F80', '#AEC4FF'],
  ['--brand-apricot', '#F0A76A', '#F0A76A'],
  ['--focus', '#233F80', '#AEC4FF'],
  ['--live', '#1A7F43', '#64D9A0'],
  ['--live-ink', '#146232', '#7CE9B4'],
  ['--warn', '#8F6208', '#F0C270'],
  ['--warn-ink', '#6F4A05', '#FFD69A'],
  ['--danger', '#C0362E', '#FF8E97'],
  ['--danger-ink', '#A22B24', '#FFB3BA'],
  ['--side-write', '#36558B', '#BACFFB'],
  ['--side-write-fill', '#E7ECF6', '#20365A'],
  ['--side-check', '#83542B', '#F3C598'],
  ['--side-check-fill', '#F7EBDD', '#3A3041'],
  ['--hover', 'rgb(35 63 128 / .05)', 'rgb(188 201 225 / .07)'],
  ['--press', 'rgb(35 63 128 / .09)', 'rgb(188 201 225 / .12)'],
  ['--field-border', '#7C8799', '#6D7F9D'],
  ['--scrim', 'rgb(16 27 49 / .4)', 'rgb(8 17 33 / .6)'],
];

const tokenValues = (page, names) =>
  page.evaluate((list) => {
    const style = getComputedStyle(document.documentElement);
    return list.map((name) => style.getPropertyValue(name).trim());
  }, names);
const norm = (value) => value.toLowerCase().replace(/\s+/g, ' ');
const rootState = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    background: getComputedStyle(document.body).backgroundColor,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  }));

async function assertTheme(page, which) {
  const names = COLOUR_TOKENS.map(([name]) => name);
  const actual = (await tokenValues(page, names)).map(norm);
  const expected = COLOUR_TOKENS.map(([, light, dark]) => norm(which === 'light' ? light : dark));
  assert.deepEqual(
    names.map((name, i) => `${name}: ${actual[i]}`),
    names.map((name, i) => `${name}: ${expected[i]}`),
  );
}

test('the page shows every widget, the six status pills and the page texts', async () => {
  const page = await designSystem();
  assert.equal(await page.title(), 'Fernhive · Design system');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.deepEqual(await page.locator('.ds-pills .status-pill').allTextContents(), [
    'Queued',
    'Running',
    'Needs approval',
    'Done',
    'Failed',
    'Cancelled',
  ]);
  assert.deepEqual(
    await page.locator('.ds-pills .chip').evaluateAll((els) => els.map((el) => `${el.className}: ${el.textContent}`)),
    ['chip info: Researcher', 'chip quiet: Reviewer', 'chip ok: Sources checked'],
  );
  for (const [selector, count] of [
    ['svg.brand-mark', 6],
    ['.brand-lockup', 2],
    ['.splash-identity', 1],
    ['[role="tablist"] [role="tab"]', 5],
    ['.monogram.writing', 1],
    ['.monogram.checking', 1],
    ['[role="switch"]', 1],
    ['.skeleton[role="status"]', 1],
    ['section.panel', 1],
    ['header.section-intro', 1],
    ['p.empty', 1],
    ['.notice.warn', 1],
    ['.ds-work .status-pill.approval', 1],
  ]) {
    assert.equal(await page.locator(selector).count(), count, selector);
  }
  assert.equal(await page.locator('h1.ds-title').innerText(), 'Good work.\nRoom to grow.');
  for (const text of [
    'Warm. Clear. Capable.',
    'One brief. A little momentum.',
    '2.6 seconds · silent · skippable in the app',
    'A small, deliberate palette.',
    'Useful by default.',
    'Where should we launch next?',
    'Component preview only. No models or external actions are invoked.',
  ]) {
    assert.equal(await page.getByText(text, { exact: true }).count(), 1, text);
  }
  assert.equal(await page.getByRole('link', { name: 'Download the mark' }).getAttribute('href'), '/brand/fernhive-mark.svg');
  assert.equal(await page.getByRole('textbox', { name: 'What would you like to work on?' }).inputValue(),
    'Compare three options for our next product launch, and prepare a recommendation.');

  const primary = page.getByRole('button', { name: 'Start a brief' });
  await primary.click();
  assert.equal(await page.getByRole('button', { name: 'Brief ready ✓' }).count(), 1);
  assert.equal(await page.getByRole('button', { name: 'Working…' }).isDisabled(), true);
  assert.deepEqual(page.errors, []);
});

test('Dark sets data-theme and every dark token under a light system; Light holds under a dark system', async () => {
  const light = await designSystem({ colorScheme: 'light' });
  await assertTheme(light, 'light');
  await light.getByRole('group', { name: 'Preview theme' }).getByRole('button', { name: 'Dark' }).click();
  assert.deepEqual(await rootState(light), { theme: 'dark', background: 'rgb(16, 27, 49)', scheme: 'dark' });
  await assertTheme(light, 'dark');
  assert.equal(await light.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await light.getByRole('button', { name: 'Light' }).getAttribute('aria-pressed'), 'false');
  assert.equal(await light.evaluate(() => localStorage.getItem('fernhive-theme')), null, 'the preview stores nothing');

  const dark = light;
  await dark.emulateMedia({ colorScheme: 'dark' });
  await dark.reload();
  await dark.locator('.ds-head').waitFor();
  assert.deepEqual(await rootState(dark), { theme: 'light', background: 'rgb(247, 243, 236)', scheme: 'light' });
  await assertTheme(dark, 'light');
});

test('with no theme attribute the page follows the system live; palettes change only the side tokens', async () => {
  const page = await designSystem({ colorScheme: 'light' });
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  await assertTheme(page, 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await assertTheme(page, 'dark');

  const sides = ['--side-write', '--side-write-fill', '--side-check', '--side-check-fill'];
  const others = ['--accent', '--live', '--brand-ink', '--base'];
  const before = await tokenValues(page, others);
  const cases = [
    // palette, theme attribute, system scheme, expected side values
    ['graphite', null, 'dark', ['#9aa6b6', '#2a3039', '#bba988', '#38332b']],
    ['graphite', 'light', 'dark', ['#46515f', '#e0e3e8', '#6c5a3c', '#ece6da']],
    ['signal', 'dark', 'light', ['#92aee0', '#262f43', '#e0a583', '#3f3028']],
    ['meadow', null, 'light', ['#46663f', '#e2ecdd', '#86485b', '#f0e1e6']],
    ['classic', 'dark', 'light', ['#BACFFB', '#20365A', '#F3C598', '#3A3041']],
    ['no-such-palette', null, 'light', ['#36558B', '#E7ECF6', '#83542B', '#F7EBDD']],
  ];
  for (const [palette, theme, scheme, expected] of cases) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(
      ([p, t]) => {
        document.documentElement.setAttribute('data-palette', p);
        if (t) document.documentElement.setAttribute('data-theme', t);
        else document.documentElement.removeAttribute('data-theme');
      },
      [palette, theme],
    );
    assert.deepEqual((await tokenValues(page, sides)).map(norm), expected.map(norm), `${palette} ${theme} ${scheme}`);
    if (scheme === 'dark' && theme !== 'light') {
      assert.deepEqual(await tokenValues(page, others), before, 'only side tokens change');
    }
  }
});

test('the splash plays from the page and ends on Escape', async () => {
  const page = await designSystem({ paused: true });
  await page.getByRole('button', { name: 'Play app splash' }).click();
  const splash = page.getByRole('main', { name: 'Welcome to Fernhive' });
  assert.equal(await splash.count(), 1);
  assert.equal(await page.locator('.ds-head').count(), 0, 'only the splash shows');
  assert.equal(await splash.getByRole('heading', { name: 'Fernhive' }).count(), 1);
  assert.equal(await splash.getByText('Your AI team for everyday work.').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await splash.count(), 0);
  assert.equal(await page.locator('.ds-head').count(), 1);
});

test('leaf tone, reduced motion and replay on the identity stage', async () => {
  const page = await designSystem();
  const stage = page.locator('.ds-stage');
  assert.equal(await stage.locator('svg.brand-leaves-apricot').count(), 1);
  await page.getByLabel('Leaf color').selectOption({ label: 'Eucalyptus green' });
  assert.equal(await stage.locator('svg.brand-leaves-green').count(), 1);
  const leafFill = await stage.locator('.brand-leaf-left').evaluate((el) => getComputedStyle(el).fill);
  assert.equal(leafFill, 'rgb(93, 139, 108)');
  assert.ok(
    (await page.evaluate(() => document.querySelector('.ds-stage').getAnimations({ subtree: true }).length)) > 0,
    'the sequence plays',
  );
  await page.getByLabel('Reduced motion').check();
  assert.equal(await stage.locator('.splash-identity.motion-reduced').count(), 1);
  assert.equal(await page.evaluate(() => document.querySelector('.ds-stage').getAnimations({ subtree: true }).length), 0);
  const first = await stage.elementHandle();
  await page.getByRole('button', { name: 'Replay animation' }).click();
  assert.equal(await first.evaluate((el) => el.isConnected), false, 'the stage is rebuilt');
});

test('with reduced motion asked for, nothing on the page animates', async () => {
  const page = await designSystem({ paused: true });
  assert.ok((await page.evaluate(() => document.getAnimations().length)) > 0, 'animations run without the preference');

  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.reload();
  await page.locator('.ds-head').waitFor();
  assert.equal(await page.locator('.status-pill.running').count(), 1);
  assert.equal(await page.locator('.skeleton-line').count(), 3);
  assert.deepEqual(await page.evaluate(() => document.getAnimations().map((a) => a.animationName)), []);
  await page.getByRole('button', { name: 'Play app splash' }).click();
  assert.deepEqual(await page.evaluate(() => document.getAnimations().map((a) => a.animationName)), []);
  assert.equal(await page.locator('.splash-seed').evaluate((el) => getComputedStyle(el).opacity), '0');
});

test('brand files and the font are served with the page, and the font is used', async () => {
  const page = await designSystem();
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => document.fonts.check('600 16px "DM Sans"')), true);
  assert.equal(
    await page.evaluate(() => [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'DM Sans' && f.status === 'loaded')),
    true,
  );
  const fetchText = (path) => page.evaluate((p) => fetch(p).then((r) => r.text()), path);
  assert.match(await fetchText('/brand/fonts/OFL.txt'), /SIL OPEN FONT LICENSE Version 1\.1/);
  assert.match(await fetchText('/brand/fonts/SOURCE.txt'), /DM Sans/);
  const size = await page.evaluate(() => fetch('/brand/fonts/dm-sans-latin.woff2').then((r) => r.arrayBuffer()).then((b) => b.byteLength));
  assert.ok(size > 20000 && size < 60000, `font of ${size} bytes`);
  assert.equal(await page.locator('link[rel="icon"]').getAttribute('href'), '/brand/fernhive-icon.svg');
});

test('screenshots in light and dark: the theme\u2019s ground and widgets, nothing wider than the page', async () => {
  const page = await designSystem();
  await page.evaluate(() => document.fonts.ready);
  const token = (name, theme) => COLOUR_TOKENS.find(([n]) => n === name)[theme === 'light' ? 1 : 2];
  for (const theme of ['light', 'dark']) {
    await page.getByRole('button', { name: theme === 'dark' ? 'Dark' : 'Light' }).click();
    for (const [width, height, file, fullPage] of [
      [1120, 780, `design-system-${theme}.png`, true],
      [720, 900, `design-system-${theme}-narrow.png`, false],
    ]) {
      await page.setViewportSize({ width, height });
      const png = await page.screenshot({ path: screenshotPath(file), fullPage, animations: 'disabled' });
      // The page's ground at its top left corner is the theme's base colour; the first card, inside its
      // edge, the theme's raised plane.
      const ground = pixelOf(png, 2, 2);
      assert.ok(colourDistance(ground, rgbOf(token('--base', theme))) <= 2, `${file}: ground ${ground}`);
      const card = await page.locator('.ds-card').first().evaluate((el, whole) => {
        const r = el.getBoundingClientRect();
        const [dx, dy] = whole ? [scrollX, scrollY] : [0, 0];
        return { x: r.left + 6 + dx, y: r.top + r.height / 2 + dy, shown: r.top + r.height / 2 < innerHeight };
      }, fullPage);
      if (fullPage || card.shown) {
        const seen = pixelOf(png, card.x, card.y);
        assert.ok(colourDistance(seen, rgbOf(token('--plane-raised', theme))) <= 2, `${file}: card ${seen}`);
      }
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, `${file}: nothing wider than the page`);
    }
  }
});
