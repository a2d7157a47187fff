// The rules of the Results & sharing tab as pure functions on the state view: which destinations it
// offers and in what order, which steps have finished, the first choices of its panels, the default
// brief of a continuation, link candidates, and the wording of sizes, export results and posts.

/** Every destination: its mark, name, line and the heading of its sheet. */
export const DESTINATIONS = {
  app: { mark: 'App', name: 'Your app', line: 'Open it and see its files', heading: 'Your app' },
  next: {
    mark: 'Next',
    name: 'Continue in a new project',
    line: 'Use these results in another use case',
    heading: 'Continue in a new project',
  },
  client: { mark: 'Doc', name: 'Documents & slides', line: 'Word, PDF, and PowerPoint', heading: 'Make documents and slides' },
  notion: { mark: 'No', name: 'Notion', line: 'A new page, or add to one', heading: 'Send to Notion' },
  github: { mark: 'Gi', name: 'GitHub', line: 'Code on a new branch', heading: 'Send to GitHub' },
  posts: { mark: 'Post', name: 'Post drafts', line: 'Drafts kept on this computer', heading: 'Post drafts' },
};

/** Client file kinds: the name shown and the tile mark. */
export const FILE_KINDS = {
  word: { name: 'Word document', mark: 'Doc' },
  pdf: { name: 'PDF', mark: 'PDF' },
  deck: { name: 'PowerPoint deck', mark: 'Ppt' },
  sheet: { name: 'Excel workbook (the tables, as values)', mark: 'Xls' },
  keynote: { name: 'Keynote deck', mark: 'Key' },
};

export const fileKindName = (kind) => FILE_KINDS[kind]?.name ?? String(kind ?? '');
export const fileKindMark = (kind) => FILE_KINDS[kind]?.mark ?? 'Ppt';

/** The last component of a path. */
export function baseName(path) {
  const parts = String(path ?? '').split('/');
  return parts.at(-1) === '' && parts.length > 1 ? parts.at(-2) : parts.at(-1);
}

export const hasCode = (view) => (view?.code_files ?? []).length > 0;

/** The destination ids in the order the tab shows them. */
export function destinationOrder(view) {
  return hasCode(view)
    ? ['app', 'next', 'github', 'client', 'notion', 'posts']
    : ['client', 'next', 'notion', 'github', 'posts'];
}

/**
 * The first destination: that of the handed-over write when it is a write of this project whose
 * kind is offered, else the first of the order. `item` is the parsed hand-over or null.
 */
export function initialDestination(view, item) {
  const order = destinationOrder(view);
  const write = item ? (view?.writes ?? []).find((w) => w.id === item.id) : undefined;
  if (write && order.includes(write.kind)) return write.kind;
  return order[0];
}

/** The plan's steps that have a result, in plan order. */
export function finishedSteps(view) {
  const done = new Set((view?.artifacts ?? []).map((a) => a.name));
  return (view?.plan?.stages ?? []).filter((s) => done.has(s.id));
}

/** The id of the first step of `preferred` that is among `finished`, or null. */
export function firstFinished(finished, preferred) {
  const ids = new Set(finished.map((s) => s.id));
  return preferred.find((id) => ids.has(id)) ?? null;
}

/** The steps ticked at first in the continue panel. */
export function initialTicked(finished) {
  const first = firstFinished(finished, ['finish_document', 'finish', 'polish_document', 'document', 'recommend']);
  if (first !== null) return [first];
  return finished.length > 0 ? [finished.at(-1).id] : [];
}

export const documentStepChoice = (finished) =>
  firstFinished(finished, ['finish_document', 'polish_document', 'polish_finish', 'finish', 'document', 'client_doc', 'recommend']);
export const deckStepChoice = (finished) => firstFinished(finished, ['finish_deck', 'polish_deck', 'deck', 'present']);

/** The brief a continuation starts with, for use case `kind` of project `name`. */
export function defaultBrief(kind, name) {
  return kind === 'app_development'
    ? `Build a small working prototype of what the project "${name}" recommends. Its results are in the sources, and the build must follow them.`
    : `Continue from the project "${name}". Its results are in the sources. Say here what this project should produce.`;
}

/**
 * The use case the continue panel shows once `use_cases` answered `cases` (null while waiting or
 * after a refusal): the person's choice when made; else app development when offered and the
 * project has no code; else "custom".
 */
export function continueKind(cases, chosen, view) {
  if (chosen !== null) return chosen;
  if (cases !== null && !hasCode(view) && cases.some((c) => c.id === 'app_development')) return 'app_development';
  return 'custom';
}

/** The projects that can still be linked as the one this project was built from. */
export function linkCandidates(names, view) {
  const taken = new Set([view?.name, ...(view?.links?.from ?? []), ...(view?.links?.to ?? [])]);
  return (names ?? []).filter((n) => !taken.has(n));
}

/** A code file's size: bytes below 1,024, else whole KB. */
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  return n < 1024 ? `${n} bytes` : `${Math.round(n / 1024)} KB`;
}

/** The "final" line of an export package when no step is marked final. */
export function noFinalLine(view) {
  return `No single document is marked as final. ${hasCode(view) ? 'What was built is in the code folder, and each' : 'Each'} step's result is in the steps folder.`;
}

/** The status line after "Make drafts". */
export function draftsMadeLine(answer) {
  const count = (answer?.created ?? []).length;
  const skipped = answer?.skipped ?? [];
  const left = skipped.length > 0 ? ` Left out: ${skipped.map((s) => `${s.title} (${s.reason})`).join('; ')}.` : '';
  return `${count} ${count === 1 ? 'draft' : 'drafts'} made.${left}`;
}

/** Days between posts as whole seconds; an empty or unreadable number counts as 0. */
export function spacingSeconds(days) {
  const n = Number(days);
  return Number.isFinite(n) ? Math.round(n * 86400) : 0;
}

/** A local date-and-time input's value as whole Unix seconds, or null when it is empty or unreadable. */
export function localSeconds(value) {
  if (!value) return null;
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

/** Times as the person's locale writes a medium date with a short time. */
export function shownTime(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export const POST_STATUS = {
  draft: ['approval', 'A draft: it needs your approval'],
  approved: ['queued', 'Approved, waiting for its time'],
  needs_check: ['approval', 'A send was cut off: check the destination'],
  sent: ['done', 'Sent'],
  failed: ['failed', 'The send failed'],
  cancelled: ['cancelled', 'Cancelled'],
};

export const WRITE_STATUS = {
  proposed: ['approval', 'Waiting for your approval'],
  approved: ['queued', 'Approved, ready to send'],
  sending: ['approval', 'A send was cut off: check the destination'],
  done: ['done', 'Written'],
  failed: ['failed', 'The send failed'],
  cancelled: ['cancelled', 'Cancelled'],
};

/** The bold title of a write's row. */
export function writeTitle(write) {
  if (write.kind === 'github') return `GitHub: ${write.repo}`;
  return `${write.append ? 'Added to a Notion page: ' : 'Notion page: '}${write.title}`;
}

/** What the approval dialog of a write says above its payload. */
export function writeGateText(write) {
  if (write.kind === 'github') {
    const count = (write.files ?? []).length;
    return `This will put ${count} files in the folder ${write.folder} on a new branch, ${write.branch}, in ${write.repo}. The main branch is not touched. Open a file to read it before you approve.`;
  }
  return write.append
    ? `This will add the text below to the end of an existing Notion page, under the heading “${write.title}”. Nothing already on the page is changed. It is sent only after you approve it, and only once.`
    : `This will create one page called “${write.title}” in Notion. It is sent only after you approve it, and only once. Approve the exact text below.`;
}

/** The exact payload a write's approval covers. */
export function writePayload(write) {
  if (write.kind === 'github') return (write.files ?? []).map((f) => `${f.path}  (${f.bytes} bytes)`).join('\n');
  return write.body ?? '';
}

/** The result choice of the Notion panel: every artifact, by the title of its step. */
export function resultChoices(view) {
  const titles = new Map((view?.plan?.stages ?? []).map((s) => [s.id, s.title]));
  return (view?.artifacts ?? []).map((a) => ({ value: a.file, label: titles.get(a.name) ?? a.name }));
}
