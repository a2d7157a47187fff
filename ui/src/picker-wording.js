// Pure wording and filtering of the source and model pickers: sizes, type tiles, prices and context
// lengths of catalog models, the model search and its groups, and the sentences of the injection
// warning. No React here.
import { moneyThreeDecimals } from './money.js';
import { routeLabel } from './wording.js';

/** The routes a wizard or picker may offer, in the order of their labels. */
export const PICKABLE_ROUTES = ['R3', 'R5', 'R8', 'R9', 'R10', 'R11', 'R12', 'R13'];

/** The file types the file chooser offers. */
export const READABLE_EXTENSIONS = [
  '.txt', '.md', '.csv', '.json', '.pdf', '.doc', '.docx', '.xls', '.xlsx', '.ppt', '.pptx',
  '.html', '.htm', '.png', '.jpg', '.jpeg', '.tif', '.tiff', '.heic', '.gif', '.bmp', '.webp',
];

/** The ready routes of an `api_routes` answer as [route, label] pairs, in label order. */
export function readyRoutePairs(states) {
  const ready = new Set((Array.isArray(states) ? states : []).filter((s) => s?.state === 'ready').map((s) => s.route));
  return PICKABLE_ROUTES.filter((r) => ready.has(r)).map((r) => [r, routeLabel(r)]);
}

/** A source's size: whole kilobytes (at least 1) under 1 MiB, else megabytes with one decimal. */
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1048576) return `${Math.max(1, Math.round(n / 1024))} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/** The type tile of a source: Project, Web, or its extension (at most 4 letters, upper case). */
export function typeTile(source) {
  const origin = String(source?.origin ?? '');
  if (origin.startsWith('project ')) return 'Project';
  if (origin !== '') return 'Web';
  const name = String(source?.name ?? '');
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1, dot + 5).toUpperCase();
}

/** The muted line under a source's title: id, size, page count above 1, origin. */
export function sourceFacts(source) {
  let text = `${source.id} · ${sizeText(source.bytes)}`;
  if (Number(source.pages) > 1) text += ` · ${source.pages} pages`;
  if (source.origin) text += ` · ${source.origin}`;
  return text;
}

export const sourceTitle = (source) => source?.title || source?.name || '';

/** The note the core gives a kept source in which no page holds any text. */
export const NO_TEXT_NOTE = 'this file has no text in it, so the team has nothing to read from it';

/** Whether a source was kept without any text for the team to read (an unreadable PDF, a blank file). */
export const unreadSource = (source) => (source?.flags ?? []).includes(NO_TEXT_NOTE);

/**
 * Why a source was not read: its notes other than the no-text note (the reader's own words, such as
 * a PDF that could not be read as text), or the no-text note when it has no other.
 */
export function unreadReason(source) {
  const notes = (source?.flags ?? []).filter((f) => f !== NO_TEXT_NOTE);
  return notes.length > 0 ? notes.join('; ') : NO_TEXT_NOTE;
}

/** The bold opening of the injection warning, or null when no source tries to instruct the AI. */
export function injectionHead(sources) {
  const count = (sources ?? []).filter((s) => (s?.suspicious ?? []).length > 0).length;
  if (count === 0) return null;
  return count === 1 ? '1 file contains' : `${count} files contain`;
}

/** A price in dollars per million tokens; "unknown" when missing, not finite or negative. */
export const priceText = (dollars) => moneyThreeDecimals(dollars);

/** The price text of a catalog model. */
export function modelPriceText(model) {
  if (model.free) return 'Free';
  const input = model.input_per_mtok;
  const output = model.output_per_mtok;
  if ((input === null || input === undefined) && (output === null || output === undefined)) return 'Price unknown';
  return `${priceText(input)} in · ${priceText(output)} out per million tokens`;
}

/** The context text of a catalog model: empty, "{m}M context" or "{k}K context". */
export function contextText(tokens) {
  const n = Number(tokens) || 0;
  if (n <= 0) return '';
  if (n >= 1000000) return `${String(Math.round((n / 1000000) * 10) / 10)}M context`;
  return `${Math.round(n / 1000)}K context`;
}

/** The second line of a model row: context and "Reads images", joined by " · ". */
export function modelFacts(model) {
  return [contextText(model.context_length), model.sees_images ? 'Reads images' : ''].filter(Boolean).join(' · ');
}

/** True when the model has the maker (or none is chosen) and every word of the query is in its id or name. */
export function modelMatches(model, query, maker) {
  if (maker && model.maker !== maker) return false;
  const words = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  const id = String(model.id ?? '').toLowerCase();
  const name = String(model.name ?? '').toLowerCase();
  return words.every((w) => id.includes(w) || name.includes(w));
}

/** The groups of the model picker, in order and without empty ones: [title, models] pairs. */
export function modelGroups(catalog, side, query, maker) {
  const models = (catalog?.models ?? []).filter((m) => modelMatches(m, query, maker));
  const byId = new Map(models.map((m) => [m.id, m]));
  const recommendedIds = catalog?.recommended?.[side] ?? [];
  const recommended = recommendedIds.map((id) => byId.get(id)).filter(Boolean);
  const taken = new Set(recommended.map((m) => m.id));
  const free = models.filter((m) => m.free && !taken.has(m.id));
  const rest = models.filter((m) => !m.free && !taken.has(m.id));
  return [
    ['Recommended', recommended],
    ['Free', free],
    ['All models', rest],
  ].filter(([, list]) => list.length > 0);
}

/** The catalog's distinct makers, sorted. */
export function catalogMakers(catalog) {
  return [...new Set((catalog?.models ?? []).map((m) => m.maker).filter(Boolean))].sort();
}

/** A model's display name: the catalog's name for the id, else the id. */
export function modelName(catalog, id) {
  return catalog?.models?.find((m) => m.id === id)?.name ?? id;
}

/** The start of the refusal of a step whose material is longer than its service takes. */
const TOO_LONG = 'what this step sends is too long';

/** Whether a step has used the project's sources already, so that none can be removed any more. */
export const sourcesLocked = (view) => (view?.artifacts ?? []).length > 0;

/**
 * `text` (a step's failure or a refused run) with what makes a too-long refusal usable: the largest
 * of the project's `sources` (the three largest, with their sizes) and, where a step has used them
 * already so that none can be removed (`locked`), what can be done instead. Any other text is given
 * back as it is.
 */
export function withTooLongAdvice(text, sources, locked) {
  const said = String(text ?? '');
  if (!said.includes(TOO_LONG)) return said;
  const largest = (Array.isArray(sources) ? sources : [])
    .filter((s) => Number(s?.bytes) > 0)
    .sort((a, b) => Number(b.bytes) - Number(a.bytes))
    .slice(0, 3);
  let advice = '';
  if (largest.length > 0) {
    const names = largest.map((s) => `${sourceTitle(s)} (${sizeText(s.bytes)})`).join(', ');
    advice += ` The largest ${largest.length === 1 ? 'source is' : 'sources are'} ${names}.`;
  }
  if (locked) {
    advice +=
      ' A step has already used the sources, so none can be removed from this project: use Start over to begin a new project without the long source, or ask your coordinator to split the step.';
  }
  if (advice === '') return said;
  const trimmed = said.trimEnd();
  return `${/[.!?]$/.test(trimmed) ? trimmed : `${trimmed}.`}${advice}`;
}
