// The in-page responder's answers about the plan and its crew: use cases and workflows, saving and
// approving the plan, the optional steps (web research, polish, prototype, Keynote, stand-ins), running
// code, skills and the action policy.
import { readySteps } from '../plan-graph.js';
import {
  API_ROUTES,
  OWN_ROUTE,
  RUNNING_CODE_OFF,
  copy,
  defaultMatrix,
  planEstimate,
  planText,
  refuse,
  stepAssignment,
} from './answer-kit.js';
import { recommendedSkills, roleSide, useCaseList } from './catalogs.js';

/** The plan and crew commands over the responder's `store`. */
export function planAnswers({ store, openProject, needPlan }) {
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

  const commands = {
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
  };

  return { commands };
}
