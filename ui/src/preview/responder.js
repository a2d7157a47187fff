// The in-page responder: when the page runs in a plain browser, it answers every command from one
// in-memory store with the shapes the core gives, so each screen can be shown and worked through
// without the application, a key or a network. It never sends a request, never touches a file or the
// keyring, and keeps nothing once the page closes; paths, addresses and figures are fixed samples.
import { readySteps } from '../plan-graph.js';
import { safetyStopWording } from '../transport.js';
import {
  failureText,
  modelById,
  modelCatalog,
  recommendedSkills,
  roleInfo,
  roleSide,
  routeModels,
  sampleFindings,
  useCaseList,
} from './catalogs.js';
import { materialAnswers } from './material-answers.js';

export const ZERO_SHA = '0'.repeat(64);
const SAMPLE_APPROVER = 'Sam Rivera';
const API_ROUTES = ['R3', 'R5', 'R8', 'R9', 'R10', 'R11', 'R12'];
const OWN_ROUTE = 'R13';
const TOOLS = ['read', 'artifact', 'write', 'shell', 'external_send', 'delete', 'dependency_install'];
const GUARDRAIL_TOOLS = [
  ['send_outside', 'external_send'],
  ['delete_files', 'delete'],
  ['install_software', 'dependency_install'],
];
const OWN_MODEL_NAME = /^[A-Za-z0-9._:/@+-]{1,128}$/;
const KEY_FORM = /^[A-Za-z0-9._-]{16,512}$/;
const PROJECT_NAME = /^[A-Za-z0-9_-]{1,64}$/;
const RUNNING_CODE_OFF =
  'Projects that write running code are off. Turn on "Allow projects that write running code" in Settings to build an app or add a clickable prototype.';
const OWN_ADDRESS_HELP =
  'The address must start with https:// so that what is sent is encrypted. ' +
  'Plain http:// is allowed only for an app on this computer, such as http://localhost:11434/v1. ' +
  'Such an address usually looks like https://api.example.com/v1, or http://127.0.0.1:11434/v1 for a local app.';

const copy = (value) => (value === undefined ? undefined : structuredClone(value));
const planText = (plan) => JSON.stringify(plan);

/** A refusal of a command: one sentence, or a list of sentences for the plan commands. */
class Refusal {
  constructor(value) {
    this.value = value;
  }
}
const refuse = (value) => {
  throw new Refusal(value);
};

function newProject(brief) {
  return {
    brief,
    plan: null,
    approval: null,
    artifacts: [],
    texts: {},
    reviews: {},
    reviewRounds: {},
    budget: null,
    posts: [],
    writes: [],
    sources: [],
    selectedTools: { skills: [], mcp: [] },
    rules: '',
    notes: [],
    stepChats: {},
    coordinatorChat: [],
    links: null,
    archived: false,
    matrix: null,
    look: null,
    failures: null,
  };
}

/** A brief as the project overview carries it: one blank per run of white space, 160 characters and "…". */
function overviewBrief(brief) {
  const text = String(brief ?? '').replace(/\s+/g, ' ');
  return text.length > 160 ? `${text.slice(0, 160)}…` : text;
}

/** Hides e-mail addresses and home folders while presentation mode is on. */
export function hideForPresentation(text) {
  return String(text)
    .replace(/[A-Za-z0-9_.+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/g, '[email]')
    .replace(/\/(?:Users|home)\/[^/\s]+/g, '~');
}

/** The usage rows the preview shows for `count` results, 20 hours apart, the last 20 hours ago. */
export function sampleUsageRows(count, plan, now) {
  const stages = plan?.stages ?? [];
  return Array.from({ length: count }, (_, r) => {
    const stage = stages[r];
    const known = r !== 2;
    return {
      at: now - (count - r) * 72000,
      task: `t${r + 1}`,
      stage: stage ? stage.id : null,
      role: stage ? stage.owner_role : null,
      route: 'R12',
      model: r % 2 === 0 ? 'anthropic/claude-haiku-5.5' : 'mistralai/mistral-small-2603',
      tokens: known ? 1800 + 400 * r : null,
      dollars: known ? 0.002 + 0.001 * r : null,
      dollars_status: known ? 'reported' : 'unknown',
    };
  });
}

/** The permission matrix built from a plan's team when the project has none of its own. */
export function defaultMatrix(plan) {
  const matrix = {};
  for (const { role } of plan?.team ?? []) {
    const maker = roleSide(role) === 'writing';
    matrix[role] = {
      read: 'allow',
      artifact: 'allow',
      write: maker ? 'allow' : 'deny',
      shell: 'deny',
      external_send: maker ? 'ask' : 'deny',
      delete: maker ? 'ask' : 'deny',
      dependency_install: maker ? 'ask' : 'deny',
    };
  }
  return matrix;
}

function policySummary(matrix) {
  const makers = Object.keys(matrix).filter((role) => roleSide(role) === 'writing');
  const guardrails = {};
  for (const [name, tool] of GUARDRAIL_TOOLS) {
    const values = new Set(makers.map((role) => matrix[role]?.[tool]));
    guardrails[name] =
      makers.length === 0 || values.size !== 1 ? 'varies_by_role' : values.has('deny') ? 'never' : 'ask_each_time';
  }
  guardrails.run_commands = 'never';
  guardrails.checkers_read_only = true;
  return {
    matrix: copy(matrix),
    scope_hash: 'mock',
    counts: { allowed: 0, asked: 0, denied: 0 },
    pending: [],
    assurance: 'Guarded',
    guardrails,
  };
}

/** A step's assignment: its own `uses`, or else its owner's team entry. */
function stepAssignment(plan, step) {
  return step.uses ?? plan.team?.find((a) => a.role === step.owner_role) ?? null;
}

/** The cost estimate of a plan. */
export function planEstimate(plan) {
  const stages = plan?.stages ?? [];
  const models = [];
  let free = 0;
  let total = 0;
  for (const step of stages) {
    const assignment = stepAssignment(plan, step);
    if (!assignment) {
      total = null;
      continue;
    }
    const model = assignment.model;
    const pair = models.find((p) => p[0] === model);
    if (pair) pair[1] += 1;
    else models.push([model, 1]);
    if (model === 'openrouter/free' || String(model).endsWith(':free')) {
      free += 1;
      continue;
    }
    const entry = modelById(model);
    if (!entry || entry.input_per_mtok === null || entry.output_per_mtok === null) {
      total = null;
      continue;
    }
    if (total !== null) total += (entry.input_per_mtok * 60000 + entry.output_per_mtok * 8000) / 1000000;
  }
  return {
    steps: stages.length,
    models,
    free_requests: free,
    free_remaining: free > 0 ? 8 : null,
    free_short: free > 8,
    estimated_usd: total === null ? null : 0.4 * total,
    max_usd: total,
  };
}

/** Cleans and checks the address of the person's own AI service; null when it is not usable. */
export function cleanOwnAddress(address) {
  const cleaned = String(address).trim().replace(/\/+$/, '').replace(/\/chat\/completions$/, '');
  const path = '(?:/[A-Za-z0-9/._~-]*)?';
  const secure = new RegExp(`^https://[A-Za-z0-9.-]+(?::\\d+)?${path}$`);
  const local = new RegExp(`^http://(?:localhost|127\\.0\\.0\\.1):\\d+${path}$`, 'i');
  return secure.test(cleaned) || local.test(cleaned) ? cleaned : null;
}

/** The failure kinds that the page's address can ask a rehearsed step to end with. */
/** The route of the team member who owns step `stageId` (R1, the replay route, when none does). */
function stepRoute(plan, stageId) {
  const owner = (plan?.stages ?? []).find((s) => s.id === stageId)?.owner_role;
  return (plan?.team ?? []).find((t) => t.role === owner)?.route ?? 'R1';
}

/** The cost per route of the results so far: tokens and dollars unknown, one step per result. */
export function costByRoute(plan, artifacts) {
  const rows = {};
  for (const artifact of artifacts) {
    const route = stepRoute(plan, artifact.name);
    rows[route] ??= { tokens: null, api_dollars: null, unknown_token_steps: 0 };
    rows[route].unknown_token_steps += 1;
  }
  return rows;
}

export const FAILURE_KINDS = ['per_minute', 'daily_cap', 'upstream_busy', 'out_of_credits', 'key_limit', 'held'];
const RETRYING_KINDS = new Set(['per_minute', 'upstream_busy']);
const STEP_WAIT_MS = 500;
const RETRY_WAIT_MS = 1000;
const WAVE_WAIT_MS = 700;

const addressFailKind = () => {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '').get('fail');
  } catch {
    return null;
  }
};
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The canned result of a rehearsed step: it reads like a real one and says where it came from. */
export function sampleResultText(title, sourceNames) {
  const names = sourceNames.length > 0 ? sourceNames.join(', ') : 'none';
  return [
    `# ${title}`,
    '',
    'This file came from the replay engine, not from a live run. It shows how a real result will read.',
    '',
    '## What it found',
    '',
    'Manual intake costs **4.2 million** a year across *three sites*, and the average claim takes 11 days (src-1).',
    '',
    '- Intake has 40 heads at 1.5 hours per claim.',
    '- Adjusters have 120 heads at 6 hours per claim.',
    '  - The two figures are not on the same basis.',
    '',
    '| Team | Heads | Hours per claim |',
    '|---|---:|---:|',
    '| Intake | 40 | 1.5 |',
    '| Adjusters | 120 | 6 |',
    '',
    `> Files it was shown: ${names}.`,
    '',
    '```',
    'hours = heads * hours_per_claim',
    '```',
    '',
  ].join('\n');
}

/**
 * `failKind()` reads the failure kind that the page's address asks for (its `fail` parameter);
 * `wait(ms)` is the timer the rehearsed runs wait on.
 */
export function createResponder({
  now = () => Math.floor(Date.now() / 1000),
  failKind = addressFailKind,
  wait = pause,
} = {}) {
  const store = {
    projects: new Map(),
    open: null,
    presentation: false,
    savedKeys: new Set(),
    projectCap: 5,
    memoryNotes: [],
    sharedTemplates: [],
    ownAi: null,
    runningCode: false,
    tokenBook: { cap: 500000, spent: 320000, held: 0, available: 180000, unknown_charges: 0 },
  };

  const openProject = () => {
    const project = store.open === null ? null : store.projects.get(store.open);
    if (!project) refuse('no project is open');
    return project;
  };
  const named = (name) => store.projects.get(name) ?? refuse('no such project');
  const needPlan = (project, sentence) => project.plan ?? refuse(sentence);

  const routeStates = () => [
    ...API_ROUTES.map((route) => ({
      route,
      state: store.savedKeys.has(route) ? 'ready' : route === 'R10' ? 'no_key' : 'not_configured',
    })),
    store.ownAi
      ? { route: 'R13', state: 'ready', ...copy(store.ownAi) }
      : { route: 'R13', state: 'not_configured' },
  ];

  // The findings still to decide on a current review, across the live projects, as inbox items.
  function openFindings() {
    const items = [];
    for (const [name, project] of store.projects) {
      if (project.archived) continue;
      for (const [artifact, record] of Object.entries(project.reviews)) {
        if (!Object.values(record.reviewers).includes('valid')) continue;
        for (const f of record.findings) {
          if (f.decision !== null) continue;
          items.push({
            anchor: `finding-${artifact}-${f.id}`,
            id: `${artifact}:${f.id}`,
            kind: 'finding',
            project: name,
            revision: record.head,
            stage: artifact,
            tier: 'reversible',
            title: f.claim,
          });
        }
      }
    }
    return items;
  }

  function gate(project) {
    if (!project.plan || project.approval === null) return 'not_approved';
    return project.approval === planText(project.plan) ? 'allowed' : 'plan_changed';
  }

  function stateView(engine) {
    const project = openProject();
    const plan = project.plan;
    const results = project.artifacts.length;
    const hasResult = results > 0;
    const built = project.artifacts.some((a) => a.name === 'build');
    const stageIds = new Set((plan?.stages ?? []).map((s) => s.id));
    const roleInfos = {};
    for (const { role } of plan?.team ?? []) {
      const info = roleInfo(role);
      if (info) roleInfos[role] = info;
    }
    const live = (name) => store.projects.has(name) && !store.projects.get(name).archived;
    const failures = {};
    const failureKinds = {};
    for (const [step, failure] of Object.entries(project.failures ?? {})) {
      failures[step] = failure.text;
      if (failure.kind) failureKinds[step] = failure.kind;
    }
    const projectSpent = hasResult ? 0.0118 : 0;
    return {
      open: true,
      name: store.open,
      brief: store.presentation ? hideForPresentation(project.brief) : project.brief,
      sources: copy(project.sources),
      plan: copy(plan),
      role_info: roleInfos,
      problems: [],
      gate: gate(project),
      will_skip: (plan?.stages ?? [])
        .filter((s) => Array.isArray(s.after) && s.after.length > 0 && !s.after.some((id) => stageIds.has(id)))
        .map((s) => ({ id: s.id, title: s.title, missing: copy(s.after) })),
      web_research: stageIds.has('web_research'),
      humaniser: stageIds.has('polish_finish'),
      can_humanise: ['finish', 'polish_finish'].includes(plan?.stages?.at(-1)?.id),
      code_files: built
        ? [
            { path: 'README.md', bytes: 4757 },
            { path: 'app.js', bytes: 16561 },
            { path: 'index.html', bytes: 2723 },
          ]
        : [],
      app: { page: built, opens: built, why: null },
      code_review: { head: null, items: [] },
      stand_ins: {},
      links: {
        from: (project.links ?? []).filter(live),
        to: [...store.projects]
          .filter(([, p]) => !p.archived && (p.links ?? []).includes(store.open))
          .map(([name]) => name),
      },
      approved_by: project.approval !== null ? SAMPLE_APPROVER : null,
      artifacts: copy(project.artifacts),
      steps: project.artifacts.map((a) => ({ step: a.from_task, tokens: 'unknown', plan_window: 'unknown' })),
      meters: {
        tokens: hasResult ? '905858' : 'unknown',
        plan_window: hasResult ? 'claude 27%, codex 2%' : 'unknown',
        api_dollars: 'unknown',
      },
      engine,
      review: hasResult ? copy(project.reviews) : {},
      budget: project.budget
        ? {
            limit: project.budget.limit,
            spent: project.budget.spent,
            available: Math.max(0, project.budget.limit - project.budget.spent),
            paused: project.budget.spent >= project.budget.limit,
            unknown_charges: results,
          }
        : null,
      usage_rows: sampleUsageRows(results, plan, now()),
      look: copy(project.look),
      project_limit: {
        cap: store.projectCap,
        spent: projectSpent,
        held: 0,
        available: store.projectCap - projectSpent,
        unknown_charges: hasResult ? 1 : 0,
        locked: null,
      },
      timings: Object.fromEntries(
        project.artifacts.map((a) => [a.from_task, { seconds: 0.5, route: 'R1', model: 'replay' }]),
      ),
      cost_by_route: costByRoute(plan, project.artifacts),
      tokens_by_model: hasResult
        ? [{ route: 'R1', model: 'gpt-6.1-terra', tokens: null, unknown_token_steps: results }]
        : [],
      outbox: copy(project.posts),
      writes: copy(project.writes),
      notes: copy(project.notes),
      rules: project.rules !== '' ? { text: project.rules, at: 0, sha256: 'mock' } : null,
      policy: plan ? policySummary(project.matrix ?? defaultMatrix(plan)) : null,
      failures,
      failure_kinds: failureKinds,
    };
  }

  function outcomeOf(plan) {
    if (!plan) return null;
    const ids = new Set(plan.stages.map((s) => s.id));
    if (ids.has('outline')) return 'Writing & editing';
    if (ids.has('frame')) return 'Brainstorm';
    return 'Case study';
  }

  function useWorkflow({ name, author, reviewer }) {
    const project = openProject();
    const useCase = useCaseList().find((u) => u.record.id === name) ?? refuse(`${name} is not a use case`);
    // Every API route, the own service's too, can hold both sides.
    if (author[0] === reviewer[0] && !API_ROUTES.includes(author[0]) && author[0] !== OWN_ROUTE) {
      refuse(`the author and the reviewer are both on ${author[0]}. Put the reviewer on a different route`);
    }
    const { record, stageIds, waits } = useCase;
    const stages = stageIds.map((id, i) => ({
      id,
      title: record.steps[i],
      owner_role: record.owners[i],
      guide: 'Guide text.',
      ...(waits[id] ? { after: [...waits[id]] } : {}),
    }));
    const team = record.team.map(({ role }) => {
      const [route, model, effort] = roleSide(role) === 'writing' ? author : reviewer;
      return { role, route, model, effort };
    });
    project.plan = { brief: project.brief, stages, team };
    project.approval = null;
  }

  function savePlan({ plan }) {
    const project = openProject();
    if (plan.privacy === 'no_retention') {
      const problems = [];
      for (const step of plan.stages ?? []) {
        const route = stepAssignment(plan, step)?.route;
        if (route && route !== 'R12') {
          problems.push(
            `step ${step.id} runs on ${route}, which cannot promise to keep nothing for one request. Move it to OpenRouter, or allow providers to keep requests`,
          );
        }
        if (step.id === 'web_research') {
          problems.push(
            `step ${step.id} searches the web, and OpenRouter's promise to keep nothing does not cover its search. Turn web research off, or allow providers to keep requests`,
          );
        }
      }
      if (problems.length > 0) refuse(problems);
    }
    project.plan = copy(plan);
  }

  function setWebResearch({ on }) {
    const plan = needPlan(openProject(), 'there is no plan');
    plan.stages = plan.stages.filter((s) => s.id !== 'web_research');
    plan.team = plan.team.filter((a) => a.role !== 'web_researcher');
    if (on) {
      plan.stages.unshift({ id: 'web_research', title: 'Research the public web', owner_role: 'web_researcher' });
      plan.team.push({ role: 'web_researcher', route: 'R12', model: 'anthropic/claude-haiku-5.5', effort: 'medium' });
    }
  }

  function setHumaniser({ on }) {
    const plan = needPlan(openProject(), ['there is no plan']);
    if (!on) {
      plan.stages = plan.stages.filter((s) => s.id !== 'polish_finish');
      plan.team = plan.team.filter((a) => a.role !== 'humaniser');
      return;
    }
    if (plan.stages.some((s) => s.id === 'polish_finish')) return;
    const finish = plan.stages.find((s) => s.id === 'finish');
    const owner = finish ? plan.team.find((a) => a.role === finish.owner_role) : null;
    if (!owner) {
      refuse(['This plan does not end with a step that writes the finished text, so there is nothing to polish.']);
    }
    plan.stages.push({ id: 'polish_finish', title: 'Remove the signs of machine writing', owner_role: 'humaniser', guide: '', after: [] });
    if (!plan.team.some((a) => a.role === 'humaniser')) plan.team.push({ ...owner, role: 'humaniser' });
  }

  function setPrototype({ on }) {
    const plan = needPlan(openProject(), ['there is no plan']);
    if (on && !store.runningCode) refuse([RUNNING_CODE_OFF]);
    plan.stages = plan.stages.filter((s) => s.id !== 'prototype');
    if (!on) {
      plan.team = plan.team.filter((a) => a.role !== 'builder');
      return;
    }
    const last = plan.stages.at(-1);
    plan.stages.push({
      id: 'prototype',
      title: 'Build a clickable prototype',
      owner_role: 'builder',
      guide: '',
      after: last ? [last.id] : [],
    });
    const firstOwner = plan.stages[0] ? plan.team.find((a) => a.role === plan.stages[0].owner_role) : null;
    if (!plan.team.some((a) => a.role === 'builder') && firstOwner) plan.team.push({ ...firstOwner, role: 'builder' });
  }

  function setKeynote({ on }) {
    const plan = needPlan(openProject(), ['there is no plan']);
    if (on && !plan.stages.some((s) => s.id.includes('deck'))) {
      refuse(['This plan makes no slides, so there is no deck for Keynote to build.']);
    }
    if (on) plan.keynote = true;
    else delete plan.keynote;
  }

  function setStandIns({ on }) {
    const plan = store.open === null ? null : openProject().plan;
    if (!plan) return;
    plan.fallbacks = on
      ? plan.team
          .filter((a) => a.role !== 'reviewer' && a.role !== 'numbers')
          .map((a) =>
            a.route === 'R1'
              ? { ...a, route: 'R2', model: 'claude-sonnet-5-5' }
              : { ...a, route: 'R1', model: 'gpt-6.1-terra' },
          )
      : [];
  }

  function setGuardrail({ tool, ask }) {
    const project = openProject();
    const plan = needPlan(project, 'There is no plan yet');
    const matrix = copy(project.matrix ?? defaultMatrix(plan));
    for (const role of Object.keys(matrix)) {
      if (roleSide(role) === 'writing') matrix[role][tool] = ask ? 'ask' : 'deny';
    }
    project.matrix = matrix;
    project.approval = null;
  }

  function createProjectFrom({ from, name, brief, sourceIds }) {
    const original = store.projects.get(from) ?? refuse('the original project is missing');
    const taken = [...store.projects.keys()].some((n) => n.toLowerCase() === String(name).toLowerCase());
    if (!PROJECT_NAME.test(name) || taken) refuse('choose a new project name');
    const ids = sourceIds ?? [];
    const known = new Set(original.sources.map((s) => s.id));
    if (new Set(ids).size !== ids.length || !ids.every((id) => known.has(id))) {
      refuse('a source is missing or repeated');
    }
    const project = newProject(brief);
    project.sources = copy(original.sources.filter((s) => ids.includes(s.id)));
    store.projects.set(name, project);
    store.open = name;
  }

  function linkProject({ from }) {
    const project = openProject();
    if (from === store.open) refuse('a project cannot be linked to itself');
    if ((store.projects.get(from)?.links ?? []).includes(store.open)) {
      refuse(`${from} is already linked as built from ${store.open}`);
    }
    project.links ??= [];
    if (!project.links.includes(from)) project.links.push(from);
  }

  function saveKey({ route, key }) {
    const trimmed = String(key ?? '').trim();
    if (!KEY_FORM.test(trimmed)) refuse('That does not look like an API key. Paste the whole key, with no spaces.');
    if (trimmed.includes('bad')) {
      refuse('Anthropic refused this key. Check you copied all of it, and that it has not been revoked.');
    }
    store.savedKeys.add(route);
    return routeStates();
  }

  function saveOwnAi({ address, model, key }) {
    const cleaned = cleanOwnAddress(address ?? '');
    if (cleaned === null) refuse(OWN_ADDRESS_HELP);
    const name = String(model ?? '').trim();
    if (!OWN_MODEL_NAME.test(name)) {
      refuse("Type the model's name exactly as the service lists it, such as llama3.3 or qwen3:8b.");
    }
    store.ownAi = { address: cleaned, model: name, has_key: String(key ?? '').trim() !== '' };
    return { routes: routeStates(), models: [...new Set([name, 'llama3.3', 'qwen3:8b'])] };
  }

  function checkAssignment({ route, model }) {
    if (route === 'R13') {
      if (!OWN_MODEL_NAME.test(String(model))) {
        refuse(`${JSON.stringify(model)} is not a usable model name. Type it exactly as your service lists it, such as llama3.3.`);
      }
      return;
    }
    const models = routeModels(route) ?? refuse(`Route ${JSON.stringify(route)} is not available.`);
    if (/astra|fable/i.test(String(model))) refuse(`${model} is excluded and cannot be assigned. Choose another model.`);
    if (route !== 'R12' && !models.includes(model)) {
      refuse(`${model} is not a known model on ${route}. Available: ${models.join(', ')}.`);
    }
  }

  function spendRaise({ unit, newCap }) {
    if (unit !== 'tokens') refuse('no route has prices, so there is no dollar cap to raise');
    const cap = Number(newCap);
    const book = store.tokenBook;
    if (!(cap > book.cap)) refuse(`the new cap ${newCap} tokens is not higher than the current cap ${book.cap} tokens`);
    book.cap = cap;
    book.available = cap - book.spent;
    return { tokens: copy(book), dollars: null };
  }

  const attention = { enabled: false, count: 0, errors: 0, last_error: null, open_inbox: false, names: false };
  const nothing = () => null;

  const commands = {
    // Application, updates, notifications and decisions
    app_info: () => ({
      version: '2.0.0',
      built_at: null,
      stress_mode: false,
      codex_found: false,
      api_only: true,
      swept_orphans: 0,
    }),
    open_link: nothing,
    check_update: () => ({ available: false, set_up: true }),
    install_update: () => refuse('Fernhive is up to date'),
    export_log: () => '~/.local/share/app.fernhive.mac/log/fernhive-log.txt',
    write_stress_report: nothing,
    set_presentation: ({ on }) => {
      store.presentation = Boolean(on);
      return null;
    },
    notify_run: () => false,
    stop_run: nothing,
    attention_status: () => ({ ...attention }),
    set_notification_names: ({ on }) => ({ ...attention, enabled: true, names: Boolean(on) }),
    set_notifications: () => refuse('Desktop notifications are available in the native app; this is a browser preview.'),
    test_notification: () => refuse('Desktop notifications are available in the native app; this is a browser preview.'),
    decision_inbox: () => ({ items: openFindings(), errors: [] }),

    // Projects
    list_projects: () =>
      [...store.projects]
        .filter(([, p]) => !p.archived)
        .map(([name]) => name)
        .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)),
    projects_overview: () =>
      [...store.projects].map(([name, p]) => ({
        name,
        brief: overviewBrief(p.brief),
        steps_done: new Set(p.artifacts.map((a) => a.name)).size,
        steps_total: p.plan ? p.plan.stages.length : 0,
        steps_failed: Object.keys(p.failures ?? {}).length,
        approved: p.approval !== null,
        outcome: outcomeOf(p.plan),
        last_at: now() - 600,
        archived: p.archived,
      })),
    create_project: ({ name, brief }) => {
      // A name already in use is refused, as by the core, so that no project's work is replaced.
      if (!PROJECT_NAME.test(String(name))) refuse(`${name} is not a valid project name. Use letters, digits, - and _ (up to 64).`);
      const same = store.projects.get(name);
      if (same?.archived) refuse(`An archived project is named ${name}. Restore it, or choose another name.`);
      if (same) refuse(`cannot create ~/.local/share/app.fernhive.mac/projects/${name}: a project of that name exists`);
      store.projects.set(name, newProject(brief));
      store.open = name;
      return null;
    },
    create_project_from: (args) => {
      createProjectFrom(args);
      return null;
    },
    open_project: ({ name }) => {
      named(name);
      store.open = name;
      return null;
    },
    archive_project: ({ name }) => {
      named(name).archived = true;
      if (store.open === name) store.open = null;
      return null;
    },
    restore_project: ({ name }) => {
      named(name).archived = false;
      return null;
    },
    get_state: ({ engine }) => stateView(engine),
    link_project: (args) => {
      linkProject(args);
      return null;
    },
    unlink_project: ({ from }) => {
      const project = openProject();
      if (project.links) project.links = project.links.filter((n) => n !== from);
      return null;
    },
    project_results: ({ name }) => {
      const project = store.projects.get(name) ?? refuse(`no project named ${name}`);
      return project.artifacts.map((a) => ({
        stage: a.name,
        title: project.plan?.stages.find((s) => s.id === a.name)?.title ?? a.name,
        chars: 1200,
      }));
    },
    reliability: () =>
      store.projects.size === 0
        ? []
        : [
            {
              outcome: 'Writing & editing',
              writer: 'anthropic/claude-haiku-5.5',
              checker: 'mistralai/mistral-small-2603',
              projects: store.projects.size,
              finished: 0,
              stopped: 0,
              findings: 3,
              accepted: 1,
              stand_ins: 0,
            },
          ],
    usage_everywhere: () => ({
      projects: [...store.projects].map(([name, p]) => ({
        project: name,
        rows: sampleUsageRows(p.artifacts.length, p.plan, now()),
      })),
      unreadable: [],
    }),

    // Plan and crew
    use_cases: () =>
      useCaseList()
        .map((u) => u.record)
        .filter((r) => r.id !== 'app_development' || store.runningCode),
    use_workflow: (args) => {
      useWorkflow(args);
      return null;
    },
    default_reviewer: ({ route }) => [
      route,
      route === 'R3' ? 'claude-sonnet-5-5' : route === 'R5' ? 'gpt-6-luna' : 'mistralai/mistral-small-2603',
      'high',
    ],
    save_plan: (args) => {
      savePlan(args);
      return null;
    },
    approve: () => {
      const project = openProject();
      const plan = needPlan(project, 'there is no plan to approve');
      project.approval = planText(plan);
      return null;
    },
    set_web_research: (args) => {
      setWebResearch(args);
      return null;
    },
    set_humaniser: (args) => {
      setHumaniser(args);
      return null;
    },
    set_prototype: (args) => {
      setPrototype(args);
      return null;
    },
    set_keynote: (args) => {
      setKeynote(args);
      return null;
    },
    set_stand_ins: (args) => {
      setStandIns(args);
      return null;
    },
    // Keynote does not exist on Linux.
    keynote_installed: () => false,
    running_code_allowed: () => store.runningCode,
    set_running_code: ({ on }) => {
      store.runningCode = Boolean(on);
      return store.runningCode;
    },
    recommended_skills: ({ roles }) => {
      const wanted = new Set(roles ?? []);
      return recommendedSkills()
        .map((s) => ({ ...s, roles: s.roles.filter((r) => wanted.has(r)) }))
        .filter((s) => s.roles.length > 0);
    },
    ready_stages: () => {
      const project = openProject();
      if (!project.plan) return [];
      return readySteps(
        project.plan.stages,
        project.artifacts.map((a) => a.name),
      );
    },
    plan_preflight: () => planEstimate(openProject().plan),
    set_guardrail: (args) => {
      setGuardrail(args);
      return null;
    },
    set_action_policy: ({ matrix }) => {
      const project = openProject();
      project.matrix = copy(matrix);
      project.approval = null;
      return null;
    },
    decide_actions: () =>
      refuse('Action policy decisions need the native app. This browser preview does not enforce the action policy.'),

    // What the rehearsed runs leave behind
    read_artifact: ({ file }) => {
      const project = openProject();
      if (!Object.hasOwn(project.texts, file)) refuse('no such artifact');
      const text = project.texts[file];
      return store.presentation ? hideForPresentation(text) : text;
    },
    step_inputs: ({ stage }) => {
      const project = openProject();
      if (!project.artifacts.some((a) => a.name === stage)) return null;
      const stages = project.plan?.stages ?? [];
      const done = new Set(project.artifacts.map((a) => a.name));
      return {
        task: 't1',
        stage,
        route: 'R1',
        model: 'gpt-6.1-terra',
        effort: 'medium',
        at: 0,
        guide: stages.find((s) => s.id === stage)?.guide ?? '',
        notes: project.notes.filter((n) => !n.stage || n.stage === stage),
        inputs: [
          ...project.sources.map((src) => ({
            kind: 'source',
            id: src.id,
            label: `${src.id} (${src.name})`,
            file: '',
            sha256: ZERO_SHA,
          })),
          ...stages
            .filter((s) => s.id !== stage && done.has(s.id))
            .map((s) => ({
              kind: 'earlier',
              id: s.id,
              label: `${s.id} (${s.title}), by ${s.owner_role}`,
              file: 'x.md',
              sha256: ZERO_SHA,
            })),
        ],
      };
    },
    step_chat: ({ stage }) => openProject().stepChats[stage] ?? [],
    cited_pages: () => [],
    decide: ({ artifact, finding, decision, reason }) => {
      const project = openProject();
      const found = project.reviews[artifact]?.findings.find((f) => f.id === finding) ?? refuse('there is no such finding');
      if (decision === 'reject' && String(reason ?? '').trim() === '') refuse(`a rejection needs a reason (${finding})`);
      found.decision = decision;
      found.reason = decision === 'reject' ? reason : null;
      return null;
    },
    coordinator_chat: () => openProject().coordinatorChat,
    coordinator_apply: ({ id }) => {
      const project = openProject();
      const proposal = project.coordinatorChat.find((m) => m.proposal?.id === id)?.proposal;
      if (!proposal || !['pending', 'blocked'].includes(proposal.status)) refuse('that proposal is not waiting');
      if (proposal.problems.length > 0) refuse(proposal.problems.join('; '));
      let edited = false;
      for (const change of proposal.changes) {
        if (change.op === 'add_note') {
          const highest = Math.max(0, ...project.notes.map((n) => Number(String(n.id).slice(1)) || 0));
          project.notes.push({ id: `n${highest + 1}`, stage: change.step, text: change.text, at: now() });
          continue;
        }
        edited = true;
        const step = project.plan?.stages.find((s) => s.id === change.step);
        if (step && change.text !== '') step.guide = change.text;
      }
      if (edited && project.plan) project.approval = planText(project.plan);
      proposal.status = 'applied';
      return proposal.summary;
    },
    coordinator_dismiss: ({ id }) => {
      const proposal = openProject().coordinatorChat.find((m) => m.proposal?.id === id)?.proposal;
      if (!proposal) refuse('there is no such proposal');
      proposal.status = 'dismissed';
      return null;
    },

    // Routes, models and keys
    api_routes: () => routeStates(),
    save_key: saveKey,
    remove_key: ({ route }) => {
      store.savedKeys.delete(route);
      return routeStates();
    },
    save_own_ai: saveOwnAi,
    remove_own_ai: () => {
      store.ownAi = null;
      return routeStates();
    },
    check_assignment: (args) => {
      checkAssignment(args);
      return null;
    },
    route_models: ({ route }) =>
      route === 'R13' ? (store.ownAi ? [store.ownAi.model] : []) : (routeModels(route) ?? []),
    model_catalog: () => modelCatalog(),
    preflight: () => {
      const keyed = store.savedKeys.size > 0;
      return {
        can_start: keyed,
        checks: [
          {
            name: 'API connection preview',
            status: keyed ? 'pass' : 'fail',
            detail: 'Design preview only. No provider request or keyring check was made.',
          },
          { name: 'Subscription connections', status: 'pass', detail: 'Disabled in the public beta.' },
          { name: 'Export tools and disk', status: 'warn', detail: 'These checks require the native app.' },
        ],
      };
    },
    openrouter_limits: () =>
      refuse('Check allowances in the native app. The browser preview does not contact your account.'),

    // Spending
    spend_status: () => ({ tokens: copy(store.tokenBook), dollars: null }),
    spend_raise: spendRaise,
    set_budget: ({ limit, perTask }) => {
      const project = openProject();
      project.budget = { limit, perTask, spent: project.budget?.spent ?? 0 };
      return null;
    },
    raise_budget: ({ newLimit }) => {
      const project = openProject();
      if (!project.budget || !(newLimit > project.budget.limit)) refuse('the new limit must be above the current one');
      project.budget.limit = newLimit;
      return null;
    },
    raise_project_limit: ({ dollars }) => {
      if (!(dollars > store.projectCap)) {
        refuse(
          `the new cap $${Number(dollars).toFixed(2)} is not higher than the current cap $${store.projectCap.toFixed(2)}`,
        );
      }
      store.projectCap = dollars;
      return null;
    },
  };

  const material = materialAnswers({ store, openProject, refuse, now });
  for (const [command, handler] of Object.entries(material.commands)) {
    if (Object.hasOwn(commands, command)) throw new Error(`${command} is answered twice`);
    commands[command] = handler;
  }

  /** The answer of `work()`, or its refusal as the rejection, like the application. */
  async function answered(work) {
    try {
      const answer = work();
      return answer === undefined ? null : copy(answer);
    } catch (error) {
      if (error instanceof Refusal) throw error.value;
      throw error;
    }
  }

  /** Answers one command, asynchronously, like the application. */
  async function call(command, args = {}) {
    const handler = Object.hasOwn(commands, command) ? commands[command] : null;
    if (!handler) throw `unknown command ${command}`;
    return answered(() => handler(args ?? {}));
  }

  // Rehearsed runs: each sends the progress events of a real run, waits a fixed time and then changes
  // the project it began on as the finished work would. Every ending sends one "finished" event first.
  const stepOf = (project, id) => project.plan?.stages?.find((s) => s.id === id) ?? null;
  const titleOf = (project, id) => stepOf(project, id)?.title ?? id;
  const ending = (handler) => ({
    ok(note, answer) {
      handler({ event: 'finished', ok: true, note });
      return copy(answer);
    },
    fail(note, sentence = note) {
      handler({ event: 'finished', ok: false, note });
      throw sentence;
    },
  });

  const WHAT = {
    ask_step: (a) => `a question about ${a.stage}`,
    coordinator_say: () => 'the coordinator',
    propose_plan: () => 'lead plan',
    review: (a) => `review of ${a.artifact} by ${a.reviewer}`,
    revise: (a) => `revision of ${a.artifact}`,
    run_stage: (a) => `stage ${a.stageId}`,
  };

  // The failure rehearsal: the kind asked for by the address, recorded before the step fails.
  async function rehearseFailure(project, id, kind, handler) {
    const text = failureText(kind);
    if (RETRYING_KINDS.has(kind)) {
      const first = text.slice(0, text.indexOf('. '));
      handler({ event: 'progress', line: `${first}. Retrying in 2 seconds.` });
      await wait(RETRY_WAIT_MS);
      handler({ event: 'progress', line: `${first}. Retrying in 1 second.` });
      await wait(RETRY_WAIT_MS);
    }
    project.failures = { ...(project.failures ?? {}), [id]: { text, kind: kind === 'held' ? '' : kind } };
    ending(handler).fail(text, `“${titleOf(project, id)}” did not finish. ${safetyStopWording(text)}`);
  }

  // A finished run of one step on an approved plan: a numbered result, its review record, the budget.
  function finishStage(project, id, end) {
    if (!project.plan || project.approval !== planText(project.plan)) end.fail('the plan is not approved');
    const n = project.artifacts.length + 1;
    const file = `${id}-${String(n).padStart(8, '0')}.md`;
    const step = stepOf(project, id);
    project.texts[file] = sampleResultText(step?.title ?? 'Result', project.sources.map((src) => src.name));
    project.artifacts.push({ name: id, sha256: ZERO_SHA, file, from_task: `t${n}` });
    if (!project.reviews[id]) {
      project.reviews[id] = { owner: step?.owner_role ?? 'writer', version: 1, head: ZERO_SHA, findings: [], reviewers: {} };
    }
    if (project.budget) project.budget.spent += project.budget.perTask ?? 0;
    return end.ok('replay', 'replay');
  }

  function finishReview(project, { artifact, reviewer }, end) {
    const record = project.reviews[artifact] ?? end.fail('no such artifact');
    project.reviewRounds[artifact] = (project.reviewRounds[artifact] ?? 0) + 1;
    record.reviewers[reviewer] = 'valid';
    if (project.reviewRounds[artifact] === 1) {
      record.findings = sampleFindings().map((f) => ({ ...f, escalated: false }));
      return end.ok('done', { outcome: 'open', findings: record.findings.map((f) => f.id) });
    }
    record.findings = [];
    return end.ok('done', { outcome: 'reviewed_no_change', findings: [] });
  }

  function finishRevise(project, { artifact }, end) {
    const record = project.reviews[artifact];
    if (!record?.findings.some((f) => f.decision === 'accept')) end.fail('there are no accepted findings to address');
    record.version += 1;
    for (const name of Object.keys(record.reviewers)) record.reviewers[name] = 'invalidated';
    return end.ok('done', record.version);
  }

  function finishAsk(project, { stage, role, question }, end) {
    if (!project.artifacts.some((a) => a.name === stage)) {
      end.fail('this step has not produced a result yet', `${stage} has not produced a result yet`);
    }
    const at = now();
    const first = project.sources[0];
    const citations = first
      ? [
          { source: `${first.id}#p1`, quote: 'Manual intake costs', found: true, note: '' },
          {
            source: `${first.id}#p1`,
            quote: 'a figure that is not in the file',
            found: false,
            note: `those words are not in ${first.id}#p1`,
          },
        ]
      : [];
    const answer = {
      role: 'assistant',
      text: 'This is a practice answer. No model was asked, so it explains nothing about the step. Turn on Live to ask a real model.',
      at,
      by: `${role || 'writer'} (practice)`,
      citations,
      basis: 'recorded',
    };
    const chat = (project.stepChats[stage] ??= []);
    chat.push({ role: 'user', text: question, at, by: '', citations: [], basis: '' }, answer);
    return end.ok('done', answer);
  }

  function finishCoordinator(project, { message }, end) {
    const plan = project.plan ?? end.fail('there is no plan yet');
    const text = String(message ?? '').trim();
    const lower = text.toLowerCase();
    const shorten = lower.includes('short') || lower.includes('brief');
    const note = !shorten && ['date', 'use ', 'cut', 'add a note'].some((w) => lower.includes(w));
    const first = plan.stages[0] ?? null;
    let proposal = null;
    if ((shorten || note) && first) {
      const change = {
        op: shorten ? 'edit_step' : 'add_note',
        step: first.id,
        text: shorten ? 'Keep it to three short paragraphs.' : text,
        title: '',
        id: '',
        role: '',
        after: '',
        route: '',
        model: '',
        effort: '',
      };
      const done = new Set(project.artifacts.map((a) => a.name));
      const stale = plan.stages.filter((st) => done.has(st.id)).map((st) => st.id);
      const numbered = project.coordinatorChat.filter((m) => m.proposal).length;
      proposal = {
        id: `p${numbered + 1}`,
        changes: [change],
        status: 'pending',
        problems: [],
        plan_hash: 'x',
        summary: [
          shorten
            ? `Change the instructions of the step "${first.title}" (${first.id})`
            : `Add a note for the step "${first.title}": ${text}`,
        ],
        stale,
        rerun: stale.slice(0, 1),
      };
    }
    for (const m of project.coordinatorChat) {
      if (m.proposal && ['pending', 'blocked'].includes(m.proposal.status)) m.proposal.status = 'superseded';
    }
    const at = now();
    const reply = {
      role: 'assistant',
      text: proposal
        ? 'This is a practice reply. I would make this change and then run the step again.'
        : 'This is a practice reply. No model was asked, so no change is proposed. Turn on Live to talk to the coordinator.',
      at,
      by: 'coordinator (practice)',
      proposal,
    };
    project.coordinatorChat.push({ role: 'user', text, at, by: '', proposal: null }, reply);
    return end.ok('done', reply);
  }

  function finishProposePlan(project, end) {
    project.plan = {
      brief: project.brief,
      stages: [{ id: 'draft', title: 'Draft the note', owner_role: 'writer' }],
      team: [
        { role: 'writer', route: 'R1', model: 'gpt-6.1-terra', effort: 'medium' },
        { role: 'critic', route: 'R2', model: 'claude-sonnet-5-5', effort: 'high' },
      ],
    };
    return end.ok('', null);
  }

  async function rehearseStep(command, args = {}, handler = () => {}) {
    const a = args ?? {};
    const name = Object.hasOwn(WHAT, command) ? command : 'run_stage';
    const project = openProject();
    handler({ event: 'started', engine: a.engine, what: WHAT[name](a) });
    await wait(STEP_WAIT_MS);
    const kind = failKind();
    if (name === 'run_stage' && FAILURE_KINDS.includes(kind)) return rehearseFailure(project, a.stageId, kind, handler);
    const end = ending(handler);
    if (name === 'run_stage') return finishStage(project, a.stageId, end);
    if (name === 'review') return finishReview(project, a, end);
    if (name === 'revise') return finishRevise(project, a, end);
    if (name === 'ask_step') return finishAsk(project, a, end);
    if (name === 'coordinator_say') return finishCoordinator(project, a, end);
    return finishProposePlan(project, end);
  }

  async function rehearseWave(args = {}, handler = () => {}) {
    const { engine, stageIds = [] } = args ?? {};
    const project = openProject();
    const ready = new Set(
      project.plan ? readySteps(project.plan.stages, project.artifacts.map((x) => x.name)) : [],
    );
    const waiting = stageIds.find((id) => !ready.has(id));
    handler({ event: 'started', engine, what: stageIds.map((id) => `stage ${id}`).join(' and ') });
    await wait(WAVE_WAIT_MS);
    const end = ending(handler);
    if (waiting !== undefined) {
      end.fail(`${waiting} is not ready`, `${waiting} is not ready. A step is ready when everything it waits for is done`);
    }
    const quiet = () => {};
    const entries = [];
    for (const id of stageIds) {
      await wait(STEP_WAIT_MS);
      const kind = failKind();
      if (FAILURE_KINDS.includes(kind)) {
        try {
          await rehearseFailure(project, id, kind, quiet);
        } catch (sentence) {
          end.fail(failureText(kind), sentence);
        }
      }
      try {
        finishStage(project, id, ending(quiet));
      } catch (sentence) {
        end.fail(sentence);
      }
      entries.push({ stage: id, ok: true, note: 'replay' });
    }
    return end.ok('', entries);
  }

  return {
    call,
    store,
    commands,
    rehearseStep,
    rehearseWave,
    /** A file chosen or dropped on the page, added to the open project by its name and size. */
    addFile: (file) => answered(() => material.addFileNamed(String(file?.name ?? ''), Number(file?.size) || 0)),
  };
}
