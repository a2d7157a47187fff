// What the in-page responder's answer modules share: the fixed samples and limits, the copy that keeps
// the store's values from leaking into the page, the refusal, a new project's record and the pure
// sample figures (usage rows, estimates, costs) that several answers give.
import { modelById, roleSide } from './catalogs.js';

export const ZERO_SHA = '0'.repeat(64);
// The sample folders that paths in answers start from.
export const SAMPLE_DATA_DIR = '~/.local/share/app.fernhive.mac';
export const SAMPLE_HOME = '/home/you';
export const SAMPLE_APPROVER = 'Sam Rivera';
export const API_ROUTES = ['R3', 'R5', 'R8', 'R9', 'R10', 'R11', 'R12'];
export const OWN_ROUTE = 'R13';
const TOOLS = ['read', 'artifact', 'write', 'shell', 'external_send', 'delete', 'dependency_install'];
const GUARDRAIL_TOOLS = [
  ['send_outside', 'external_send'],
  ['delete_files', 'delete'],
  ['install_software', 'dependency_install'],
];
export const OWN_MODEL_NAME = /^[A-Za-z0-9._:/@+-]{1,128}$/;
export const KEY_FORM = /^[A-Za-z0-9._-]{16,512}$/;
export const PROJECT_NAME = /^[A-Za-z0-9_-]{1,64}$/;
export const RUNNING_CODE_OFF =
  'Projects that write running code are off. Turn on "Allow projects that write running code" in Settings to build an app or add a clickable prototype.';
export const OWN_ADDRESS_HELP =
  'The address must start with https:// so that what is sent is encrypted. ' +
  'Plain http:// is allowed only for an app on this computer, such as http://localhost:11434/v1. ' +
  'Such an address usually looks like https://api.example.com/v1, or http://127.0.0.1:11434/v1 for a local app.';

export const copy = (value) => (value === undefined ? undefined : structuredClone(value));
export const blank = (text) => String(text ?? '').trim() === '';
export const planText = (plan) => JSON.stringify(plan);

/** A refusal of a command: one sentence, or a list of sentences for the plan commands. */
export class Refusal {
  constructor(value) {
    this.value = value;
  }
}
export const refuse = (value) => {
  throw new Refusal(value);
};

/** Whether the project has a result of step `stage`. */
export const hasResult = (project, stage) => project.artifacts.some((a) => a.name === stage);

/** One more than the highest number after `prefix` among the items' ids (1 for none). */
export function nextNumber(items, prefix) {
  let highest = 0;
  for (const { id } of items) {
    const n = String(id).startsWith(prefix) ? Number(String(id).slice(prefix.length)) : NaN;
    if (Number.isInteger(n) && n > highest) highest = n;
  }
  return highest + 1;
}

export function newProject(brief) {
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
export function overviewBrief(brief) {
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

export function policySummary(matrix) {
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
export function stepAssignment(plan, step) {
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

/** Whether the open plan may run: "allowed", "not_approved" or "plan_changed". */
export function gate(project) {
  if (!project.plan || project.approval === null) return 'not_approved';
  return project.approval === planText(project.plan) ? 'allowed' : 'plan_changed';
}

