// Reviews of a step's result: the review panel with its findings, which the person accepts, rejects
// with a reason or keeps in the decision inbox before the owner revises; the line naming the steps
// that check a step; and the code review board on which each code draft's exact diff is decided.
import { useEffect, useRef, useState } from 'react';
import { focusFell, focusFirstShown } from './focus.js';
import { checkersOf } from './plan-graph.js';
import { joinWithAnd, reviewCounts, reviseLabel } from './review-wording.js';
import { useProgramWork } from './program-work.js';
import { resultOf, sideOf } from './step-status.js';
import { Chip, Panel } from './widgets.jsx';
import { roleLabel } from './wording.js';

const BY = 'Local user';

function reviewerChip(role, state, findings) {
  const who = roleLabel(role);
  if (state === 'invalidated') return <Chip key={role} tone="warn">{`${who}: check is out of date`}</Chip>;
  if (findings.length === 0) return <Chip key={role} tone="ok">{`${who} found nothing to change`}</Chip>;
  return <Chip key={role} tone="warn">{`${who} raised points`}</Chip>;
}

function FindingsList({ context, artifact, record }) {
  const { busy, guard, transport, engine, track } = context;
  const [rejecting, setRejecting] = useState(null);
  const [rejectReason, setRejectReason] = useState('');
  const [escalating, setEscalating] = useState(null);
  const [escalateReason, setEscalateReason] = useState('');
  const findings = record.findings ?? [];
  const { outOfDate, accepted, undecided } = reviewCounts(record);
  const owner = roleLabel(record.owner);
  const idle = busy === '';
  const list = useRef(null);
  const revise = useRef(null);
  // The finding just decided: its buttons go once the decision shows, and the focus they held goes on
  // to the next open finding, else to an earlier one, else to revising, else to the decided finding.
  const [decided, setDecided] = useState(null);
  useEffect(() => {
    if (decided === null) return;
    const finding = findings.find((f) => f.id === decided);
    if (finding && finding.decision !== 'accept' && finding.decision !== 'reject') return;
    setDecided(null);
    if (!focusFell() || !list.current) return;
    const items = [...list.current.children];
    const at = items.findIndex((li) => li.dataset.finding === String(decided));
    const open = (li) => li.querySelector('.finding-actions button:not(:disabled)');
    focusFirstShown([...items.slice(at + 1).map(open), ...items.slice(0, Math.max(at, 0)).reverse().map(open), revise.current, items[at]]);
  }, [decided, findings]);

  const decide = async (finding, decision, reason) => {
    let done = false;
    await guard(async () => {
      await transport.call('decide', { artifact, finding, decision, reason });
      done = true;
    });
    if (done) setDecided(finding);
    if (done && decision === 'reject') {
      setRejecting(null);
      setRejectReason('');
    }
  };
  const escalate = async (finding) => {
    let done = false;
    await guard(async () => {
      await transport.call('escalate_finding', { artifact, finding, base: record.head, reason: escalateReason, by: BY });
      done = true;
    });
    if (done) {
      setEscalating(null);
      setEscalateReason('');
    }
  };

  return (
    <>
      {findings.length > 0 ? (
        <ul className="findings" aria-label="Findings" ref={list}>
          {findings.map((f) => {
            const open = f.decision !== 'accept' && f.decision !== 'reject';
            const live = !outOfDate && open;
            return (
              <li
                key={f.id}
                id={`finding-${artifact}-${f.id}`}
                data-finding={f.id}
                tabIndex={-1}
                className={outOfDate ? 'finding old' : 'finding'}
              >
                <p className="finding-claim">{f.claim}</p>
                {f.evidence ? <p className="muted">{f.evidence}</p> : null}
                {f.escalated && open ? <Chip tone="warn">Escalated for your judgment</Chip> : null}
                {f.decision === 'accept' ? <Chip tone="ok">Accepted</Chip> : null}
                {f.decision === 'reject' ? (
                  <>
                    <Chip tone="quiet">Rejected</Chip>
                    <p className="muted">{`Reason: ${f.reason ?? ''}`}</p>
                  </>
                ) : null}
                {live && escalating === f.id ? (
                  <div className="reject">
                    <label>
                      What needs your judgment?
                      <textarea
                        rows={2}
                        autoFocus
                        maxLength={2000}
                        value={escalateReason}
                        onChange={(e) => setEscalateReason(e.target.value)}
                      />
                    </label>
                    <div className="actions">
                      <button
                        type="button"
                        disabled={!idle || escalateReason.trim() === ''}
                        onClick={() => escalate(f.id)}
                      >
                        Keep in decision inbox
                      </button>
                      <button type="button" className="ghost" onClick={() => setEscalating(null)}>
                        Cancel escalation
                      </button>
                    </div>
                  </div>
                ) : null}
                {live && rejecting === f.id ? (
                  <div className="reject">
                    <label>
                      Why are you rejecting it?
                      <textarea
                        rows={2}
                        autoFocus
                        placeholder="A reason is kept with the decision"
                        value={rejectReason}
                        onChange={(e) => setRejectReason(e.target.value)}
                      />
                    </label>
                    <div className="actions">
                      <button
                        type="button"
                        disabled={rejectReason.trim() === ''}
                        onClick={() => decide(f.id, 'reject', rejectReason)}
                      >
                        Reject this point
                      </button>
                      <button type="button" className="ghost" onClick={() => setRejecting(null)}>
                        Cancel
                      </button>
                    </div>
                  </div>
                ) : null}
                {live ? (
                  <div className="actions finding-actions">
                    {rejecting !== f.id ? (
                      <>
                        <button type="button" disabled={!idle} onClick={() => decide(f.id, 'accept', '')}>
                          Accept
                        </button>
                        <button type="button" className="ghost" onClick={() => setRejecting(f.id)}>
                          Reject
                        </button>
                      </>
                    ) : null}
                    {!f.escalated && escalating !== f.id ? (
                      <button
                        type="button"
                        className="ghost"
                        disabled={!idle}
                        onClick={() => {
                          setEscalating(f.id);
                          setEscalateReason('');
                        }}
                      >
                        Escalate this finding
                      </button>
                    ) : null}
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
      ) : null}
      {outOfDate && findings.length > 0 ? (
        <p className="muted">
          {`These points are about an earlier version. Version ${record.version} has been revised, so ask for another check.`}
        </p>
      ) : null}
      {!outOfDate && findings.length > 0 && undecided === 0 && accepted > 0 ? (
        <button
          type="button"
          className="primary"
          ref={revise}
          disabled={!idle}
          onClick={() =>
            guard(() =>
              transport.run('revise', { engine, artifact, by: record.owner, base: record.head }, track),
            )
          }
        >
          {reviseLabel(record.owner, accepted)}
        </button>
      ) : null}
      {!outOfDate && undecided > 0 ? (
        <p className="meta">
          {`${undecided} to decide. Accepted points go back to ${owner}. A rejected one keeps its reason.`}
        </p>
      ) : null}
    </>
  );
}

/** The review of the result named `artifact`: who wrote it, who checked it, a new check and the findings. */
export function ReviewPanel({ context, artifact, record }) {
  const { view, busy, guard, transport, engine, track } = context;
  const candidates = [...new Set((view.plan?.team ?? []).map((t) => t.role))].filter((r) => r !== record.owner);
  const [picked, setPicked] = useState('');
  const reviewer = candidates.includes(picked) ? picked : (candidates[0] ?? '');
  const reviewers = Object.entries(record.reviewers ?? {});
  const findings = record.findings ?? [];
  return (
    <section className="review" aria-label="Review">
      <div className="review-head">
        <span className="meta">{`Written by ${roleLabel(record.owner)}, version ${record.version}`}</span>
        {reviewers.map(([role, state]) => reviewerChip(role, state, findings))}
      </div>
      {candidates.length > 0 ? (
        <div className="actions review-ask">
          <label>
            Reviewer{' '}
            <select value={reviewer} onChange={(e) => setPicked(e.target.value)}>
              {candidates.map((r) => (
                <option key={r} value={r}>
                  {roleLabel(r)}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            disabled={busy !== '' || reviewer === ''}
            onClick={() => guard(() => transport.run('review', { engine, artifact, reviewer }, track))}
          >
            {reviewers.length > 0 ? 'Check again' : 'Ask for a second opinion'}
          </button>
        </div>
      ) : (
        <p className="meta">Add a second role to the team to get a second opinion.</p>
      )}
      <FindingsList context={context} artifact={artifact} record={record} />
    </section>
  );
}

/** "Checked by" and the steps that check step `stage`, each a link that focuses it; nothing when none. */
export function CheckersLine({ view, stage, onPick }) {
  const stages = view.plan?.stages ?? [];
  const checkers = checkersOf(stages, stage.id, (role) => sideOf(view.role_info, role) === 'checking');
  if (checkers.length === 0) return null;
  const links = checkers.map((s) => (
    <span key={s.id}>
      <button type="button" className="link" onClick={() => onPick(s.id)}>
        {s.title}
      </button>
      {resultOf(view.artifacts, s.id) ? ' (done)' : ''}
    </span>
  ));
  return (
    <div className="step-checks">
      <p className="meta">
        Checked by {joinWithAnd(links)}.
      </p>
    </div>
  );
}

const APPLYING_NOTICE =
  'This apply was interrupted. Inspect the local code and journal before continuing; no automatic retry is allowed.';

function CodeDraft({ context, item, head, reconciling, setReconciling, bundle, setBundle }) {
  const { view, busy, guard, transport, name } = context;
  const idle = busy === '';
  const { task, status } = item;
  // Approving applies the draft as the program's work: while it runs the draft says so (it is not an
  // interrupted apply), and every button waits.
  const applying = useProgramWork(transport, name, 'apply_code');
  // This draft's apply (the work's key is its task); another draft's holds this one's buttons too,
  // through the project's busy line.
  const atWork = applying.working && applying.key === task;
  const decideCode = (approve) =>
    guard(() => transport.call('decide_code', { task, patchHash: item.patch_hash, approve, by: BY }));
  const openBundle = () =>
    guard(async () => {
      const answer = await transport.call('code_bundle', { task });
      setBundle(JSON.stringify(answer, null, 2));
      setReconciling(task);
    });
  const reconcile = () =>
    guard(async () => {
      const parsed = JSON.parse(bundle);
      await transport.call('reconcile_code', { task, base: head, bundle: parsed });
      setReconciling(null);
    });
  return (
    <article className="sheet code-draft" id={`code-${task}`}>
      <h3>{`${item.stage} · ${status}`}</h3>
      {item.summary ? <p>{item.summary}</p> : null}
      <p className="mono code-refs">
        {`Base: ${item.base ?? ''}`}
        <br />
        {`Patch: ${item.patch_hash ? item.patch_hash : 'not staged'}`}
      </p>
      {item.patch ? (
        <details open={status === 'pending' || status === 'stale'}>
          <summary>Read the exact diff</summary>
          <pre className="log-text" tabIndex={0}>
            {item.patch}
          </pre>
        </details>
      ) : null}
      {atWork && (status === 'pending' || status === 'applying') ? (
        <p className="notice" role="status" aria-busy="true">
          <span>Applying this exact diff to the project&apos;s code…</span>
        </p>
      ) : status === 'applying' ? (
        <p className="notice error" role="alert">
          <span>{APPLYING_NOTICE}</span>
        </p>
      ) : null}
      <div className="actions">
        {['stale', 'needs_permission', 'drafting'].includes(status) ? (
          <button type="button" className="ghost" disabled={!idle} onClick={() => decideCode(false)}>
            Reject code draft and keep current code
          </button>
        ) : null}
        {status === 'needs_permission' ? (
          <button type="button" disabled={!idle} onClick={() => guard(() => transport.call('stage_code_draft', { task }))}>
            Prepare diff after file permission
          </button>
        ) : null}
        {status === 'pending' ? (
          <>
            <button
              type="button"
              className="primary"
              disabled={!idle || atWork || view.gate !== 'allowed'}
              onClick={() => decideCode(true)}
            >
              {atWork ? 'Applying…' : 'Approve this exact diff'}
            </button>
            <button type="button" className="ghost" disabled={!idle} onClick={() => decideCode(false)}>
              Reject code draft
            </button>
          </>
        ) : null}
      </div>
      {status === 'stale' ? (
        <>
          <p className="notice warn">
            <span>
              The code changed after this draft began. Reconcile against the current base; the old draft cannot overwrite
              it.
            </span>
          </p>
          <p className="mono">{`Current base: ${head ?? ''}`}</p>
          <div className="actions">
            <button type="button" disabled={!idle} onClick={openBundle}>
              Open explicit reconciliation
            </button>
          </div>
        </>
      ) : null}
      {reconciling === task ? (
        <div className="reconcile">
          <label>
            Resolved file bundle against the current base
            <textarea
              rows={12}
              spellCheck={false}
              className="mono"
              value={bundle}
              onChange={(e) => setBundle(e.target.value)}
            />
          </label>
          <p className="meta">The replacement is a new draft and needs its own diff approval.</p>
          <div className="actions">
            <button type="button" className="primary" disabled={!idle || !head} onClick={reconcile}>
              Create reconciled draft
            </button>
            <button type="button" className="ghost" onClick={() => setReconciling(null)}>
              Cancel reconciliation
            </button>
          </div>
        </div>
      ) : null}
    </article>
  );
}

/** The code drafts waiting on the person, shown while the state view's code review has any. */
export function CodeReviewBoard({ context }) {
  const board = context.view.code_review;
  const [reconciling, setReconciling] = useState(null);
  const [bundle, setBundle] = useState('');
  const items = Array.isArray(board?.items) ? board.items : [];
  if (items.length === 0) return null;
  return (
    <Panel
      title="Code review board"
      help="Writers draft in separate git worktrees. Code stays in review until you approve the exact diff. Generated commands, dependency installs and tests never execute here."
    >
      <div className="code-board">
        {items.map((item) => (
          <CodeDraft
            key={item.task}
            context={context}
            item={item}
            head={board.head}
            reconciling={reconciling}
            setReconciling={setReconciling}
            bundle={bundle}
            setBundle={setBundle}
          />
        ))}
      </div>
    </Panel>
  );
}
