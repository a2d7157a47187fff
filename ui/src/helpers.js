// Pure helpers shared by the screens: the plan-graph rules, usage grouping and money wording, and the
// spring motion behind animated values. Nothing here calls the core or keeps state.

// ---------------------------------------------------------------------------------------------------
// Plan graph

/** The ids the step at `position` waits for: its `after` list when not empty, else the step just before. */
export function waitingFor(stages, position) {
  const stage = stages[position];
  if (!stage) return [];
  if (Array.isArray(stage.after) && stage.after.length > 0) return stage.after;
  return position > 0 ? [stages[position - 1].id] : [];
}

/** The team entry that runs a step, with the step's own `uses` laid over it; null when no entry matches. */
export function assignmentOf(team, step) {
  const entry = (team || []).find((a) => a.role === step.owner_role);
  if (!entry) return null;
  return step.uses ? { ...entry, ...step.uses } : { ...entry };
}

/** Every id the step `id` waits for, directly or not (each once); empty for an id not in the plan. */
export function allWaitedFor(stages, id) {
  const position = new Map(stages.map((s, i) => [s.id, i]));
  const seen = new Set();
  if (!position.has(id)) return seen;
  const queue = [...waitingFor(stages, position.get(id))];
  while (queue.length > 0) {
    const next = queue.shift();
    if (seen.has(next)) continue;
    seen.add(next);
    if (position.has(next)) queue.push(...waitingFor(stages, position.get(next)));
  }
  return seen;
}

/** Steps owned by a checking role that wait, directly or not, for step `id`, in plan order. */
export function checkersOf(stages, id, isChecking) {
  return stages.filter((s) => s.id !== id && isChecking(s.owner_role) && allWaitedFor(stages, s.id).has(id));
}

/**
 * True when a checking step only reviews work done on its own route: its owner checks, it waits for at
 * least one step of a non-checking owner, and every such step runs on the same route as the step itself.
 */
export function reviewsOnlyOwnRoute(team, stages, step, isChecking) {
  if (!isChecking(step.owner_role)) return false;
  const own = assignmentOf(team, step);
  if (!own) return false;
  const waited = allWaitedFor(stages, step.id);
  const makers = stages.filter((s) => waited.has(s.id) && !isChecking(s.owner_role));
  if (makers.length === 0) return false;
  return makers.every((s) => assignmentOf(team, s)?.route === own.route);
}

/** Ids, in plan order, of the steps without a result whose waited-for steps all have one. */
export function readySteps(stages, doneIds) {
  const done = new Set(doneIds);
  return stages
    .filter((s, i) => !done.has(s.id) && waitingFor(stages, i).every((w) => done.has(w)))
    .map((s) => s.id);
}

/** Ids written as "stage <id>" in a text, in order of appearance. */
export function stageReferences(text) {
  return [...String(text).matchAll(/\bstage ([A-Za-z0-9_-]+)/g)].map((m) => m[1]);
}

/** A step id made from a title, unique among `existing`. */
export function newStepId(title, existing) {
  const base =
    String(title)
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '_')
      .replace(/^_+|_+$/g, '')
      .slice(0, 40) || 'step';
  const taken = new Set(existing);
  if (!taken.has(base)) return base;
  for (let n = 2; ; n += 1) {
    const candidate = `${base}_${n}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// Drops every id of `ids` that another remaining id already waits for (directly or not).
function reduceWaits(ids, ancestorsOf) {
  const kept = [...ids];
  for (const id of ids) {
    if (kept.some((other) => other !== id && ancestorsOf(other).has(id))) {
      kept.splice(kept.indexOf(id), 1);
    }
  }
  return kept;
}

/**
 * Rewires a plan after removing the steps `removeIds` and adding `added` steps. An added step names at
 * most one step to come after (`after`: an id, or a list of at most one id). Kept steps wait for what
 * they waited for, with removed steps replaced by what those waited for, minus ids already implied.
 */
export function rewire(stages, removeIds, added) {
  const removed = new Set(removeIds || []);
  const adds = added || [];
  if (removed.size === 0 && adds.length === 0) return stages;

  const position = new Map(stages.map((s, i) => [s.id, i]));
  const resolve = (id, visited = new Set()) => {
    if (!removed.has(id)) return [id];
    if (visited.has(id)) return [];
    visited.add(id);
    return waitingFor(stages, position.get(id)).flatMap((w) => resolve(w, visited));
  };
  const resolveAll = (ids) => [...new Set(ids.flatMap((id) => resolve(id)))];

  const result = stages
    .map((s, i) => ({ stage: s, waits: removed.has(s.id) ? null : resolveAll(waitingFor(stages, i)) }))
    .filter((entry) => entry.waits !== null);

  const newAfter = new Map(result.map((e) => [e.stage.id, e.waits]));
  const ancestorsOf = (id) => {
    const seen = new Set();
    const queue = [...(newAfter.get(id) || [])];
    while (queue.length > 0) {
      const next = queue.shift();
      if (seen.has(next)) continue;
      seen.add(next);
      queue.push(...(newAfter.get(next) || []));
    }
    return seen;
  };

  const list = result.map((e) => ({ ...e.stage, after: reduceWaits(e.waits, ancestorsOf) }));

  for (const step of adds) {
    const named = Array.isArray(step.after) ? step.after.slice(0, 1) : step.after ? [step.after] : [];
    const after = reduceWaits(resolveAll(named), ancestorsOf);
    const entry = { id: step.id, title: step.title, owner_role: step.owner_role, guide: step.guide, after };
    const latest = Math.max(-1, ...after.map((id) => list.findIndex((s) => s.id === id)));
    if (after.length === 0 || latest < 0) list.push(entry);
    else list.splice(latest + 1, 0, entry);
    newAfter.set(entry.id, after);
  }
  return list;
}

// ---------------------------------------------------------------------------------------------------
// Usage and money

const pad2 = (n) => String(n).padStart(2, '0');

function groupOf(row, grouping, roleLabel) {
  if (grouping === 'day' || grouping === 'month') {
    const d = new Date(row.at * 1000);
    if (grouping === 'day') {
      return {
        key: `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`,
        label: d.toLocaleDateString('en-US', { weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' }),
      };
    }
    return {
      key: `${d.getFullYear()}-${pad2(d.getMonth() + 1)}`,
      label: d.toLocaleDateString('en-US', { month: 'long', year: 'numeric' }),
    };
  }
  if (grouping === 'role') {
    if (row.task === 'plan') return { key: '~plan', label: 'Coordinator plan' };
    if (row.role) return { key: row.role, label: roleLabel ? roleLabel(row.role) : row.role };
    return { key: '~none', label: 'Role not recorded' };
  }
  if (row.model) return { key: row.model, label: row.model };
  return { key: '~none', label: 'Model not recorded' };
}

function emptyGroup(key, label) {
  return { key, label, requests: 0, tokens: 0, unknownTokens: 0, dollars: 0, unknownDollars: 0 };
}

function addRow(group, row) {
  group.requests += 1;
  if (row.tokens == null) group.unknownTokens += 1;
  else group.tokens += row.tokens;
  if (row.dollars == null) group.unknownDollars += 1;
  else group.dollars += row.dollars;
}

/** Groups usage rows by "day", "month", "role" or "model" and sorts the groups. */
export function groupUsage(rows, grouping, roleLabel) {
  const groups = new Map();
  for (const row of rows) {
    const { key, label } = groupOf(row, grouping, roleLabel);
    if (!groups.has(key)) groups.set(key, emptyGroup(key, label));
    addRow(groups.get(key), row);
  }
  const list = [...groups.values()];
  if (grouping === 'day' || grouping === 'month') {
    return list.sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
  }
  return list.sort(
    (a, b) => b.dollars - a.dollars || b.tokens - a.tokens || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0),
  );
}

/** One group over all rows; all zero for no rows. */
export function usageTotals(rows) {
  const total = emptyGroup('total', 'Total');
  for (const row of rows) addRow(total, row);
  return total;
}

function amountWording(dollars) {
  if (dollars === 0) return '$0';
  if (dollars < 0.01) return 'under $0.01';
  return `$${dollars.toFixed(2)}`;
}

/** "$1.50", "under $0.01", "$1.50 + 1 unknown", or "unknown" when every request is unpriced. */
export function moneyWithUnknowns(dollars, unpriced, requests) {
  if (requests > 0 && unpriced >= requests) return 'unknown';
  const amount = amountWording(dollars);
  return unpriced > 0 ? `${amount} + ${unpriced} unknown` : amount;
}

/**
 * Small amounts with up to three decimals ($0.05, $0.125), larger ones with two ($2.00). A positive amount
 * too small for three decimals reads "under $0.001", never "$0".
 */
export function moneyThreeDecimals(dollars) {
  if (typeof dollars !== 'number' || !Number.isFinite(dollars) || dollars < 0) return 'unknown';
  if (dollars === 0) return '$0';
  if (dollars < 0.0005) return 'under $0.001';
  if (dollars < 0.1) return `$${dollars.toFixed(3).replace(/0+$/, '').replace(/\.$/, '')}`;
  return `$${dollars.toFixed(2)}`;
}

/** The centre text and sub-line for a project's cost text ("$0.25 (1 entry unknown)"). */
export function projectCostWording(text) {
  const trimmed = String(text ?? '').trim();
  const m = /^\$(\d+(?:\.\d+)?)(?:\s*\((\d+) (?:entry|entries) unknown\))?$/.exec(trimmed);
  if (!m) return { centre: trimmed, sub: 'Not reported or priced yet' };
  const n = m[2] === undefined ? 0 : Number(m[2]);
  const sub =
    n === 0
      ? 'As reported by the provider'
      : n === 1
        ? `Plus ${n} request whose cost is not known`
        : `Plus ${n} requests whose cost is not known`;
  return { centre: amountWording(Number(m[1])), sub };
}

// ---------------------------------------------------------------------------------------------------
// Motion

export const GENTLE = { ratio: 0.8, omega: (2 * Math.PI) / 0.35 };
export const LIVELY = { ratio: 0.55, omega: (2 * Math.PI) / 0.45 };
const MAX_STEP = 1 / 240;
const MAX_FRAME = 0.05;

/** Advances a damped spring by `elapsed` seconds in steps of at most 1/240 s. */
export function springStep(position, velocity, target, elapsed, preset) {
  let x = position;
  let v = velocity;
  let left = elapsed;
  while (left > 1e-12) {
    const h = Math.min(MAX_STEP, left);
    const a = -preset.omega * preset.omega * (x - target) - 2 * preset.ratio * preset.omega * v;
    v += a * h;
    x += v * h;
    left -= h;
  }
  return { position: x, velocity: v };
}

export function settled(position, velocity, target, tolerance = 0.001) {
  return Math.abs(position - target) < tolerance && Math.abs(velocity) < tolerance;
}

/** Horizontal stretch from speed, and the vertical squash that keeps the area. */
export function squashStretch(velocity, factor = 0.012, cap = 0.3) {
  const x = 1 + Math.min(Math.abs(velocity) * factor, cap);
  return { x, y: 1 / x };
}

/** True when the person prefers reduced motion; false when the platform cannot tell. */
export function prefersReducedMotion() {
  try {
    return Boolean(globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches);
  } catch {
    return false;
  }
}

/**
 * A value that follows a target once per display frame. `onFrame(position, velocity)` draws it. The
 * frame source and the reduced-motion test can be handed in, so the follower runs without a browser.
 */
export function createFollower({
  initial = 0,
  preset = GENTLE,
  tolerance = 0.001,
  onFrame,
  requestFrame = (cb) => globalThis.requestAnimationFrame(cb),
  cancelFrame = (id) => globalThis.cancelAnimationFrame(id),
  reduced = prefersReducedMotion,
}) {
  let position = initial;
  let velocity = 0;
  let target = initial;
  let frame = null;
  let last = null;

  const stop = () => {
    if (frame !== null) cancelFrame(frame);
    frame = null;
    last = null;
  };
  const tick = (now) => {
    frame = null;
    const elapsed = last === null ? 0 : Math.min(MAX_FRAME, Math.max(0, (now - last) / 1000));
    last = now;
    ({ position, velocity } = springStep(position, velocity, target, elapsed, preset));
    if (settled(position, velocity, target, tolerance)) {
      position = target;
      velocity = 0;
      last = null;
      onFrame(position, velocity);
      return;
    }
    onFrame(position, velocity);
    frame = requestFrame(tick);
  };

  return {
    setTarget(next) {
      target = next;
      if (reduced()) {
        stop();
        position = target;
        velocity = 0;
        onFrame(position, velocity);
        return;
      }
      if (settled(position, velocity, target, tolerance)) {
        if (frame === null && position !== target) {
          position = target;
          onFrame(position, velocity);
        }
        return;
      }
      if (frame === null) frame = requestFrame(tick);
    },
    get position() {
      return position;
    },
    get velocity() {
      return velocity;
    },
    get moving() {
      return frame !== null;
    },
    stop,
  };
}
