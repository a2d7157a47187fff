// The in-page responder's answers about projects: the list and overview, creating, opening, archiving
// and linking them, the open project's whole state as the screens read it, and the figures across all
// projects.
import {
  PROJECT_NAME,
  SAMPLE_APPROVER,
  SAMPLE_DATA_DIR,
  copy,
  costByRoute,
  defaultMatrix,
  gate,
  hideForPresentation,
  newProject,
  overviewBrief,
  policySummary,
  refuse,
  sampleUsageRows,
} from './answer-kit.js';
import { roleInfo } from './catalogs.js';
import { isSafetyStop } from '../transport.js';

/** The project commands over the responder's `store`; `now()` gives the time in seconds. */
export function projectAnswers({ store, openProject, named, now }) {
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
      too_long: {},
      // A rehearsed safety stop holds all AI work for as long as the page runs, as it would the program.
      ai_hold: Object.values(failures).find(isSafetyStop) ?? null,
    };
  }

  function outcomeOf(plan) {
    if (!plan) return null;
    const ids = new Set(plan.stages.map((s) => s.id));
    if (ids.has('outline')) return 'Writing & editing';
    if (ids.has('frame')) return 'Brainstorm';
    return 'Case study';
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

  const commands = {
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
      if (same) refuse(`cannot create ${SAMPLE_DATA_DIR}/projects/${name}: a project of that name exists`);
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
  };

  return { commands };
}
