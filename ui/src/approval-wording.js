// The sentences of the approval board and the action requests, worked out from plain values.
import { assignmentOf } from './plan-graph.js';
import { moneyThreeDecimals } from './money.js';
import { sideOf } from './step-status.js';

export const TOOL_LABELS = {
  read: 'Read sources',
  artifact: 'Return results',
  write: 'Change files',
  shell: 'Run commands',
  external_send: 'Send outside',
  delete: 'Delete',
  dependency_install: 'Install',
};
export const toolLabel = (tool) => TOOL_LABELS[tool] ?? tool;

/** The guardrail choices of the board; "Install software" only for plans that build something. */
export function guardrailChoices(stages) {
  const choices = [
    { key: 'send_outside', tool: 'external_send', label: 'Send anything outside this computer', help: 'Posting, publishing or writing to Notion or GitHub.' },
    { key: 'delete_files', tool: 'delete', label: 'Delete files', help: 'Removing anything the crew made or was given.' },
  ];
  if ((stages ?? []).some((s) => /build|code|app/.test(s.id))) {
    choices.push({ key: 'install_software', tool: 'dependency_install', label: 'Install software', help: 'Adding packages while building an app.' });
  }
  return choices;
}

const maker = (model) => String(model).split('/')[0];
const distinct = (list) => [...new Set(list)];

/**
 * A list of models: the first one's display name (its catalog name without a leading maker label, or
 * its id when the catalog has none) and " and {k} other(s)"; "no model" when empty.
 */
export function modelList(models, displayName = () => null) {
  if (models.length === 0) return 'no model';
  const named = displayName(models[0]);
  const first = named ? String(named).replace(/^[^:]*:\s*/, '') : models[0];
  const rest = models.length - 1;
  return rest === 0 ? first : `${first} and ${rest} ${rest === 1 ? 'other' : 'others'}`;
}

/**
 * The distinct models, in plan order, of the steps whose owner is on the writing side and on the
 * checking side, and whether the check is a second pass: there is a checker model and every one is
 * from the maker of some writer model.
 */
function planModels(plan, roleInfo) {
  const stages = plan?.stages ?? [];
  const modelsOn = (side) =>
    distinct(
      stages
        .filter((s) => sideOf(roleInfo, s.owner_role) === side)
        .map((s) => assignmentOf(plan.team, s)?.model)
        .filter(Boolean),
    );
  const writers = modelsOn('writing');
  const checkers = modelsOn('checking');
  const writerMakers = new Set(writers.map(maker));
  const secondPass = checkers.length > 0 && checkers.every((m) => writerMakers.has(maker(m)));
  return { writers, checkers, secondPass };
}

/** OpenRouter's free models, which cost nothing. */
const freeModel = (model) => model === 'openrouter/free' || String(model ?? '').endsWith(':free');

/**
 * Whether the project's dollar limit bears on any step of `plan`: it holds only requests to paid
 * OpenRouter models, the one service whose prices Fernhive knows per model. Free models cost nothing;
 * the person's own AI service has no prices and is counted in tokens, and every other service is held
 * to its own limits.
 */
export function dollarLimitApplies(plan) {
  return (plan?.stages ?? []).some((s) => {
    const a = assignmentOf(plan.team, s);
    return a?.route === 'R12' && !freeModel(a.model);
  });
}

/**
 * What the approval board says of the project's dollar limit `limit` (its cap, spent and held) for
 * `plan`: the cap and what is used where a step runs on a paid OpenRouter model; otherwise that the
 * plan's services are not held to it, naming the own service when a step uses it.
 */
export function dollarLimitLine(limit, plan) {
  const cap = `$${Number(limit.cap).toFixed(2)}`;
  if (dollarLimitApplies(plan)) {
    const used = Number(limit.spent) + Number(limit.held);
    return `Paid models in this project stop at ${cap}; $${used.toFixed(2)} is used so far.`;
  }
  const own = (plan?.stages ?? []).some((s) => assignmentOf(plan.team, s)?.route === 'R13');
  return own
    ? `Your own AI service has no prices, so its use is counted in tokens, not dollars: the ${cap} limit for paid OpenRouter models does not apply to this plan.`
    : `No step of this plan uses a paid OpenRouter model, so the ${cap} limit for paid models does not apply to it.`;
}

/** The plan card's paragraph after its bold "{n} steps.". */
export function planParagraph(plan, roleInfo, name) {
  const { writers, checkers, secondPass } = planModels(plan, roleInfo);
  let text = ` Written by ${modelList(writers, name)}. `;
  if (checkers.length > 0) {
    text += `Checked by ${modelList(checkers, name)}${
      secondPass ? ', from the same maker, so the check is a second pass rather than an independent opinion.' : ', a different AI.'
    }`;
  }
  return text;
}

/** The cost line of an estimate. */
export function costLine(estimate) {
  const max = estimate.max_usd;
  if (max === null || max === undefined) return "Cost: unknown, because at least one model's price is not known.";
  if (max === 0) return "Cost: free. Every step uses OpenRouter's free allowance.";
  const about = moneyThreeDecimals(estimate.estimated_usd);
  const lead = about.startsWith('under ') ? about : `about ${about}`;
  return `Cost: ${lead}, at most ${moneyThreeDecimals(max)}.`;
}

/** The warning when the free allowance left today is too small, or the note when it was not checked. */
export function freeAllowanceLine(estimate) {
  if (estimate.free_short) {
    const verb = estimate.free_remaining === 1 ? 'is' : 'are';
    return {
      warn: true,
      text: `This plan needs about ${estimate.free_requests} requests on OpenRouter's free allowance, and ${estimate.free_remaining} ${verb} left today. It is likely to stop part way. Choose a paid model for some steps, or add $10 of credit to raise the allowance to 1,000 a day.`,
    };
  }
  if (estimate.free_requests > 0 && (estimate.free_remaining === null || estimate.free_remaining === undefined)) {
    return {
      warn: false,
      text: `${estimate.free_requests} steps use OpenRouter's free allowance (50 requests a day, or 1,000 with $10 of credit). How much is left today could not be checked.`,
    };
  }
  return null;
}

const ACTION_WORDS = {
  external_send: 'Send outside this computer',
  delete: 'Delete',
  dependency_install: 'Install software',
  write: 'Change files',
};

/** "wants to {action}:" for a requested tool, the action in lower case. */
export function requestVerb(tool) {
  const word = ACTION_WORDS[tool] ?? String(tool).replaceAll('_', ' ');
  return `wants to ${word.toLowerCase()}:`;
}

const TIER_SENTENCES = { reversible: 'This can be undone.', destructive: 'This cannot be undone.' };

/** The muted line of an action request. */
export function tierLine(tier) {
  return `${TIER_SENTENCES[tier] ?? 'This reaches outside the project.'} Only this exact action is approved.`;
}

const firstWord = (text) => text.split(' ')[0];
const SECOND_PASS_CHIP = 'Checked in a second pass rather than an independent opinion';

/** The chips of the guardrail strip, each {text, tone}; null when there is no plan or no guardrails. */
export function guardrailChips(view) {
  const guardrails = view?.policy?.guardrails;
  if (!guardrails || !view?.plan) return null;
  const chips = [];
  // When the checkers come from the writers' own maker, the chip says what the approval board says.
  if (Object.values(view.role_info ?? {}).some((r) => r?.side === 'checking')) {
    chips.push(planModels(view.plan, view.role_info).secondPass ? SECOND_PASS_CHIP : 'Checked by a second AI');
  }
  const choice = (value, never, asks) => (value === 'never' ? never : value === 'ask_each_time' ? asks : `${firstWord(asks)}: varies by role`);
  chips.push(choice(guardrails.send_outside, 'Never sends outside', 'Asks before sending'));
  chips.push(choice(guardrails.delete_files, 'Never deletes', 'Asks before deleting'));
  chips.push('Never runs commands');
  if (view.plan.privacy === 'no_retention') chips.push('Providers keep nothing');
  if (view.plan.keynote === true) chips.push('Builds the deck in Keynote');
  if (view.project_limit && dollarLimitApplies(view.plan)) {
    chips.push(`Paid models stop at $${Number(view.project_limit.cap).toFixed(2)}`);
  }
  if (view.budget) chips.push(`Stops at ${new Intl.NumberFormat('en-US').format(view.budget.limit)} tokens`);
  chips.push(view.gate === 'allowed' ? 'Approved' : view.gate === 'plan_changed' ? 'Changed since approval' : 'Not approved yet');
  return chips.map((text) => ({
    text,
    tone: text === 'Approved' ? 'ok' : text.startsWith('Not') || text.startsWith('Changed') ? 'warn' : null,
  }));
}
