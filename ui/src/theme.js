// The two choices that change the look at run time: the theme and the crew colours. Both live in local
// storage and are applied as attributes of the root element; the style sheet does the rest. Storage
// that cannot be read gives the default, and a failed write leaves the choice in force for this load.
// The program keeps them as well (`set_appearance`, told back by `app_info`): a browser keeps local
// storage per address, and the browser mode takes a new port at every start.
import { local, readItem, writeItem } from './storage.js';

export const THEME_KEY = 'fernhive-theme';
export const PALETTE_KEY = 'noxel-palette';

export const THEME_OPTIONS = [
  ['system', 'Match this computer'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

export const PALETTES = [
  {
    id: 'classic',
    name: 'Fernhive',
    note: 'Ink blue for the writers and warm apricot tints for the reviewers. The default.',
    swatches: ['#36558b', '#83542b', '#e7ecf6'],
  },
  {
    id: 'graphite',
    name: 'Graphite',
    note: 'Quiet and neutral. Graphite for the writers, bronze for the checkers.',
    swatches: ['#46515f', '#6c5a3c', '#e0e3e8'],
  },
  {
    id: 'harbor',
    name: 'Harbor',
    note: 'Muted teal for the writers and muted plum for the checkers.',
    swatches: ['#2f6468', '#7a4f86', '#dcebec'],
  },
  {
    id: 'meadow',
    name: 'Meadow',
    note: 'Muted green for the writers and muted rose for the checkers.',
    swatches: ['#46663f', '#86485b', '#e2ecdd'],
  },
  {
    id: 'signal',
    name: 'Signal',
    note: 'Steel blue for the writers and rust for the checkers. The two sides are furthest apart.',
    swatches: ['#3a5688', '#8a4a2a', '#dfe6f3'],
  },
];

const defaultRoot = () => globalThis.document.documentElement;

/** "light" or "dark" when stored; "system" for anything else. */
export function readStoredTheme({ storage = local } = {}) {
  const value = readItem(storage, THEME_KEY);
  return value === 'light' || value === 'dark' ? value : 'system';
}

/** "system" removes `data-theme`; "light" or "dark" sets it. Stores the choice unless `store` is false. */
export function applyTheme(choice, { store = true, storage = local, root = defaultRoot } = {}) {
  const theme = choice === 'light' || choice === 'dark' ? choice : 'system';
  if (theme === 'system') root().removeAttribute('data-theme');
  else root().setAttribute('data-theme', theme);
  if (store) writeItem(storage, THEME_KEY, theme);
}

/** `id` when it names one of the palettes; `classic` otherwise. */
const knownPalette = (id) => (PALETTES.some((p) => p.id === id) ? id : 'classic');

/** The stored palette id when it names one of the palettes; `classic` otherwise. */
export function readStoredPalette({ storage = local } = {}) {
  return knownPalette(readItem(storage, PALETTE_KEY));
}

/** Sets `data-palette` (also for `classic`) and stores the id unless `store` is false. */
export function applyPalette(id, { store = true, storage = local, root = defaultRoot } = {}) {
  root().setAttribute('data-palette', id);
  if (store) writeItem(storage, PALETTE_KEY, id);
}

/** Start-up: the stored palette, then the stored theme, neither written back. */
export function applyStoredLook(options = {}) {
  applyPalette(readStoredPalette(options), { ...options, store: false });
  applyTheme(readStoredTheme(options), { ...options, store: false });
}

/**
 * The look the program keeps (`app_info`'s `appearance`: {theme, palette}) applied and stored here,
 * so that a page at a new address shows the person's choice. When the program keeps none yet, a
 * choice this page's storage holds (as the window kept it before the program did) is handed to it
 * through `save({theme, palette})`.
 */
export function adoptKeptLook(kept, save, { storage = local, root = defaultRoot } = {}) {
  const options = { storage, root };
  if (kept && typeof kept === 'object') {
    applyPalette(knownPalette(kept.palette), options);
    applyTheme(kept.theme, options);
    return;
  }
  if (readItem(storage, THEME_KEY) === null && readItem(storage, PALETTE_KEY) === null) return;
  save({ theme: readStoredTheme(options), palette: readStoredPalette(options) });
}
