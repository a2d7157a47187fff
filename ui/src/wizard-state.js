// The new-project wizard's state: where it starts for each mode, and the one reducer that changes it.
// A change that touches several fields at once (an outcome picked opens the brief, a typed name stops
// following the brief, found skills start chosen) is a named action; a field that changes alone is
// set with `set`. No React here.
import { namedActionsReducer } from './named-actions.js';
import { DEFAULT_WRITING, typedName } from './wizard-rules.js';

/**
 * The wizard's state at its start. `mode` is "new", "continue" or "restart"; `next` and `nextName` the
 * continuation and its suggested name; `seed` the Start over seed.
 */
export function wizardStart({ mode, next = null, nextName = '', seed = null }) {
  return {
    outcome: mode === 'continue' ? next.kind : 'writing',
    name: mode === 'continue' ? nextName : mode === 'restart' ? seed.name : '',
    nameTyped: mode !== 'new',
    brief: mode === 'continue' ? next.brief ?? '' : mode === 'restart' ? seed.brief ?? '' : '',
    rules: '',
    kept: mode === 'restart' ? seed.sources ?? [] : [],
    staged: mode === 'continue' ? [{ kind: 'results', from: next.from, stages: next.stages ?? [] }] : [],
    step: mode === 'continue' ? 1 : 0,
    writing: DEFAULT_WRITING,
    chosenChecking: null,
    web: null,
    polish: false,
    prototype: false,
    runningCode: false,
    useCases: [],
    casesIn: false,
    recommended: [],
    chosenSkills: [],
    sourceMode: 'files',
    creating: false,
    error: '',
    report: null,
    firstModels: {},
  };
}

const FIELDS = new Set(Object.keys(wizardStart({ mode: 'new' })));

/** `list` with `entry` staged: a path or address already staged is not staged twice. */
function withStaged(list, entry) {
  const twice = (entry.kind === 'path' || entry.kind === 'url') && list.some((e) => e.kind === entry.kind && e.value === entry.value);
  return twice ? list : [...list, entry];
}

/** The fields each named action changes, from the state and the action. */
const ACTIONS = {
  // An outcome card clicked: it is chosen and the brief opens.
  pickOutcome: (s, a) => ({ outcome: a.outcome, step: 1 }),
  // A name typed: white space becomes "-", and the name no longer follows the brief.
  typeName: (s, a) => ({ nameTyped: true, name: typedName(a.text) }),
  casesRead: (s, a) => ({ useCases: a.list, casesIn: true }),
  casesRefused: (s, a) => ({ error: a.error, casesIn: true }),
  // Skills recommended for the crew: those the catalog marks on start chosen.
  skillsFound: (s, a) => ({ recommended: a.list, chosenSkills: a.list.filter((k) => k.on).map((k) => k.skill) }),
  chooseSkill: (s, a) => ({
    chosenSkills: a.on ? [...s.chosenSkills, a.skill] : s.chosenSkills.filter((k) => k !== a.skill),
  }),
  stage: (s, a) => ({ staged: withStaged(s.staged, a.entry) }),
  unstage: (s, a) => ({ staged: s.staged.filter((_, k) => k !== a.index) }),
  removeKept: (s, a) => ({ kept: s.kept.filter((k) => k.id !== a.id) }),
  firstModel: (s, a) => ({ firstModels: { ...s.firstModels, [a.route]: a.model } }),
  createStarted: () => ({ creating: true, error: '' }),
  // The creation sequence ended: a refusal's sentence shows; a created project keeps the error as it is.
  createEnded: (s, a) => (a.created ? { creating: false } : { creating: false, error: a.error }),
  // One field: `value`, or `value(current)` when it is a function.
  set: (s, a) => {
    if (!FIELDS.has(a.field)) throw new Error(`the wizard has no field ${a.field}`);
    return { [a.field]: typeof a.value === 'function' ? a.value(s[a.field]) : a.value };
  },
};

/** The wizard's one state transition: a named action of the table above. */
export const wizardReducer = namedActionsReducer('the wizard', ACTIONS);
