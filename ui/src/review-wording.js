// The words of the step drawer and the reviews that follow from plain values: a quote's source label,
// the found-quotes sentence, the notes that apply to a step, the input groups of a step's record,
// "and"-joined lists, and a review's counts with its revise wording. Pure functions.
import { roleLabel } from './wording.js';

/** Input kinds of a step record with their group labels, in the order the groups are shown. */
export const INPUT_KINDS = [
  ['requirements', 'Instructions for the task'],
  ['template', 'Template to fill'],
  ['source', 'Files'],
  ['previous', 'Its own last version'],
  ['earlier', 'Results of earlier steps'],
  ['later', 'Results of later steps, as feedback'],
];

/**
 * The label of a quote's source: the step's own result, an earlier step's result, or a source of the
 * project by name (with its page when it has more than one); an unknown id stays as it was given.
 */
export function citationLabel(source, sources) {
  const text = String(source ?? '');
  if (text === 'result') return 'This result';
  if (text.startsWith('step:')) return `The result of ${text.slice('step:'.length)}`;
  const hash = text.indexOf('#');
  const id = hash < 0 ? text : text.slice(0, hash);
  const known = (sources ?? []).find((s) => s.id === id);
  if (!known) return text;
  const page = hash < 0 ? null : /^p(\d+)$/.exec(text.slice(hash + 1));
  return page && Number(known.pages) > 1 ? `${known.name}, page ${page[1]}` : known.name;
}

/** How many of an answer's quotes were found in the text they name, as a sentence. */
export function quotesLine(citations) {
  const n = citations.length;
  const found = citations.filter((c) => c.found === true).length;
  return found === n
    ? `All ${n} quotes were found in the text they name.`
    : `${found} of ${n} quotes were found in the text they name.`;
}

/** The notes that apply to step `id`: its own and those for every step, in the state view's order. */
export function notesFor(notes, id) {
  return (notes ?? []).filter((n) => !n.stage || n.stage === id);
}

/** The groups of a record's inputs as [label, input labels], in the order of INPUT_KINDS, empty ones left out. */
export function inputGroups(inputs) {
  const list = Array.isArray(inputs) ? inputs : [];
  return INPUT_KINDS.map(([kind, label]) => [label, list.filter((i) => i.kind === kind).map((i) => i.label)]).filter(
    ([, labels]) => labels.length > 0,
  );
}

/** Items joined by ", " with " and " before the last, as a list of items and separators. */
export function joinWithAnd(items) {
  return items.flatMap((item, i) => {
    if (i === 0) return [item];
    return [i === items.length - 1 ? ' and ' : ', ', item];
  });
}

/** The revise button's text for `n` accepted findings of a result written by `owner`. */
export function reviseLabel(owner, n) {
  return `Have ${roleLabel(owner)} address ${n} accepted ${n === 1 ? 'finding' : 'findings'}`;
}

/** A review's state: out of date (every reviewer entry invalidated), accepted and undecided counts. */
export function reviewCounts(record) {
  const states = Object.values(record?.reviewers ?? {});
  const findings = record?.findings ?? [];
  return {
    outOfDate: states.length > 0 && states.every((s) => s === 'invalidated'),
    accepted: findings.filter((f) => f.decision === 'accept').length,
    undecided: findings.filter((f) => f.decision !== 'accept' && f.decision !== 'reject').length,
  };
}
