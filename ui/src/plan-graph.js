// The plan-graph rules the screens and the in-page responder share: what a step waits for, which steps
// check which, what is ready to run, and how a plan is rewired when steps are removed or added.
// Pure functions on plain values; nothing here calls the core or keeps state.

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
