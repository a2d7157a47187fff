// The rules of the new-project wizard that need no screen: the name from the brief, the project name
// rule, the default writing and checking sides, the outcome texts, and the creation sequence that
// creates and configures a project. No React here.
import { errorText } from './wording.js';

export const CUSTOM_OUTCOME = Object.freeze({
  id: 'custom',
  name: 'Something else',
  promise: 'Tell us the outcome. Your crew will suggest a plan.',
  steps: [],
  owners: [],
  team: [],
  wants_files: true,
});

export const OUTCOME_PROMISES = {
  writing: 'Draft, edit, and fact-check an article, newsletter, report, or other piece of writing.',
  case_study: 'Turn evidence into a clear recommendation, document, and presentation.',
  proposal: 'Shape a problem into a proposal with scope, risks, and next steps.',
  research_brief: 'Find the key points in your sources, with claims checked against the evidence.',
  app_development: 'Build a small app with code, reviews, tests, and setup instructions.',
  social_publishing: 'Prepare post drafts for you to review before sharing.',
  brainstorm: 'Compare ideas and assumptions, challenge options, and write a decision memo.',
  quick_brainstorm: 'A short decision memo: options from your files, challenged by a second AI. Four steps.',
};

export const SAMPLE_BRIEFS = {
  writing:
    'Write a 700-word newsletter for product leaders about what our customer interviews changed in the roadmap. Use a warm, direct voice and cite the supplied notes.',
  case_study:
    'Make the case for using AI to speed up claims handling at a mid-size insurer. The reader is the COO. Use the files for the numbers.',
  proposal:
    'Write a proposal for a self-service portal that cuts status calls to our support team. Use the files for what we know about the callers.',
  research_brief: 'What do these reports say about the cost of manual claims intake, and where do they disagree?',
  app_development:
    'Build a small command-line habit tracker that stores its data in a local file and shows a weekly streak.',
  social_publishing:
    'Announce that the claims dashboard is live. Three posts, plain tone, one with the headline result.',
  brainstorm:
    'Should we add a shared family calendar to our meal-planning app? Use the files for what customers have told us.',
  quick_brainstorm: 'Should we offer a yearly plan at a discount? Use the files for what customers pay today.',
  custom: 'Describe the work in your own words. The coordinator will propose the steps and the team.',
};

/** The title of an outcome card. */
export const outcomeTitle = (record) => (record.id === 'proposal' ? 'Proposal or product brief' : record.name);

const STOP_WORDS = new Set(
  (
    'the and for our about with that this from what should write make use into are how did does can could would ' +
    'will why who when where which was were has have its they their please help need want'
  ).split(' '),
);

/** The project name made from the brief, or from the outcome id when no word is left. */
export function nameFromBrief(brief, outcome) {
  const words = String(brief ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9\s-]/g, ' ')
    .split(/\s+/)
    .filter((w) => w.length > 2 && !STOP_WORDS.has(w))
    .slice(0, 4);
  const name = (words.length > 0 ? words.join('-') : String(outcome ?? '').replaceAll('_', '-')).slice(0, 48).replace(/-+$/, '');
  return name === '' ? 'project' : name;
}

const PROJECT_NAME = /^[A-Za-z0-9_-]{1,64}$/;
export const nameFollowsRule = (name) => PROJECT_NAME.test(name);
export const NAME_RULE = 'Use letters, numbers, - and _ only, up to 64 characters.';

/** The name as typed into the name field: every run of white space becomes one "-". */
export const typedName = (text) => String(text).replace(/\s+/g, '-');

const WRITING_MODELS = { R3: 'claude-sonnet-5-5', R5: 'gpt-6-luna', R12: 'anthropic/claude-haiku-5.5' };
const CHECKING_MODELS = { R3: 'claude-sonnet-5-5', R5: 'gpt-6-luna', R12: 'mistralai/mistral-small-2603' };
export const DEFAULT_WRITING = Object.freeze(['R12', 'anthropic/claude-haiku-5.5', 'medium']);

/** True when the wizard names no model of its own for `route` (it asks the route for its first model). */
export const needsListedModel = (route) => !Object.hasOwn(WRITING_MODELS, route);

/** The writing side after the ready routes changed: kept while its route is ready (or none is). */
export function writingSide(ready, current, firstModel = () => '') {
  if (ready.length === 0 || ready.includes(current[0])) return current;
  const route = ready[0];
  return [route, WRITING_MODELS[route] ?? firstModel(route) ?? '', 'medium'];
}

/** The automatic checking side: another ready route if any, else the writing side's route. */
export function automaticChecking(ready, writing, firstModel = () => '') {
  const other = ready.find((r) => r !== writing[0]);
  if (other !== undefined) return [other, CHECKING_MODELS[other] ?? firstModel(other) ?? '', 'high'];
  return [writing[0], writing[0] === 'R12' ? CHECKING_MODELS.R12 : writing[1], 'high'];
}

/** A staged source's label. */
export function stagedLabel(entry) {
  if (entry.kind === 'file') return entry.file.name;
  if (entry.kind === 'results') return `Results of ${entry.from}: ${entry.stages.join(', ')}`;
  return entry.value;
}

const POLISHABLE = new Set(['writing', 'proposal', 'research_brief']);
const PROTOTYPABLE = new Set(['brainstorm', 'quick_brainstorm', 'proposal']);
export const offersPolish = (outcome) => POLISHABLE.has(outcome);
export const offersPrototype = (outcome, runningCode) => runningCode && PROTOTYPABLE.has(outcome);

/**
 * The creation sequence. `setup` holds the mode, the seed's `from`, name, brief, rules, kept sources,
 * staged sources, outcome, web research, polish, prototype, running code and chosen skills;
 * `sides()` resolves [writing, checking] once any pending model answer is in. The project name goes
 * to `core.open` before the creating command, so work of another project sees the switch; a refusal
 * puts the previous name back.
 *
 * Resolves with { created: false, error } when the project was not made, else with { created: true,
 * added, skipped, problems } where `problems` holds the report's error lines (rules, then plan).
 *
 * `onReading(line)` hears what is being read while the sources are added, as the Sources tab says it:
 * "Reading {label} (n of m)…" for each staged source, then each line the program sends while it reads
 * a folder (through `callWithProgress`, when given), and null once the sources are in.
 */
export async function createAndConfigure({ call, addFile, callWithProgress = null, onReading = () => {}, core, setup, sides }) {
  const s = setup;
  try {
    const create =
      s.mode === 'restart'
        ? () => call('create_project_from', { from: s.from, name: s.name, brief: s.brief, sourceIds: s.kept.map((k) => k.id) })
        : () => call('create_project', { name: s.name, brief: s.brief });
    await (core ? core.open(s.name, create) : create());
  } catch (error) {
    return { created: false, error: errorText(error) };
  }
  const problems = [];
  if (s.rules.trim() !== '') {
    try {
      await call('set_exercise_rules', { text: s.rules });
    } catch (error) {
      problems.push(`The project was created, but the rules were not saved: ${errorText(error)}. Give them again in Sources.`);
    }
  }
  const added = [];
  const skipped = [];
  const count = s.staged.length;
  for (const [at, entry] of s.staged.entries()) {
    const label = stagedLabel(entry);
    onReading(count > 1 ? `Reading ${label} (${at + 1} of ${count})…` : `Reading ${label}…`);
    try {
      let answer;
      if (entry.kind === 'results') answer = await call('add_source_results', { from: entry.from, stages: entry.stages });
      else if (entry.kind === 'path') {
        answer = callWithProgress
          ? await callWithProgress('add_source_path', { path: entry.value }, onReading)
          : await call('add_source_path', { path: entry.value });
      } else if (entry.kind === 'url') answer = await call('add_source_url', { url: entry.value });
      else answer = await addFile(entry.file);
      added.push(...(answer?.added ?? []));
      skipped.push(...(answer?.skipped ?? []));
    } catch (error) {
      skipped.push({ name: label, reason: errorText(error) });
    }
  }
  if (count > 0) onReading(null);
  if (s.outcome !== 'custom') {
    const [writing, checking] = await sides();
    let plan = null;
    const step = async (command, args, words) => {
      if (plan !== null) return;
      try {
        await call(command, args);
      } catch (error) {
        plan = `${words}: ${errorText(error)}`;
      }
    };
    await step('use_workflow', { name: s.outcome, author: writing, reviewer: checking }, 'the plan was not set');
    if (plan !== null) plan += '. Choose a plan in Your crew';
    if (s.web) await step('set_web_research', { on: true }, 'web research was left out');
    if (s.polish && offersPolish(s.outcome)) await step('set_humaniser', { on: true }, 'the polishing step was left out');
    if (s.prototype && offersPrototype(s.outcome, s.runningCode)) {
      await step('set_prototype', { on: true }, 'the prototype step was left out');
    }
    for (const skill of s.skills) {
      try {
        await call('select_tool', { kind: 'skill', name: skill });
      } catch (error) {
        skipped.push({ name: skill, reason: errorText(error) });
      }
    }
    if (plan !== null) problems.push(`The project was created, but ${plan}.`);
  }
  return { created: true, added, skipped, problems };
}
