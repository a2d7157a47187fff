// The Plan & work tab: the run bar with which the person approves and runs the plan, the steps as a
// list or a diagram with their status, and the hand-off from the decision inbox. The run-all loop
// itself lives with the project's work record (project-work.js), so it outlives this tab.
import { useEffect, useRef, useState } from 'react';
import { ApprovalBoard } from './approval-board.jsx';
import { ActionRequests } from './action-requests.jsx';
import { CoordinatorPanel } from './coordinator.jsx';
import { ModelsPerStep } from './crew.jsx';
import { useRevealOnPress } from './focus.js';
import { PlanEditor } from './plan-editor.jsx';
import { InjectionWarning } from './source-results.jsx';
import {
  STEP_LABELS,
  diagramDuration,
  diagramSteps,
  focusedStep,
  resultOf,
  sideOf,
  stepDetail,
  stepStatuses,
} from './step-status.js';
import { CheckersLine, CodeReviewBoard, ReviewPanel } from './reviews.jsx';
import { FinalDocument } from './results.jsx';
import { session, storageOf } from './storage.js';
import { StepDiagram } from './step-diagram.jsx';
import { StepDetails } from './step-details.jsx';
import { StepDrawer } from './step-drawer.jsx';
import { StatusPill, usePopValue } from './widgets.jsx';
import { roleLabel } from './wording.js';

export const DECISION_KEY = 'fernhive:decision';
const WRITE_DECISION_KEY = 'fernhive:write-decision';

/**
 * Takes the decision inbox's hand-off for `project` from the session: the item when it is this
 * project's (the key is removed), null otherwise; a value that is not JSON is removed.
 */
export function takeDecision(storage, project) {
  const text = storage?.getItem(DECISION_KEY);
  if (text === null || text === undefined) return null;
  let item;
  try {
    item = JSON.parse(text);
  } catch {
    storage.removeItem(DECISION_KEY);
    return null;
  }
  if (!item || item.project !== project) return null;
  storage.removeItem(DECISION_KEY);
  return item;
}

function DoneMark() {
  return (
    <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
      <path d="M3.5 8.5l3 3 6-7" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

function StepMark({ status }) {
  const scale = usePopValue(status === 'done');
  if (status === 'done') {
    return (
      <span className="mark done" style={scale === 1 ? undefined : { transform: `scale(${scale})` }}>
        <DoneMark />
      </span>
    );
  }
  const kind = status === 'running' ? 'running' : status === 'failed' ? 'failed' : 'queued';
  return <span className={`mark dot ${kind}`} aria-hidden="true" />;
}

function StepList({ stages, status, view, focused, onPick }) {
  return (
    <ol className="crew" aria-label="Steps">
      {stages.map((s, i) => {
        const st = status[s.id];
        const side = sideOf(view.role_info, s.owner_role);
        const nextRunning = status[stages[i + 1]?.id] === 'running';
        const result = resultOf(view.artifacts, s.id);
        const seconds = result ? view.timings?.[result.from_task]?.seconds : undefined;
        const classes = ['node', st, side, focused === s.id && 'sel', st === 'done' && nextRunning && 'flowing', i === stages.length - 1 && 'last'];
        return (
          <li key={s.id} id={`step-${s.id}`} className={classes.filter(Boolean).join(' ')}>
            <button
              type="button"
              className="node-btn"
              aria-current={focused === s.id ? 'step' : undefined}
              title={`${s.title}. ${STEP_LABELS[st]}`}
              onClick={() => onPick(s.id)}
            >
              <StepMark status={st} />
              <span className="node-text">
                <strong>{s.title}</strong>
                <span className="meta">
                  {roleLabel(s.owner_role)} · {STEP_LABELS[st].toLowerCase()}
                </span>
              </span>
              <span className="node-time meta">{typeof seconds === 'number' ? diagramDuration(seconds) : ''}</span>
            </button>
          </li>
        );
      })}
    </ol>
  );
}

function NoPlan({ context }) {
  const { busy, guard, transport, engine, track } = context;
  return (
    <section className="panel">
      <h2>Let’s turn your brief into a plan</h2>
      <p className="muted">
        Your crew will suggest the steps and who handles each one. You review and approve them before work starts.
      </p>
      <button
        type="button"
        className="primary"
        disabled={busy !== ''}
        onClick={() => guard(() => transport.run('propose_plan', { engine }, track))}
      >
        Suggest a plan
      </button>
      <p className="meta">The coordinator reads your brief and proposes the steps and the team. You approve the plan before anything runs.</p>
    </section>
  );
}

export function PlanWork({ context }) {
  const { view, busy, looping, guard, transport, dirty, goTo } = context;
  const [picked, setPicked] = useState(null);
  const [boardOpen, setBoardOpen] = useState(false);
  const [coordinatorOpen, setCoordinatorOpen] = useState(false);
  // The button that opens the coordinator panel takes the focus back when the panel closes.
  const askButton = useRef(null);
  const closeCoordinator = () => {
    setCoordinatorOpen(false);
    askButton.current?.focus();
  };
  const [chatReload, setChatReload] = useState(0);
  const [mode, setMode] = useState('list');
  const lastRunning = useRef(null);
  const handled = useRef(false);

  const stages = view?.plan?.stages ?? [];
  const { status, firstRunning, firstOpen, doneCount } = stepStatuses(view, busy);
  // Called on every press that opens (or asks again for) the coordinator panel.
  const revealCoordinator = useRevealOnPress(() => document.getElementById('coordinator-panel'), { field: true });
  const askCoordinator = () => {
    setCoordinatorOpen(true);
    revealCoordinator();
  };
  // The button that opened the approval board goes with the approval, and the board gives the focus
  // back to it: after an approval the focus goes to the run bar instead, which says what the approval
  // started and stays while the run goes on.
  const [approvedPresses, setApprovedPresses] = useState(0);
  useEffect(() => {
    if (approvedPresses > 0) document.getElementById('plan-approval')?.focus();
  }, [approvedPresses]);

  // The first running step takes the focus whenever it changes to another step.
  useEffect(() => {
    if (firstRunning !== null && firstRunning !== lastRunning.current) setPicked(firstRunning);
    lastRunning.current = firstRunning;
  }, [firstRunning]);

  // The decision inbox's hand-off, once per visit.
  useEffect(() => {
    if (handled.current || !view) return;
    handled.current = true;
    const storage = storageOf(session);
    const item = takeDecision(storage, view.name);
    if (!item) return;
    if (item.stage) setPicked(item.stage);
    if (item.kind === 'proposal') setCoordinatorOpen(true);
    if (item.kind === 'write') {
      storage.setItem(WRITE_DECISION_KEY, JSON.stringify(item));
      goTo('share');
      return;
    }
    if (item.anchor) {
      requestAnimationFrame(() =>
        requestAnimationFrame(() => document.getElementById(item.anchor)?.scrollIntoView({ block: 'center' })),
      );
    }
  }, [view, goTo]);

  if (!view?.plan) return <NoPlan context={context} />;

  const total = stages.length;
  const allDone = total > 0 && doneCount === total;
  const approved = view.gate === 'allowed';
  const problems = view.problems ?? [];
  const anyFailed = stages.some((s) => Object.hasOwn(view.failures ?? {}, s.id));
  // A step whose latest run failed reads as failed even when an earlier run left it a result.
  const pill = approved ? (busy !== '' ? 'running' : anyFailed ? 'failed' : allDone ? 'done' : 'queued') : 'approval';
  const heading = allDone ? 'All steps have results' : approved ? `${doneCount} of ${total} steps done` : 'Ready when you are';
  let line = allDone
    ? 'Your results are ready to review. Choose what to keep, improve, or export.'
    : approved
      ? 'Approved. Your crew uses the sources and earlier results as it works.'
      : 'Review the suggested steps below. Nothing starts until you approve the plan.';
  if (view.gate === 'plan_changed') line += ' The approved plan, permissions, or source context changed.';
  if (dirty) line += ' There are unsaved edits to the plan. Save them in Your crew first.';

  const startLoop = () => {
    setPicked(null);
    context.runAll().then(() => setPicked(null));
  };
  const approve = async (thenStart) => {
    setBoardOpen(false);
    let approvedNow = false;
    await guard(async () => {
      await transport.call('approve', { by: 'Local user' });
      approvedNow = true;
    });
    if (!approvedNow) return;
    setApprovedPresses((n) => n + 1);
    if (thenStart) startLoop();
  };

  const focused = focusedStep(stages, stages.some((s) => s.id === picked) ? picked : null, firstRunning, firstOpen);
  const focusedStage = stages.find((s) => s.id === focused) ?? stages[0];
  const instructions = (view.sources ?? []).filter((s) => (s.role ?? 'evidence') !== 'evidence');
  const runs = {};
  for (const a of view.artifacts ?? []) runs[a.name] = (runs[a.name] ?? 0) + 1;
  const details = Object.fromEntries(stages.map((s) => [s.id, stepDetail(view.usage_rows, view.timings, s.id)]));
  const focusedResult = focusedStage ? resultOf(view.artifacts, focusedStage.id) : null;
  const focusedReview = focusedResult ? view.review?.[focusedResult.name] : null;
  const stepDetails = focusedStage ? (
    <StepDetails
      key={focusedStage.id}
      context={context}
      stage={focusedStage}
      status={status[focusedStage.id]}
      onTalk={askCoordinator}
      review={focusedReview ? <ReviewPanel context={context} artifact={focusedResult.name} record={focusedReview} /> : null}
      checkers={<CheckersLine view={view} stage={focusedStage} onPick={setPicked} />}
      drawer={<StepDrawer key={focusedStage.id} context={context} stage={focusedStage} hasResult={focusedResult !== null} />}
    />
  ) : null;

  return (
    <div className="plan-work">
      <section id="plan-approval" className="runbar" tabIndex={-1}>
        <div className="runbar-text">
          <h2>
            {heading} <StatusPill state={pill} />
          </h2>
          <p className="muted">{line}</p>
        </div>
        <div className="runbar-actions">
          {!approved ? (
            <button
              type="button"
              className="primary large"
              disabled={dirty || busy !== '' || problems.length > 0}
              onClick={() => setBoardOpen(true)}
            >
              Review and approve
            </button>
          ) : null}
          {approved && !allDone && !looping ? (
            <button type="button" className="primary large" disabled={busy !== ''} onClick={startLoop}>
              {doneCount === 0 ? 'Run all steps' : 'Run the rest'}
            </button>
          ) : null}
          <button
            ref={askButton}
            type="button"
            className="quiet"
            aria-expanded={coordinatorOpen}
            onClick={() => (coordinatorOpen ? setCoordinatorOpen(false) : askCoordinator())}
          >
            Ask your coordinator
          </button>
          {looping || busy !== '' ? (
            <button
              type="button"
              className="ghost"
              title="Stop the run (Ctrl+.)"
              onClick={() => window.dispatchEvent(new Event('noxel:stop'))}
            >
              Stop <kbd>Ctrl+.</kbd>
            </button>
          ) : null}
          {view.app?.opens ? (
            <button
              type="button"
              className={allDone ? 'ghost' : undefined}
              disabled={busy !== ''}
              onClick={() => guard(() => transport.call('start_preview', {}))}
            >
              Open the app
            </button>
          ) : null}
          {allDone ? (
            <button type="button" className="primary large" onClick={() => goTo('share')}>
              View results &amp; export
            </button>
          ) : null}
        </div>
      </section>
      {instructions.length > 0 ? (
        <p className="notice">
          <span>
            Followed as your instructions:{' '}
            {instructions.map((s, i) => (
              <span key={s.id}>
                {i > 0 ? '; ' : ''}
                <strong>{s.name}</strong> ({s.role === 'template' ? 'a template to fill' : 'instructions for the task'})
              </span>
            ))}
            . Every other file is evidence to read and cite. Change this in Sources if needed.
          </span>
          <button type="button" className="quiet" onClick={() => goTo('material')}>
            View sources
          </button>
        </p>
      ) : null}
      <InjectionWarning sources={view.sources ?? []} />
      <ActionRequests context={context} />
      <CodeReviewBoard context={context} />
      {boardOpen ? (
        <ApprovalBoard
          context={context}
          onClose={() => setBoardOpen(false)}
          onApprove={() => approve(false)}
          onApproveAndStart={() => approve(true)}
        />
      ) : null}
      {!approved ? (
        <details className="plan-customize">
          <summary>Adjust the suggested steps</summary>
          <PlanEditor
            context={context}
            onTalk={() => {
              askCoordinator();
              setChatReload((n) => n + 1);
            }}
          />
          <ModelsPerStep context={context} />
        </details>
      ) : null}
      {allDone ? <FinalDocument context={context} /> : null}
      {coordinatorOpen ? (
        <CoordinatorPanel context={context} reload={chatReload} onClose={closeCoordinator} />
      ) : null}
      {problems.length > 0 ? (
        <ul className="field-error">
          {problems.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      ) : null}
      <div className="view-bar">
        <h2>
          Your steps <span className="meta">{`${doneCount} of ${total} complete`}</span>
        </h2>
        <div className="segmented" role="group" aria-label="How to show the steps">
          <button type="button" aria-pressed={mode === 'list'} onClick={() => setMode('list')}>
            List
          </button>
          <button type="button" aria-pressed={mode === 'diagram'} onClick={() => setMode('diagram')}>
            Diagram
          </button>
        </div>
      </div>
      {mode === 'diagram' ? (
        <>
          <StepDiagram
            steps={diagramSteps(view.plan, view.role_info)}
            status={status}
            runs={runs}
            details={details}
            focused={focused}
            onPick={setPicked}
          />
          {stepDetails}
        </>
      ) : (
        <div className="steps-and-details">
          <StepList stages={stages} status={status} view={view} focused={focused} onPick={setPicked} />
          {stepDetails}
        </div>
      )}
    </div>
  );
}
