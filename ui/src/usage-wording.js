// What the Usage & limits tab and the meters derive from a state view: progress, the token figure,
// the plan windows, step names and the wording of spend amounts. Pure functions on plain values.
import { formatNumber } from './wording.js';

/** Progress of a plan: total steps, steps with a result, the fraction, the centre text and the line. */
export function progressOf(view) {
  const stages = view?.plan?.stages ?? [];
  const names = new Set((view?.artifacts ?? []).map((a) => a.name));
  const total = stages.length;
  const done = stages.filter((s) => names.has(s.id)).length;
  let line = `${total - done} to go`;
  if (total === 0) line = 'No plan yet';
  else if (done === total) line = 'All steps done';
  return { total, done, fraction: total === 0 ? 0 : done / total, centre: `${done}/${total}`, line };
}

/** The big token figure of a meter text such as "1234 (1 entry unknown)", or "Unknown". */
export function tokenFigure(text) {
  const trimmed = String(text ?? 'unknown').trim();
  if (trimmed.startsWith('unknown')) return { big: 'Unknown', unknown: true };
  const m = /^\d+/.exec(trimmed);
  if (!m) return { big: 'Unknown', unknown: true };
  return { big: formatNumber(Number(m[0])), unknown: false };
}

/** The windows of a plan-window meter text such as "weekly 42%, five_hour 60%". */
export function parsePlanWindows(text) {
  const windows = [];
  const pattern = /([A-Za-z]+)\s+(\d+(?:\.\d+)?)%/g;
  for (const m of String(text ?? '').matchAll(pattern)) {
    windows.push({ name: m[1].charAt(0).toUpperCase() + m[1].slice(1), percent: Number(m[2]) });
  }
  return windows;
}

/** " + N unknown" for N above 0, else nothing. */
export const unknownTail = (n) => (n > 0 ? ` + ${formatNumber(n)} unknown` : '');

/** An amount of a spend book: "1,000 tokens", "1 token" or "$5.00". */
export function spendWording(unit, amount) {
  if (unit === 'dollars') return `$${Number(amount).toFixed(2)}`;
  return `${formatNumber(amount)} ${amount === 1 ? 'token' : 'tokens'}`;
}

/** The number a person typed, or null when the text is not a number. */
export function fieldNumber(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return null;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : null;
}

/** The name of a by-step entry: the title of the step whose result came from task `step`. */
export function stepNameOf(view, step) {
  if (step === 'plan') return 'Coordinator plan';
  const artifact = (view?.artifacts ?? []).find((a) => a.from_task === step);
  if (!artifact) return step;
  const stage = (view?.plan?.stages ?? []).find((s) => s.id === artifact.name);
  return stage ? stage.title : artifact.name;
}
