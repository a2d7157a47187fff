// The coordinator panel of Plan & work: the conversation with the coordinator, its proposals as cards
// the person applies, sets aside or follows by running steps again, and the dialog that confirms a
// change of the plan. Nothing here changes the plan until the person applies a proposal.
import { useCallback, useEffect, useState } from 'react';
import { ApprovalDialog } from './approval-dialog.jsx';
import { Composer } from './composer.js';
import {
  answererOptions,
  applyNote,
  changeText,
  changesPlan,
  isWaiting,
  offersRerun,
  rerunLabel,
  staleLine,
  statusChip,
} from './coordinator-wording.js';
import { MarkdownView } from './markdown.js';
import { guardedInSheet } from './project-work.js';
import { Chip, ErrorLine, Skeleton } from './widgets.jsx';
import { roleLabel, routeLabel } from './wording.js';

const BY = 'Local user';

/** A sentence of the core as the panel says it: a capital first letter and a full stop. */
function asSentence(text) {
  const said = String(text ?? '').trim().replace(/[.\s]+$/, '');
  return said === '' ? '' : `${said.charAt(0).toUpperCase()}${said.slice(1)}.`;
}

/**
 * Runs `work` through the project guard with the panel marked as working; resolves true when the
 * work succeeded (the guard itself shows a failure and passes it no further).
 */
async function guarded(context, setWorking, work) {
  let ok = false;
  setWorking(true);
  try {
    await context.guard(async () => {
      await work();
      ok = true;
    });
  } finally {
    setWorking(false);
  }
  return ok;
}

function ProposalCard({ context, proposal, held, act }) {
  const { view, transport, engine, track } = context;
  const [asking, setAsking] = useState(false);
  const stages = view.plan?.stages ?? [];
  const approved = view.gate === 'allowed';
  const [label, tone] = statusChip(proposal.status);
  const changes = proposal.changes ?? [];
  const problems = proposal.problems ?? [];
  const rerun = proposal.rerun ?? [];
  const waiting = isWaiting(proposal);
  const planChange = changesPlan(proposal);
  const stale = waiting ? staleLine(stages, proposal.stale) : '';

  const apply = () =>
    act(() => transport.call('coordinator_apply', { id: proposal.id, by: BY }), true);
  const dismiss = () => act(() => transport.call('coordinator_dismiss', { id: proposal.id }), true);
  const runAgain = () =>
    act(async () => {
      for (const stageId of rerun) {
        await transport.run('run_stage', { engine, stageId }, track);
        await context.refresh();
      }
    }, 'always');

  return (
    <div className={`proposal ${proposal.status}`} id={`proposal-${proposal.id}`}>
      <div className="proposal-head">
        <strong>{changes.length > 0 ? 'Proposed change' : 'Suggested next step'}</strong>
        <Chip tone={tone}>{label}</Chip>
      </div>
      {proposal.summary?.length > 0 ? (
        <ul className="proposal-summary">
          {proposal.summary.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      ) : null}
      {problems.length > 0 ? (
        <ul className="field-error">
          {problems.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      ) : null}
      {stale ? <p className="meta proposal-stale">{stale}</p> : null}
      {waiting && planChange && problems.length === 0 ? <p className="muted proposal-note">{applyNote(approved)}</p> : null}
      <div className="actions">
        {waiting && changes.length > 0 ? (
          <button
            type="button"
            className="primary"
            disabled={held || problems.length > 0}
            onClick={planChange ? () => setAsking(true) : apply}
          >
            {planChange ? 'Review the plan change' : 'Add the note'}
          </button>
        ) : null}
        {waiting ? (
          <button type="button" className="ghost" disabled={held} onClick={dismiss}>
            Not now
          </button>
        ) : null}
        {offersRerun(proposal, approved) ? (
          <button type="button" disabled={held} onClick={runAgain}>
            {rerunLabel(stages, rerun)}
          </button>
        ) : null}
      </div>
      {asking ? (
        <ApprovalDialog
          title="Apply this plan change?"
          what={
            approved
              ? 'Applying saves the new plan and approves it as you, so the steps below can run. Anything it leaves out of date is listed first.'
              : 'Applying saves the new steps. The plan is not approved yet, so nothing runs: you approve the whole new plan afterwards.'
          }
          payload={changeText(proposal)}
          approveLabel={approved ? 'Apply and approve' : 'Apply changes'}
          rejectLabel="Not yet"
          busy={held}
          onReject={() => setAsking(false)}
          onApprove={() => {
            setAsking(false);
            apply();
          }}
        />
      ) : null}
    </div>
  );
}

function Turn({ context, turn, held, act }) {
  if (turn.role === 'user') return <div className="bubble you">{turn.text}</div>;
  return (
    <div className="bubble answer">
      <MarkdownView text={String(turn.text ?? '')} />
      {turn.proposal ? <ProposalCard context={context} proposal={turn.proposal} held={held} act={act} /> : null}
      {turn.by ? <p className="who-line meta">{turn.by}</p> : null}
    </div>
  );
}

/** The message being typed to each project's coordinator, kept while the page lives. */
const drafts = new Map();

/**
 * The coordinator panel. It loads the conversation when it opens and again whenever `reload` changes,
 * and after every send, apply, set-aside and run-again. A message that was not answered is said here,
 * where it was asked, and stays in the box; the box keeps what was typed in it when the panel closes,
 * and gives it back when the panel opens again.
 */
export function CoordinatorPanel({ context, reload = 0, onClose }) {
  const { view, busy, transport, engine, track } = context;
  const project = view?.name ?? '';
  const [chat, setChat] = useState(null);
  const [message, setMessage] = useState(() => drafts.get(project) ?? '');
  useEffect(() => {
    if (message === '') drafts.delete(project);
    else drafts.set(project, message);
  }, [project, message]);
  const [role, setRole] = useState('');
  const [working, setWorking] = useState(false);
  const [sendError, setSendError] = useState(null);

  const load = useCallback(
    () =>
      transport.call('coordinator_chat', {}).then(
        (turns) => setChat(Array.isArray(turns) ? turns : []),
        () => setChat([]),
      ),
    [transport],
  );

  useEffect(() => {
    load();
  }, [load, reload]);

  const held = busy !== '' || working;
  // `reloadAfter`: true reloads the chat after a success, 'always' whatever the outcome.
  const act = async (work, reloadAfter) => {
    const ok = await guarded(context, setWorking, work);
    if (reloadAfter === 'always' || ok) await load();
  };
  const send = async () => {
    const text = message;
    let ok = false;
    setWorking(true);
    try {
      await guardedInSheet(context.guard, setSendError, async () => {
        await transport.run('coordinator_say', { engine, role, message: text }, track);
        ok = true;
      });
    } finally {
      setWorking(false);
    }
    if (!ok) return;
    setMessage((now) => (now === text ? '' : now));
    await load();
  };

  const team = view?.plan?.team ?? [];
  const menu = (
    <label className="field-inline">
      <span className="meta">Who answers</span>{' '}
      <select value={role} onChange={(e) => setRole(e.target.value)}>
        <option value="">Default (the first role)</option>
        {answererOptions(team, roleLabel, routeLabel).map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <section id="coordinator-panel" className="sheet coordinator" aria-label="Talk to the coordinator">
      <div className="sheet-head">
        <div>
          <h2>Talk to the coordinator</h2>
          <p className="muted">
            Ask for changes to the plan or give an instruction. It can add, remove, move, or rewrite steps, change who does
            what, and add notes to steps. It never edits a result: it adds a note and suggests running the step again.
            Nothing changes until you apply it.
          </p>
        </div>
        <button type="button" className="ghost" onClick={onClose}>
          Close
        </button>
      </div>
      {chat === null ? <Skeleton label="Loading the conversation" lines={2} /> : null}
      {chat?.length > 0 ? (
        <div className="thread" aria-live="polite">
          {chat.map((turn, i) => (
            <Turn key={`${i}-${turn.at}`} context={context} turn={turn} held={held} act={act} />
          ))}
        </div>
      ) : null}
      <ErrorLine text={sendError ? `${asSentence(sendError)} Your message is still in the box below.` : null} />
      <Composer
        label="Your message"
        value={message}
        onChange={setMessage}
        onSend={send}
        sendLabel="Send"
        placeholder="Use 14 January as the board date, then redo the document and the deck."
        blocked={held ? 'Wait for the current run to finish.' : ''}
        menu={menu}
      />
    </section>
  );
}
