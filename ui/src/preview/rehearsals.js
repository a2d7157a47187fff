// The in-page responder's rehearsed runs: each sends the progress events of a real run, waits a fixed
// time and then changes the project it began on as the finished work would.
import { readySteps } from '../plan-graph.js';
import { safetyStopWording } from '../transport.js';
import { ZERO_SHA, copy, planText } from './answer-kit.js';
import { failureText, sampleFindings } from './catalogs.js';

export const FAILURE_KINDS = ['per_minute', 'daily_cap', 'upstream_busy', 'out_of_credits', 'key_limit', 'held'];
const RETRYING_KINDS = new Set(['per_minute', 'upstream_busy']);
const STEP_WAIT_MS = 500;
const RETRY_WAIT_MS = 1000;
const WAVE_WAIT_MS = 700;

export const addressFailKind = () => {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '').get('fail');
  } catch {
    return null;
  }
};
export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
 * The rehearsed runs over the responder's `store`: `rehearseStep(command, args, handler)` and
 * `rehearseWave(args, handler)`. `failKind()` gives the failure kind asked for, `wait(ms)` the timer
 * the runs wait on and `now()` the time in seconds.
 */
export function rehearsals({ store, openProject, now, failKind, wait }) {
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

  return { rehearseStep, rehearseWave };
}
