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

/** How the refusal of a request longer than its service takes begins (an older build said it otherwise). */
const TOO_LONG = ['what this step sends is too long', 'what would be sent is too long'];

/** The most characters of one source a step is given, whatever the size of its file. */
export const SOURCE_CHARS = 30000;

/** Whether a step has used the project's sources already, so that none can be removed any more. */
export const sourcesLocked = (view) => (view?.artifacts ?? []).length > 0;

const figure = (text) => Number(String(text).replaceAll(',', ''));
const grouped = (n) => new Intl.NumberFormat('en-US').format(n);

/**
 * A too-long refusal read back from its note, or null for any other text: what it counted and the
 * service's limit, both in bytes of text.
 */
export function tooLongOf(text) {
  const said = String(text ?? '');
  if (!TOO_LONG.some((start) => said.includes(start))) return null;
  const counted = said.match(/it counts ([\d,]+)(?: bytes of text)? against a limit of ([\d,]+)/);
  if (!counted) return null;
  return { count: figure(counted[1]), limit: figure(counted[2]) };
}

/**
 * What the program worked out for a step refused for its length (the state view's `too_long`): the
 * record of `stage`, or, without a stage (the notice of a run), the record whose figures are those
 * of the refusal `note`. Null when there is none, as for a refusal recorded before the program kept
 * one.
 */
export function tooLongRecord(view, note, stage = null) {
  const records = view?.too_long ?? {};
  if (stage !== null) return records[stage] ?? null;
  const said = tooLongOf(note);
  if (said === null) return null;
  return Object.values(records).find((r) => r?.count === said.count && r?.limit === said.limit) ?? null;
}

const named = (list) =>
  list.length <= 1 ? list.join('') : `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}`;

const was = (list) => (list.length === 1 ? 'was' : 'were');
const them = (list) => (list.length === 1 ? 'it' : 'them');

/**
 * What a too-long refusal tells the person, as paragraphs. `refusal` is the program's record of it
 * (`tooLongRecord`: the count and limit in bytes, each source's share, the sources to remove and what
 * the step counts without them), or only its figures (`tooLongOf`) for a refusal recorded without
 * one. Said: what was counted and how much had to go; what each source adds, in the same unit, the
 * most first; what changed since among `sources` (the project's sources now); and what to do, which,
 * once a step has results (`locked`), is a new project without the sources named.
 */
export function tooLongAdvice(refusal, sources, locked) {
  const { count, limit } = refusal;
  const over = count - limit;
  const lines = [
    `This step was not sent: what it would send is too long for its service. When it was tried it counted ${grouped(count)} bytes of text (one for each plain letter) against a limit of ${grouped(limit)}, so ${grouped(over)} had to go.`,
  ];
  const cap = `A step is given at most the first ${grouped(SOURCE_CHARS)} characters of each source, whatever the size of its file`;
  if (!Array.isArray(refusal.sources)) {
    lines.push(`${cap}, so the largest file is not always the one that adds the most.`);
    lines.push(
      locked
        ? 'A step of this project already has results, so its sources can no longer be removed. Use Start over to set up a new project from the same brief, and leave out the sources that add the most there.'
        : `Remove sources that add ${grouped(over)} or more together in Sources, then approve the plan again and try again.`,
    );
    return lines;
  }

  const now = Array.isArray(sources) ? sources : [];
  const byId = new Map(now.map((s) => [s.id, s]));
  const recorded = new Map(refusal.sources.map((s) => [s.id, s]));
  const title = (id) => (byId.has(id) ? sourceTitle(byId.get(id)) : (recorded.get(id)?.name ?? id));
  const gone = refusal.sources.filter((s) => !byId.has(s.id)).map((s) => s.id);
  const added = now.filter((s) => !recorded.has(s.id));
  const remove = Array.isArray(refusal.remove) ? refusal.remove : null;
  const followed = remove !== null && remove.length === gone.length && remove.every((id) => gone.includes(id));

  if (gone.length > 0) {
    lines.push(
      followed
        ? `Since then ${named(gone.map(title))} ${was(gone)} removed, as advised: without ${them(gone)} this step counts ${grouped(refusal.after)}, within the limit.`
        : `Since then ${named(gone.map(title))} ${was(gone)} removed. A source taken away lets the sources after it give the step more of their text, so what the step counts now is known when it is tried again.`,
    );
  }
  if (added.length > 0) {
    lines.push(`${named(added.map(sourceTitle))} ${was(added)} added since, and ${added.length === 1 ? 'is' : 'are'} not counted here.`);
  }

  const present = refusal.sources.filter((s) => byId.has(s.id)).sort((a, b) => b.bytes - a.bytes);
  if (present.length > 0) {
    const each = present
      .slice(0, 5)
      .map((s) => `${title(s.id)} ${grouped(s.bytes)}${s.left_out ? ' (none of its text fits)' : ''}`);
    lines.push(
      `${cap}, and a character other than a plain letter counts 2 to 4 bytes. What each source adds to this step, in bytes, the most first: ${each.join('; ')}${present.length > 5 ? `; and ${present.length - 5} more` : ''}.`,
    );
  }

  if (gone.length > 0 || added.length > 0) {
    lines.push(
      followed && added.length === 0
        ? 'Approve the plan again, then try the step again.'
        : 'Approve the plan again, then try the step again: it is counted anew, and if it is still too long this card says then what to remove.',
    );
  } else if (remove === null) {
    lines.push(
      `Even without any source this step counts ${grouped(refusal.after)}, over the limit of ${grouped(limit)}: ask your coordinator to split the step.`,
    );
  } else if (remove.length === 0) {
    lines.push('Approve the plan again, then try the step again.');
  } else {
    const names = named(remove.map(title));
    // What the sources named added as they stood: when the step counts more without them than that
    // leaves, the sources and results after them take the room they free.
    const took = remove.reduce((sum, id) => sum + (recorded.get(id)?.bytes ?? 0), 0);
    const why = refusal.after > count - took ? ', since other sources and results then give it more of their text' : '';
    // A source named that adds nothing of its text yet is named for the room it would take.
    const waiting = remove.filter((id) => recorded.get(id)?.left_out === true);
    const room =
      waiting.length === 0
        ? ''
        : ` ${named(waiting.map(title))} ${waiting.length === 1 ? 'adds' : 'add'} none of ${waiting.length === 1 ? 'its' : 'their'} text now, but would take the room the others free.`;
    const without = `without ${them(remove)} this step counts ${grouped(refusal.after)}, within the limit of ${grouped(limit)}${why}.${room}`;
    lines.push(
      locked
        ? `A step of this project already has results, so its sources can no longer be removed. Use Start over to set up a new project from the same brief, and leave out ${names} there: ${without}`
        : `Remove ${names} in Sources: ${without} Then approve the plan again and try again.`,
    );
  }
  return lines;
}

/**
 * The note for a source just added whose text no step is ever given in full: only its first
 * SOURCE_CHARS characters reach a step. Null when all of it fits, or when its count is not known.
 */
export function cutSourceNote(source) {
  const chars = Number(source?.chars);
  if (!Number.isFinite(chars) || chars <= SOURCE_CHARS) return null;
  return `Only the first ${grouped(SOURCE_CHARS)} of its ${grouped(chars)} characters reach a step; no step is ever given the other ${grouped(chars - SOURCE_CHARS)}.`;
}
