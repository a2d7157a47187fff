// The details of the focused step on Plan & work: who does it and on which model, running it, the
// failure card (a safety stop, the wait before trying again, another model on OpenRouter), its
// instructions, its result as formatted text, and the web pages a web-research step used.
import { useEffect, useState } from 'react';
import { MarkdownView } from './markdown.js';
import { ModelPicker } from './model-picker.jsx';
import { sourcesLocked, tooLongAdvice, tooLongOf, tooLongRecord } from './picker-wording.js';
import { assignmentOf } from './plan-graph.js';
import { resultOf, sideOf } from './step-status.js';
import { isSafetyStop, safetyStopWording } from './transport.js';
import { Skeleton } from './widgets.jsx';
import { effortLabel, formatNumber, roleLabel, routeLabel } from './wording.js';

const WAITING_KINDS = ['per_minute', 'upstream_busy'];
const CREDIT_KINDS = ['out_of_credits', 'daily_cap'];
const WAIT_SECONDS = 60;
const PRACTICE_MARK = 'came from the replay engine';
// A request whose charge is unknown was counted at the most it could have cost.
const UNKNOWN_CHARGE = 'cannot tell whether the request was charged';
const COUNTED_TAIL = / It counted the most[\s\S]*$/;
const LIFTED = 'Fernhive has started again since, so AI work is no longer on hold and this step can run again.';
const STILL_COUNTED = 'The most the request could have cost stays counted in your usage until you check it with the provider.';

/** The number of words of a text: its runs of non-blank characters. */
export function wordCount(text) {
  return String(text ?? '').match(/\S+/g)?.length ?? 0;
}

/** The note above a result: whether a model wrote it, and how many words it has. */
export function resultNote(text) {
  const who = text.includes(PRACTICE_MARK)
    ? 'A practice result. No model wrote this.'
    : 'Written by a model. A person has not checked it yet.';
  return `${who} ${formatNumber(wordCount(text))} words.`;
}

/** The plan with the stage `id` run by `model` on the assignment's route and effort. */
export function planWithModel(plan, id, assignment, model) {
  return {
    ...plan,
    stages: plan.stages.map((s) =>
      s.id === id ? { ...s, uses: { route: assignment.route, model, effort: assignment.effort } } : s,
    ),
  };
}

function useCountdown(start, keys) {
  const [left, setLeft] = useState(start);
  useEffect(() => {
    setLeft(start);
    if (start <= 0) return undefined;
    const timer = setInterval(() => {
      setLeft((n) => {
        if (n <= 1) clearInterval(timer);
        return Math.max(0, n - 1);
      });
    }, 1000);
    return () => clearInterval(timer);
    // The countdown starts again when the failure changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, keys);
  return left;
}

/** Why a step did not finish, and what the person can do about it. */
export function FailureCard({ context, stage, failure, kind, earlier, onTalk }) {
  const { view, busy, guard, transport, engine, track } = context;
  const left = useCountdown(WAITING_KINDS.includes(kind) ? WAIT_SECONDS : 0, [failure, kind]);
  const [picking, setPicking] = useState(false);
  const assignment = assignmentOf(view.plan.team, stage);
  const onOpenRouter = !assignment || assignment.route === 'R12';
  const approved = view.gate === 'allowed';
  const openLink = (link) => transport.call('open_link', { link }).catch(() => {});

  if (isSafetyStop(failure) && typeof view.ai_hold !== 'string') {
    // The stop ended with the program that made it: the step's note tells what held then, and the
    // card says what holds now.
    const charged = failure.includes(UNKNOWN_CHARGE);
    return (
      <div className="notice error step-failed" role="alert">
        <div>
          <p>
            <strong>This step did not finish.</strong> {safetyStopWording(failure.replace(COUNTED_TAIL, ''))}
          </p>
          <p>
            {LIFTED}
            {charged ? ` ${STILL_COUNTED}` : ''}
          </p>
          {charged && onOpenRouter ? (
            <div className="actions">
              <button type="button" className="ghost" onClick={() => openLink('R12-activity')}>
                Check usage on OpenRouter ↗
              </button>
            </div>
          ) : null}
        </div>
      </div>
    );
  }

  if (isSafetyStop(failure)) {
    return (
      <div className="notice error step-failed" role="alert">
        <div>
          <p>
            <strong>This step did not finish, and all AI work is on hold.</strong> {safetyStopWording(failure)}
          </p>
          {onOpenRouter ? (
            <div className="actions">
              <button type="button" className="ghost" onClick={() => openLink('R12-activity')}>
                Check usage on OpenRouter ↗
              </button>
            </div>
          ) : null}
          <p className="meta note">After checking, quit Fernhive and open it again, then run this step again.</p>
        </div>
      </div>
    );
  }

  const known = typeof kind === 'string' && kind !== '';
  // A step too long for its service is told in full: what must go, what each source adds, what to do.
  const tooLong = tooLongRecord(view, failure, stage.id) ?? tooLongOf(failure);
  const lines = tooLong
    ? tooLongAdvice(tooLong, view.sources, sourcesLocked(view))
    : [known ? failure : `This step did not finish. ${safetyStopWording(failure)}`];
  if (earlier) lines[lines.length - 1] += ' The result below is from an earlier run.';
  // Why Try again cannot be pressed, said on the card itself.
  const tryWhy =
    left > 0
      ? ''
      : busy !== ''
        ? 'Try again waits for the current run to finish.'
        : !approved
          ? view.gate === 'plan_changed'
            ? 'Try again is off until you approve the plan again: the plan, its permissions or its sources changed since it was approved.'
            : 'Try again is off until you approve the plan.'
          : '';
  const whyId = `try-why-${stage.id}`;
  const pick = (model) => {
    setPicking(false);
    guard(() => transport.call('save_plan', { plan: planWithModel(view.plan, stage.id, assignment, model) }));
  };
  const side = view.role_info?.[stage.owner_role]?.side === 'checking' ? 'checking' : 'writing';
  return (
    <div className="notice error step-failed" role="alert">
      <div>
        {lines.map((line) => (
          <p key={line}>{line}</p>
        ))}
        <div className="actions">
          {onOpenRouter ? (
            <button type="button" onClick={() => setPicking(true)}>
              Choose another model
            </button>
          ) : null}
          {onOpenRouter && CREDIT_KINDS.includes(kind) ? (
            <button type="button" className="ghost" onClick={() => openLink('R12-credits')}>
              Add credit ↗
            </button>
          ) : null}
          <button
            type="button"
            className="ghost"
            disabled={left > 0 || !approved || busy !== ''}
            aria-describedby={tryWhy ? whyId : undefined}
            onClick={() => guard(() => transport.run('run_stage', { engine, stageId: stage.id }, track))}
          >
            {left > 0 ? `Try again in ${left}s` : 'Try again'}
          </button>
          {!known && !tooLong ? (
            <button type="button" className="ghost" onClick={onTalk}>
              Ask your coordinator
            </button>
          ) : null}
        </div>
        {tryWhy ? (
          <p className="meta note try-why" id={whyId}>
            {tryWhy}
          </p>
        ) : null}
        {onOpenRouter ? (
          <p className="meta note">A new model changes the plan, so you approve it again before the step runs.</p>
        ) : null}
      </div>
      {picking && assignment ? (
        <ModelPicker transport={transport} side={side} current={assignment.model} onPick={pick} onClose={() => setPicking(false)} />
      ) : null}
    </div>
  );
}

/** The pages a web-research step read that are not sources yet, with a way to add them. */
function CitedPages({ context, stage }) {
  const { view, busy, guard, transport } = context;
  const [pages, setPages] = useState([]);
  const [message, setMessage] = useState('');
  const count = (view.artifacts ?? []).length;
  useEffect(() => {
    let live = true;
    transport.call('cited_pages', { stage: stage.id }).then(
      (list) => live && setPages(Array.isArray(list) ? list : []),
      () => live && setPages([]),
    );
    return () => {
      live = false;
    };
  }, [transport, stage.id, count]);
  const known = new Set((view.sources ?? []).map((s) => s.origin));
  const left = pages.filter((p) => !known.has(p));
  if (left.length === 0) return message ? <p className="meta" role="status">{message}</p> : null;

  const add = () =>
    guard(async () => {
      let added = 0;
      for (const url of left) {
        const answer = await transport.call('add_source_url', { url });
        added += Array.isArray(answer?.added) ? answer.added.length : 0;
      }
      setMessage(`${added} of ${left.length} pages added to Sources. Approve the plan again to continue.`);
    });
  return (
    <div className="notice cited-pages">
      <div>
        <p>
          <strong>{left.length === 1 ? 'The search used 1 page.' : `The search used ${left.length} pages.`}</strong> Add them
          to Sources so later steps can read them, not just the summary above.
        </p>
        <ul className="cited-list">
          {left.map((p) => (
            <li key={p}>
              <code>{p}</code>
            </li>
          ))}
        </ul>
        <div className="actions">
          <button type="button" disabled={busy !== ''} onClick={add}>
            Add as sources
          </button>
        </div>
        <p className="meta note">Adding sources changes what the plan reads, so you approve it again before the next step runs.</p>
      </div>
    </div>
  );
}

function useResultText(transport, file) {
  const [loaded, setLoaded] = useState({ file: null, text: null });
  useEffect(() => {
    if (!file || loaded.file === file) return undefined;
    let live = true;
    transport.call('read_artifact', { file }).then(
      (text) => {
        if (live) setLoaded({ file, text: String(text ?? '') });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [transport, file, loaded.file]);
  return loaded.file === file ? loaded.text : null;
}

/**
 * The focused step: head, run button, failure card, fallback notice, instructions and result.
 * `review` and `drawer` are drawn in their places below the result.
 */
export function StepDetails({ context, stage, status, onTalk, review = null, checkers = null, drawer = null }) {
  const { view, busy, guard, transport, engine, track, goTo } = context;
  const result = resultOf(view.artifacts, stage.id);
  const text = useResultText(transport, result?.file ?? null);
  const assignment = assignmentOf(view.plan.team, stage);
  const side = sideOf(view.role_info, stage.owner_role);
  const approved = view.gate === 'allowed';
  const failure = view.failures?.[stage.id];
  const failed = typeof failure === 'string';
  const standIn = view.stand_ins?.[stage.id];

  let empty = 'Approve the plan to start.';
  if (status === 'running') empty = 'This step is being written now.';
  else if (failed) empty = 'No result yet.';
  else if (approved) empty = 'Not run yet. Its result will appear here.';

  return (
    <section className="focus" aria-live="polite" aria-label={`Details of ${stage.title}`}>
      <div className="focus-head">
        <div>
          <h2>{stage.title}</h2>
          <p className="meta">
            <span className={`side ${side}`}>{side === 'checking' ? 'Checks' : 'Writes'}</span> {roleLabel(stage.owner_role)}
          </p>
          {assignment ? (
            <details className="ai-details">
              <summary>AI details</summary>
              <p className="meta">
                {`${routeLabel(assignment.route)} · ${assignment.model} · ${effortLabel(assignment.effort)} effort`}
              </p>
              <button type="button" className="link" onClick={() => goTo('crew')}>
                Change the model for this step
              </button>
            </details>
          ) : null}
        </div>
        <button
          type="button"
          className="ghost"
          disabled={!approved || busy !== ''}
          onClick={() => guard(() => transport.run('run_stage', { engine, stageId: stage.id }, track))}
        >
          {status === 'done' ? 'Run again' : 'Run this step'}
        </button>
      </div>
      {failed ? (
        <FailureCard
          context={context}
          stage={stage}
          failure={failure}
          kind={view.failure_kinds?.[stage.id]}
          earlier={result !== null}
          onTalk={onTalk}
        />
      ) : null}
      {standIn && !failed ? (
        <p className="notice">
          <span>
            {`${routeLabel(standIn.from_route)} ${standIn.from_model} ${standIn.why}, so this step ran on ${routeLabel(standIn.to_route)} ${standIn.to_model} instead.`}
          </span>
        </p>
      ) : null}
      {stage.guide ? (
        <details className="step-guide">
          <summary>What this step asks for</summary>
          <p className="muted">{stage.guide}</p>
        </details>
      ) : null}
      {result ? (
        <>
          {text !== null ? (
            <>
              <p className="meta result-note">{resultNote(text)}</p>
              <MarkdownView text={text} title={stage.title} />
            </>
          ) : (
            <Skeleton label="Opening the result" lines={4} />
          )}
          {stage.id === 'web_research' ? <CitedPages context={context} stage={stage} /> : null}
          {review}
        </>
      ) : (
        <p className="empty-note">{empty}</p>
      )}
      {checkers}
      {drawer}
    </section>
  );
}
