// What the project screen derives from a state view: its tabs and their badges, the tab it opens on,
// and the wording of its header and Start over question. Pure functions on plain values.

/** The tabs of a project screen, in order. */
export const PROJECT_TABS = [
  { id: 'work', label: 'Plan & work' },
  { id: 'material', label: 'Sources' },
  { id: 'team', label: 'Your crew' },
  { id: 'share', label: 'Results & sharing' },
  { id: 'usage', label: 'Usage & limits' },
];
const TAB_IDS = new Set(PROJECT_TABS.map((t) => t.id));

/** The session key by which another screen asks the next project screen for a tab. */
export const TAB_KEY = 'fernhive:tab';

export const isProjectTab = (id) => TAB_IDS.has(id);

/** The tab a new project screen opens on: the one left under TAB_KEY (read once, removed), else work. */
export function takeStartTab(storage) {
  let asked = null;
  try {
    asked = storage?.getItem(TAB_KEY) ?? null;
    storage?.removeItem(TAB_KEY);
  } catch {
    asked = null;
  }
  return isProjectTab(asked) ? asked : 'work';
}

/** The number of review findings without a decision, over every reviewed step. */
export function undecidedFindings(review) {
  let count = 0;
  for (const entry of Object.values(review ?? {})) {
    for (const finding of entry?.findings ?? []) {
      if (finding?.decision === null || finding?.decision === undefined) count += 1;
    }
  }
  return count;
}

/** The tabs with their badges: undecided findings on Plan & work, the number of sources on Sources. */
export function tabsWithBadges(view) {
  const badges = {
    work: undecidedFindings(view?.review),
    material: (view?.sources ?? []).length,
  };
  return PROJECT_TABS.map((tab) => (badges[tab.id] > 0 ? { ...tab, badge: String(badges[tab.id]) } : tab));
}

/** True when two parsed values are equal; the order of an object's keys never counts. */
export function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  const keys = Object.keys(a).filter((k) => a[k] !== undefined);
  const others = Object.keys(b).filter((k) => b[k] !== undefined);
  return keys.length === others.length && keys.every((k) => Object.hasOwn(b, k) && sameValue(a[k], b[k]));
}

/** True when a draft plan and a stored plan both exist and differ. */
export function planIsDirty(draft, stored) {
  return Boolean(draft && stored) && !sameValue(draft, stored);
}

/**
 * The hand-edited plan after a fetch of the stored plan `stored`. `draft` is {plan, start}: the edited
 * plan and the stored plan as it was at the first edit (null while nothing is edited). A dirty draft is
 * kept, marked `stale` when the stored plan changed since its start; otherwise the stored plan is taken.
 */
export function draftAfterFetch(draft, stored) {
  if (draft?.start && planIsDirty(draft.plan, draft.start)) {
    return { ...draft, stale: !sameValue(stored ?? null, draft.start) };
  }
  return { plan: stored ? structuredClone(stored) : null, start: null, stale: false };
}

/** The first paragraph of the Start over question for a project of `count` sources. */
export function startOverLine(count) {
  const sources = count === 1 ? 'source' : 'sources';
  return `Go back to the first setup screen with your brief and ${count} ${sources}. You can change the outcome, edit the brief, and leave out sources.`;
}

/** The sentence a screen shows when the core has another project open than the one routed to. */
export function anotherProjectOpen(name) {
  return `Another project is open. Open ${name} again from the sidebar or Home.`;
}
