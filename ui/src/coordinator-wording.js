// What the coordinator panel says about a proposal: its status label and tone, whether it still waits
// for the person and whether it touches the plan, the out-of-date line, the run-again label and the
// exact text of the plan-change dialog. Pure functions on plain values.

/** Status of a proposal → [label, chip tone]. */
export const PROPOSAL_STATUS = {
  pending: ['Waiting for you', 'info'],
  blocked: ['Cannot be applied', 'bad'],
  applied: ['Applied', 'ok'],
  dismissed: ['Not applied', 'quiet'],
  superseded: ['Replaced by a newer one', 'quiet'],
};

/** The label and tone of a status; an unknown status shows as itself, quietly. */
export function statusChip(status) {
  return PROPOSAL_STATUS[status] ?? [String(status ?? ''), 'quiet'];
}

/** A proposal waits for the person while it is pending or blocked. */
export function isWaiting(proposal) {
  return proposal?.status === 'pending' || proposal?.status === 'blocked';
}

/** A proposal changes the plan when any of its changes is more than a note. */
export function changesPlan(proposal) {
  return (proposal?.changes ?? []).some((c) => c?.op !== 'add_note');
}

/** The title of step `id` in `stages`, or the id itself when the step is no longer in the plan. */
export function stepTitle(stages, id) {
  return (stages ?? []).find((s) => s.id === id)?.title ?? id;
}

/** "These steps have results this would leave out of date: A, B." or empty when nothing is stale. */
export function staleLine(stages, stale) {
  if (!stale?.length) return '';
  return `These steps have results this would leave out of date: ${stale.map((id) => stepTitle(stages, id)).join(', ')}.`;
}

/** The run-again button's label: the one step by title, else the count. */
export function rerunLabel(stages, rerun) {
  if (rerun.length === 1) return `Run “${stepTitle(stages, rerun[0])}” again`;
  return `Run ${rerun.length} steps again`;
}

/** Whether a proposal offers to run steps again: only on an approved plan, once applied or as a plain suggestion. */
export function offersRerun(proposal, approved) {
  if (!approved || !(proposal?.rerun?.length > 0)) return false;
  const hasChanges = (proposal.changes ?? []).length > 0;
  return proposal.status === 'applied' || (isWaiting(proposal) && !hasChanges);
}

/** The line under a plan change that can be applied, by whether the plan is approved. */
export function applyNote(approved) {
  return approved
    ? 'Applying this saves the new plan and approves it as you.'
    : 'Applying this saves the new steps. You approve the plan afterwards.';
}

/** The exact text of what applying does: one summary sentence a line, then what goes out of date. */
export function changeText(proposal) {
  const lines = [...(proposal?.summary ?? [])];
  if (proposal?.stale?.length) lines.push(`Out of date after this: ${proposal.stale.join(', ')}`);
  return lines.join('\n');
}

/** One option per team member for "Who answers": role label, route label and model. */
export function answererOptions(team, roleLabel, routeLabel) {
  return (team ?? []).map((m) => ({ value: m.role, label: `${roleLabel(m.role)}, ${routeLabel(m.route)} ${m.model}` }));
}
