// The in-page responder's answers about what the rehearsed runs leave behind: results, the inputs of a
// step, its chat, review decisions and the coordinator's proposals.
import { ZERO_SHA, hideForPresentation, planText, refuse } from './answer-kit.js';

/** The commands on the open project's results over the responder's `store`; `now()` gives the time in seconds. */
export function resultAnswers({ store, openProject, now }) {
  const commands = {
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
  };

  return { commands };
}
