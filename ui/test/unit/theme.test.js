import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  PALETTES,
  PALETTE_KEY,
  THEME_KEY,
  adoptKeptLook,
  applyPalette,
  applyStoredLook,
  applyTheme,
  readStoredPalette,
  readStoredTheme,
} from '../../src/theme.js';

function fakeStorage(initial = {}, { failRead = false, failWrite = false } = {}) {
  const data = new Map(Object.entries(initial));
  const writes = [];
  const store = {
    getItem(key) {
      if (failRead) throw new Error('storage is not available');
      return data.has(key) ? data.get(key) : null;
    },
    setItem(key, value) {
      if (failWrite) throw new Error('quota exceeded');
      writes.push([key, value]);
      data.set(key, String(value));
    },
  };
  return { storage: () => store, data, writes };
}

function fakeRoot() {
  const attributes = new Map();
  const el = {
    setAttribute: (name, value) => attributes.set(name, String(value)),
    removeAttribute: (name) => attributes.delete(name),
  };
  return { root: () => el, attributes };
}

test('stored theme: only "light" and "dark" count; anything else is "system"', () => {
  const cases = [
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    ['', 'system'],
    [undefined, 'system'],
  ];
  for (const [stored, expected] of cases) {
    const { storage } = fakeStorage(stored === undefined ? {} : { [THEME_KEY]: stored });
    assert.equal(readStoredTheme({ storage }), expected, `stored ${stored}`);
  }
  assert.equal(readStoredTheme({ storage: fakeStorage({}, { failRead: true }).storage }), 'system');
});

test('applying a theme sets or removes the attribute and stores the word, "system" included', () => {
  const { storage, data } = fakeStorage();
  const { root, attributes } = fakeRoot();
  applyTheme('dark', { storage, root });
  assert.equal(attributes.get('data-theme'), 'dark');
  assert.equal(data.get(THEME_KEY), 'dark');
  applyTheme('system', { storage, root });
  assert.equal(attributes.has('data-theme'), false);
  assert.equal(data.get(THEME_KEY), 'system');
  assert.equal(readStoredTheme({ storage }), 'system');
});

test('a failed write leaves the theme in force without an error', () => {
  const { storage } = fakeStorage({}, { failWrite: true });
  const { root, attributes } = fakeRoot();
  assert.doesNotThrow(() => applyTheme('light', { storage, root }));
  assert.equal(attributes.get('data-theme'), 'light');
});

test('stored palette: a known id, else classic', () => {
  for (const p of PALETTES) {
    assert.equal(readStoredPalette({ storage: fakeStorage({ [PALETTE_KEY]: p.id }).storage }), p.id);
  }
  assert.equal(readStoredPalette({ storage: fakeStorage({ [PALETTE_KEY]: 'sunset' }).storage }), 'classic');
  assert.equal(readStoredPalette({ storage: fakeStorage().storage }), 'classic');
  assert.equal(readStoredPalette({ storage: fakeStorage({}, { failRead: true }).storage }), 'classic');
});

test('start-up applies the stored look without writing, so an unknown palette is not rewritten', () => {
  const { storage, data, writes } = fakeStorage({ [PALETTE_KEY]: 'sunset', [THEME_KEY]: 'dark' });
  const { root, attributes } = fakeRoot();
  applyStoredLook({ storage, root });
  assert.equal(attributes.get('data-palette'), 'classic');
  assert.equal(attributes.get('data-theme'), 'dark');
  assert.deepEqual(writes, []);
  assert.equal(data.get(PALETTE_KEY), 'sunset');

  applyPalette('harbor', { storage, root });
  assert.equal(attributes.get('data-palette'), 'harbor');
  assert.equal(data.get(PALETTE_KEY), 'harbor');
});

test('the five palettes, in order, each with three swatches', () => {
  assert.deepEqual(
    PALETTES.map((p) => [p.id, p.name]),
    [
      ['classic', 'Fernhive'],
      ['graphite', 'Graphite'],
      ['harbor', 'Harbor'],
      ['meadow', 'Meadow'],
      ['signal', 'Signal'],
    ],
  );
  for (const p of PALETTES) assert.equal(p.swatches.length, 3);
});

test('the look the program keeps is applied and stored here; without one, the choice stored here is handed to it', () => {
  const cases = [
    // what the program keeps, what this page's storage holds, the look applied, what is handed to the program
    [{ theme: 'dark', palette: 'harbor' }, {}, { theme: 'dark', palette: 'harbor' }, null],
    [{ theme: 'system', palette: 'rainbow' }, { [THEME_KEY]: 'light' }, { theme: undefined, palette: 'classic' }, null],
    [null, { [PALETTE_KEY]: 'meadow' }, { theme: undefined, palette: undefined }, { theme: 'system', palette: 'meadow' }],
    [undefined, { [THEME_KEY]: 'dark', [PALETTE_KEY]: 'signal' }, { theme: undefined, palette: undefined }, { theme: 'dark', palette: 'signal' }],
    [null, {}, { theme: undefined, palette: undefined }, null],
  ];
  for (const [kept, stored, applied, handed] of cases) {
    const { storage, data } = fakeStorage(stored);
    const { root, attributes } = fakeRoot();
    const saved = [];
    adoptKeptLook(kept, (choice) => saved.push(choice), { storage, root });
    const label = JSON.stringify([kept, stored]);
    assert.deepEqual({ theme: attributes.get('data-theme'), palette: attributes.get('data-palette') }, applied, label);
    assert.deepEqual(saved, handed === null ? [] : [handed], label);
    if (kept && typeof kept === 'object') {
      assert.equal(data.get(THEME_KEY), kept.theme, label);
      assert.equal(data.get(PALETTE_KEY), applied.palette, label);
    }
  }
});
