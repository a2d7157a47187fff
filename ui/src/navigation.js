// Pure rules of the shell and Home: sidebar width, project status labels, palette matching,
// suggested names, the attention strip, relative times, project search and the cost line.
import { moneyWithUnknowns, usageTotals } from './money.js';

export const SIDEBAR_WIDTH_KEY = 'noxel-sidebar-w';
export const SIDEBAR_HIDDEN_KEY = 'noxel-sidebar-hidden';
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 360;
export const SIDEBAR_DEFAULT = 248;

/** The stored sidebar width when it is a number from 200 to 360; 248 otherwise. */
export function storedSidebarWidth(text) {
  if (text === null || text === undefined || String(text).trim() === '') return SIDEBAR_DEFAULT;
  const n = Number(text);
  return Number.isFinite(n) && n >= SIDEBAR_MIN && n <= SIDEBAR_MAX ? n : SIDEBAR_DEFAULT;
}

export function clampSidebarWidth(x) {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, x));
}

/**
 * The state and word of a project row: the first rule that holds. A step whose latest run failed
 * reads as failed even when an earlier run left it a result: the project is finished only when no
 * step's latest run failed.
 */
export function projectStatus(row, { open = false, running = false } = {}) {
  if (open && running) return { state: 'running', word: 'Running' };
  if (row.steps_total === 0) return { state: 'queued', word: 'No plan yet' };
  const failed = row.steps_failed ?? 0;
  if (failed > 0) return { state: 'failed', word: `${failed} ${failed === 1 ? 'step' : 'steps'} failed` };
  if (row.steps_done === row.steps_total) return { state: 'done', word: 'Finished' };
  if (row.approved) return { state: 'queued', word: `${row.steps_done} of ${row.steps_total} steps done` };
  return { state: 'approval', word: 'Needs approval' };
}

/** How well a palette label matches a typed query; null when it does not match. */
export function paletteScore(label, query) {
  const q = String(query).trim().toLowerCase();
  if (q === '') return 0;
  const text = String(label).toLowerCase();
  let score = 0;
  let from = 0;
  let previous = -2;
  for (const ch of q) {
    const at = text.indexOf(ch, from);
    if (at < 0) return null;
    score += at === previous + 1 ? 3 : 1;
    if (at === 0 || text[at - 1] === ' ') score += 2;
    previous = at;
    from = at + 1;
  }
  return score;
}

export const PALETTE_GROUPS = ['Actions', 'Projects', 'Sections'];

/** The matching items by score (ties in item order), grouped as Actions, Projects, Sections. */
export function paletteResults(items, query) {
  const scored = items
    .map((item, index) => ({ item, index, score: paletteScore(item.label, query) }))
    .filter((entry) => entry.score !== null)
    .sort((a, b) => b.score - a.score || a.index - b.index);
  return PALETTE_GROUPS.flatMap((group) => scored.filter((e) => e.item.group === group).map((e) => e.item));
}

/** The first of name-word, name-word-2, … that no listed name equals, ignoring case; cut to 64. */
export function suggestedName(source, word, names) {
  const taken = new Set(names.map((n) => n.toLowerCase()));
  for (let n = 1; ; n += 1) {
    const suffix = n === 1 ? `-${word}` : `-${word}-${n}`;
    const candidate = `${source.slice(0, 64 - suffix.length)}${suffix}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

/** The attention strip's text, or null when no strip shows. */
export function attentionStripText({ route, pollError, attention, sidebarHidden }) {
  if (route === 'decisions') return null;
  if (pollError) return pollError;
  if (attention?.last_error) return attention.last_error;
  if ((attention?.errors ?? 0) > 0) return 'Some project decisions could not be read.';
  if (sidebarHidden && (attention?.count ?? 0) > 0) return `${attention.count} item(s) need your input.`;
  return null;
}

const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** "Just now", "5 min ago", "Today 3:05 PM", "Yesterday", "Mar 4" or "Mar 4, 2025". */
export function relativeTime(at, nowMs) {
  if (at === null || at === undefined) return '';
  const then = new Date(at * 1000);
  const now = new Date(nowMs);
  const minutes = Math.floor((nowMs - then.getTime()) / 60000);
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return `${minutes} min ago`;
  if (sameDay(then, now)) {
    return `Today ${then.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' })}`;
  }
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  if (sameDay(then, yesterday)) return 'Yesterday';
  const options = { month: 'short', day: 'numeric' };
  if (then.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return then.toLocaleDateString('en-US', options);
}

/** The rows whose name and brief hold every word of the query. */
export function searchProjects(rows, query) {
  const words = String(query).trim().toLowerCase().split(/\s+/).filter(Boolean);
  return rows.filter((row) => {
    const text = `${row.name} ${row.brief ?? ''}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

/** A brief as Home shows it: whitespace runs made one blank, cut to 160 characters with "…". */
export function shortBrief(brief) {
  const text = String(brief ?? '').replace(/\s+/g, ' ');
  return text.length > 160 ? `${text.slice(0, 160)}…` : text;
}

const moneyOf = (rows) => {
  const total = usageTotals(rows);
  return moneyWithUnknowns(total.dollars, total.unknownDollars, total.requests);
};

/** "Across all projects: … this month, … in all, from N requests." or null without rows. */
export function acrossProjectsLine(usage, nowMs) {
  const rows = (usage?.projects ?? []).flatMap((p) => p.rows ?? []);
  if (rows.length === 0) return null;
  const now = new Date(nowMs);
  const thisMonth = rows.filter((r) => {
    const d = new Date(r.at * 1000);
    return d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth();
  });
  let line =
    `Across all projects: ${moneyOf(thisMonth)} this month, ${moneyOf(rows)} in all, ` +
    `from ${rows.length} ${rows.length === 1 ? 'request' : 'requests'}.`;
  if ((usage.unreadable ?? []).length > 0) {
    line += ` Not counted, because they could not be read: ${usage.unreadable.join(', ')}.`;
  }
  return line;
}

/** The part of a model id after its last "/". */
export function modelShortName(id) {
  const text = String(id ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}

/** True when a key press carries the shortcut modifier: Ctrl or Meta, without Alt. */
export function isShortcut(event) {
  return (event.ctrlKey || event.metaKey) && !event.altKey;
}
