// The plan editor's rules: the steps that will run after unticking and adding, the roles a new step
// can have, why a new step cannot be added yet, the new step itself, and the team a saved plan needs.
// Pure functions on plain values.
import { newStepId, rewire, waitingFor } from './plan-graph.js';

export const BUILDER_OPTION = ['builder', 'Builder (writes the prototype as files)'];

/** The steps that will run: the plan's without the removed ones, with the added ones, rewired. */
export function effectiveSteps(stages, removed, added) {
  const gone = new Set(removed);
  return rewire(stages ?? [], [...gone], (added ?? []).filter((a) => !gone.has(a.id)));
}

/** The role choices for a new step: each role of the team once, then the builder when the team has none. */
export function roleOptions(team, roleLabel) {
  const roles = [...new Set((team ?? []).map((m) => m.role))];
  const options = roles.map((role) => [role, roleLabel(role)]);
  if (!roles.includes('builder')) options.push(BUILDER_OPTION);
  return options;
}

/** Why the new-step form cannot add yet, or empty. */
export function formBlock({ name, role, guide }) {
  if (String(name ?? '').trim() === '') return 'Name the step.';
  if (String(guide ?? '').trim() === '') return 'Say what it should do.';
  if (!role) return 'Choose who does it.';
  return '';
}

/**
 * The step the form adds: an id made from the name unique among `taken`; it runs after the chosen
 * step, else after the last of `effective`, else first.
 */
export function stepFromForm({ name, role, after, guide }, taken, effective) {
  return {
    id: newStepId(String(name).trim(), taken),
    title: String(name).trim(),
    owner_role: role,
    guide: String(guide).trim(),
    after: after || effective.at(-1)?.id || '',
  };
}

/**
 * The team extended for `steps`: every owner role not yet on it gets a member with the route, model
 * and effort of the first writing member (else of the first member). An empty team stays empty.
 */
export function extendedTeam(team, steps, isWriting) {
  const members = team ?? [];
  const template = members.find((m) => isWriting(m.role)) ?? members[0];
  if (!template) return members;
  const extended = [...members];
  for (const step of steps) {
    if (extended.some((m) => m.role === step.owner_role)) continue;
    extended.push({ role: step.owner_role, route: template.route, model: template.model, effort: template.effort });
  }
  return extended;
}

/** The meta line of a plan step: who does it and what it waits for in the saved plan. */
export function savedStepMeta(stages, position, roleLabel) {
  const stage = stages[position];
  const waits = waitingFor(stages, position);
  const who = roleLabel(stage.owner_role);
  if (waits.length === 0) return `${who} · starts the flow`;
  const title = (id) => stages.find((s) => s.id === id)?.title ?? id;
  return `${who} · after ${waits.map(title).join(', ')}`;
}

/** The meta line of an added step: who does it and the step it runs after. */
export function addedStepMeta(step, stages, added, roleLabel) {
  const named = [...stages, ...added].find((s) => s.id === step.after);
  const after = step.after ? (named?.title ?? step.after) : 'the last step';
  return `${roleLabel(step.owner_role)} · after ${after}`;
}

/** The added steps without `id`; a step that ran after it now runs after what it ran after. */
export function dropAdded(added, id) {
  const gone = added.find((s) => s.id === id);
  if (!gone) return added;
  return added.filter((s) => s.id !== id).map((s) => (s.after === id ? { ...s, after: gone.after } : s));
}
