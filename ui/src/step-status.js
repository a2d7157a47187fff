// What the Plan & work tab derives from a state view: each step's status, the focused step, and the
// step diagram's layout, title wrapping and detail text. Pure functions on plain values.
import { readySteps, stageReferences, waitingFor } from './plan-graph.js';

export const STEP_LABELS = { done: 'Done', running: 'Running', next: 'Next', waiting: 'Waiting', failed: 'Failed' };

/** The last result entry of a step, or null. */
export function resultOf(artifacts, id) {
  for (let i = (artifacts ?? []).length - 1; i >= 0; i -= 1) if (artifacts[i].name === id) return artifacts[i];
  return null;
}

/** The side of a role: its `role_info` side, else "checking" for reviewers and "writing" otherwise. */
export function sideOf(roleInfo, role) {
  return roleInfo?.[role]?.side ?? (role === 'reviewer' ? 'checking' : 'writing');
}

/** Status of every step by id, with the running ids (from the busy text) and the first open step. */
export function stepStatuses(view, busy) {
  const stages = view?.plan?.stages ?? [];
  const artifacts = view?.artifacts ?? [];
  const done = new Set(artifacts.map((a) => a.name));
  const running = stageReferences(busy ?? '');
  const ready = new Set(readySteps(stages, [...done]));
  const firstOpen = stages.find((s) => !done.has(s.id))?.id ?? null;
  const failures = view?.failures ?? {};
  const status = {};
  for (const s of stages) {
    if (running.includes(s.id)) status[s.id] = 'running';
    else if (Object.hasOwn(failures, s.id)) status[s.id] = 'failed';
    else if (done.has(s.id)) status[s.id] = 'done';
    else if (ready.has(s.id) || s.id === firstOpen) status[s.id] = 'next';
    else status[s.id] = 'waiting';
  }
  const firstRunning = stages.find((s) => running.includes(s.id))?.id ?? null;
  return { status, firstRunning, firstOpen, doneCount: stages.filter((s) => done.has(s.id)).length };
}

/** The focused step: the picked one, else the first running, else the first open, else the last. */
export function focusedStep(stages, picked, firstRunning, firstOpen) {
  return picked ?? firstRunning ?? firstOpen ?? stages.at(-1)?.id ?? null;
}

const LANE = 122;
const WRITING_TOP = 56;
const COLUMN = 150;
const LEFT = 104;

/**
 * The diagram's layout of `steps` ({id, side, needs}): node centres by id, edges, figure size, lane
 * starts, and whether any two nodes share a column.
 */
export function diagramLayout(steps) {
  const column = new Map();
  for (const step of steps) {
    let col = 0;
    const earlier = step.needs.filter((n) => column.has(n));
    if (earlier.length > 0) col = 1 + Math.max(...earlier.map((n) => column.get(n) ?? -1));
    column.set(step.id, col);
  }
  const rowOf = new Map();
  const counts = new Map();
  for (const step of steps) {
    const key = `${step.side}:${column.get(step.id)}`;
    const row = counts.get(key) ?? 0;
    counts.set(key, row + 1);
    rowOf.set(step.id, row);
  }
  const rowsOf = (side) => {
    let most = 1;
    for (const [key, n] of counts) if (key.startsWith(`${side}:`)) most = Math.max(most, n);
    return most;
  };
  const checkingTop = WRITING_TOP + LANE * rowsOf('writing') + 52;
  const nodes = {};
  for (const step of steps) {
    const top = step.side === 'checking' ? checkingTop : WRITING_TOP;
    nodes[step.id] = { x: LEFT + COLUMN * column.get(step.id), y: top + LANE * rowOf.get(step.id) };
  }
  const ids = new Set(steps.map((s) => s.id));
  const edges = steps.flatMap((s) => s.needs.filter((n) => ids.has(n)).map((n) => ({ from: n, to: s.id })));
  const widest = Math.max(0, ...column.values());
  const columns = [...column.values()];
  return {
    nodes,
    edges,
    width: 2 * LEFT + COLUMN * widest,
    height: checkingTop + LANE * rowsOf('checking') + 20,
    writingTop: WRITING_TOP,
    checkingTop,
    shared: new Set(columns).size < columns.length,
  };
}

/** Lines of at most 15 characters (a longer word stays whole), at most three, the third cut with "…". */
export function wrapTitle(title) {
  const lines = [];
  for (const word of String(title).split(/\s+/).filter(Boolean)) {
    const last = lines.at(-1);
    if (last !== undefined && `${last} ${word}`.length <= 15) lines[lines.length - 1] = `${last} ${word}`;
    else lines.push(word);
  }
  if (lines.length <= 3) return lines;
  return [lines[0], lines[1], `${lines[2].slice(0, 14).trimEnd()}…`];
}

/** A run time as the diagram writes it: "42 s" under a minute, else "2 min 5 s". */
export function diagramDuration(seconds) {
  if (seconds < 60) return `${Math.round(seconds)} s`;
  const total = Math.round(seconds);
  return `${Math.floor(total / 60)} min ${total % 60} s`;
}

/** The detail text of a step: model, run time and cost of its last usage row, joined by " · ". */
export function stepDetail(usageRows, timings, id) {
  const row = [...(usageRows ?? [])].reverse().find((r) => r.stage === id);
  if (!row) return '';
  const parts = [];
  if (row.model) parts.push(row.model);
  const seconds = timings?.[row.task]?.seconds;
  if (typeof seconds === 'number') parts.push(diagramDuration(seconds));
  if (row.dollars === null || row.dollars === undefined) parts.push('cost unknown');
  else parts.push(row.dollars < 0.01 ? 'under $0.01' : `$${row.dollars.toFixed(2)}`);
  return parts.join(' · ');
}

/** The diagram's steps of a plan: id, title, owner side and needs. */
export function diagramSteps(plan, roleInfo) {
  const stages = plan?.stages ?? [];
  return stages.map((s, i) => ({
    id: s.id,
    title: s.title,
    role: s.owner_role,
    side: sideOf(roleInfo, s.owner_role),
    needs: waitingFor(stages, i),
  }));
}
