// The shape of the production build that the program embeds.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { DIST } from './harness.js';

const read = (path) => readFileSync(join(DIST, path), 'utf8');

test('two pages, hashed scripts, one shared style sheet plus the showcase sheet, the brand files', () => {
  const assets = readdirSync(join(DIST, 'assets')).sort();
  const names = assets.map((name) => name.replace(/-[\w-]{8}\.(js|css)$/, '.$1')).sort();
  assert.deepEqual(names, ['app.js', 'designSystem.css', 'designSystem.js', 'screens.css', 'screens.js']);
  assert.deepEqual(readdirSync(join(DIST, 'brand')).sort(), [
    'fernhive-icon.svg',
    'fernhive-mark-apricot.svg',
    'fernhive-mark-blue.svg',
    'fernhive-mark-green.svg',
    'fernhive-mark-white.svg',
    'fernhive-mark.svg',
    'fonts',
  ]);
  assert.deepEqual(readdirSync(join(DIST, 'brand', 'fonts')).sort(), ['OFL.txt', 'SOURCE.txt', 'dm-sans-latin.woff2']);

  const asset = (prefix, ext) => assets.find((name) => name.startsWith(`${prefix}-`) && name.endsWith(ext));
  const app = read('index.html');
  const showcase = read('design-system.html');
  for (const [page, script, sheets] of [
    [app, asset('app', '.js'), [asset('screens', '.css')]],
    [showcase, asset('designSystem', '.js'), [asset('screens', '.css'), asset('designSystem', '.css')]],
  ]) {
    assert.match(page, new RegExp(`<script type="module" crossorigin src="/assets/${script}">`));
    assert.match(page, new RegExp(`<link rel="modulepreload" crossorigin href="/assets/${asset('screens', '.js')}">`));
    assert.deepEqual([...page.matchAll(/rel="stylesheet" crossorigin href="\/assets\/([^"]+)"/g)].map((m) => m[1]), sheets);
    // The base colour is painted before any script or style sheet loads, and no script is inline.
    // The application page's inline style carries the placeholder the program fills with a fresh nonce.
    const opening = page === app ? '<style nonce="__FERNHIVE_STYLE_NONCE__">' : '<style>';
    assert.ok(
      page.includes(`${opening}:root{background:#F7F3EC}@media (prefers-color-scheme: dark){:root{background:#101B31}}</style>`),
      'the base colour comes first',
    );
    assert.match(page, /<meta name="color-scheme" content="light dark" \/>/);
    assert.match(page, /<link rel="preload" href="\/brand\/fonts\/dm-sans-latin.woff2" as="font" type="font\/woff2" crossorigin \/>/);
    assert.equal([...page.matchAll(/<script(?![^>]*\bsrc=)[^>]*>/g)].length, 0);
  }
  assert.match(app, /<title>Fernhive<\/title>/);
  assert.match(showcase, /<title>Fernhive · Design system<\/title>/);
  assert.match(showcase, /<body class="ds-page">/);
  assert.doesNotMatch(app, /design-system/);
});
