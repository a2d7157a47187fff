// The post drafts panel of the Results & sharing tab: drafts made from a step's posts or written by
// hand, each approved in the approval dialog before the outbox may send it.
import { useState } from 'react';
import { ApprovalDialog } from './approval-dialog.jsx';
import { POST_STATUS, draftsMadeLine, finishedSteps, localSeconds, shownTime, spacingSeconds } from './results-rules.js';
import { usePanelRun, withErrorLine } from './panel-run.js';
import { StepChoice } from './step-choice.jsx';
import { EmptyNote, ErrorLine, StatusPill } from './widgets.jsx';

const POST_MAX = 280;
const BY = 'Local user';

function MakeDrafts({ context, finished, setError }) {
  const { busy, transport } = context;
  const [running, run] = usePanelRun(context);
  const [stage, setStage] = useState(() => (finished.some((s) => s.id === 'queue') ? 'queue' : ''));
  const [when, setWhen] = useState('');
  const [days, setDays] = useState('1');
  const [status, setStatus] = useState('');
  const start = localSeconds(when);
  const make = () =>
    withErrorLine(
      run,
      setError,
      async () => {
        const answer = await transport.call('queue_to_drafts', { stage, start, spacing: spacingSeconds(days) });
        setStatus(draftsMadeLine(answer));
      },
      () => setStatus(''),
    );
  return (
    <div className="drawer make-drafts">
      <p>
        Turn the posts a step wrote into drafts, one for each post, a day apart or as you choose. A draft is only a draft:
        you approve each one below before anything is sent.
      </p>
      <div className="actions">
        <StepChoice label="The step that has the posts" value={stage} onChange={setStage} steps={finished} none="Choose the step" />
        <label>
          When the first post goes
          <input type="datetime-local" value={when} onChange={(e) => setWhen(e.target.value)} />
        </label>
        <label className="every">
          <span>
            every{' '}
            <input
              type="number"
              min={0}
              max={365}
              step="any"
              aria-label="Days between posts"
              value={days}
              onChange={(e) => setDays(e.target.value)}
            />{' '}
            days
          </span>
        </label>
        <button type="button" className="primary" disabled={busy !== '' || running || stage === '' || start === null} onClick={make}>
          {running ? 'Making drafts…' : 'Make drafts'}
        </button>
      </div>
      {status ? (
        <p className="ok-line" role="status">
          {status}
        </p>
      ) : null}
    </div>
  );
}

function PostRow({ post, held, onReview, onCancel }) {
  const [state, title] = POST_STATUS[post.status] ?? ['approval', String(post.status ?? '')];
  const receipt = post.receipt?.remote_id ? `, receipt ${post.receipt.remote_id}` : '';
  return (
    <li className="post-row">
      <div className="post-body">
        <p className="post-text">{post.text}</p>
        <p className="muted">
          {shownTime(post.scheduled_at)}
          {receipt}
        </p>
      </div>
      <StatusPill state={state} title={title} />
      <div className="row-actions">
        {post.status === 'draft' ? (
          <button type="button" className="primary" disabled={held} onClick={onReview}>
            Review and approve
          </button>
        ) : null}
        {post.status === 'draft' || post.status === 'approved' ? (
          <button type="button" className="quiet" disabled={held} onClick={onCancel}>
            Cancel post
          </button>
        ) : null}
      </div>
    </li>
  );
}

/** The post drafts panel. */
export function PostsPanel({ context }) {
  const { view, busy, transport } = context;
  const finished = finishedSteps(view);
  const posts = view?.outbox ?? [];
  const [running, run] = usePanelRun(context);
  const [text, setText] = useState('');
  const [when, setWhen] = useState('');
  const [error, setError] = useState(null);
  const [reviewing, setReviewing] = useState(null);
  const held = busy !== '' || running;
  const at = localSeconds(when);
  const act = (work) => withErrorLine(run, setError, work);
  const saveDraft = () =>
    act(async () => {
      await transport.call('outbox_draft', { text, at });
      setText('');
    });
  return (
    <div className="posts-panel">
      {finished.length > 0 ? <MakeDrafts context={context} finished={finished} setError={setError} /> : null}
      <p>
        Posts go to a stand-in destination that writes to a file in this project; no social network receives them. Each
        post needs your approval of its exact text and time.
      </p>
      <label>
        Text
        <textarea
          rows={2}
          maxLength={POST_MAX}
          placeholder="Up to 280 characters"
          value={text}
          onChange={(e) => setText(e.target.value.slice(0, POST_MAX))}
        />
      </label>
      <div className="actions">
        <label>
          Send on
          <input type="datetime-local" value={when} onChange={(e) => setWhen(e.target.value)} />
        </label>
        <button type="button" className="primary" disabled={held || text.trim() === '' || at === null} onClick={saveDraft}>
          Save as a draft
        </button>
        <button type="button" className="quiet" disabled={held} onClick={() => act(() => transport.call('outbox_send_due', {}))}>
          Send what is approved and due
        </button>
      </div>
      <ErrorLine text={error} />
      {posts.length === 0 ? (
        <EmptyNote>No posts yet.</EmptyNote>
      ) : (
        <ul className="post-list" aria-label="Posts">
          {posts.map((post) => (
            <PostRow
              key={post.id}
              post={post}
              held={held}
              onReview={() => setReviewing(post)}
              onCancel={() => act(() => transport.call('outbox_cancel', { id: post.id }))}
            />
          ))}
        </ul>
      )}
      {reviewing ? (
        <ApprovalDialog
          title="Approve this post?"
          approveLabel="Approve post"
          rejectLabel="Not yet"
          busy={held}
          what={
            <p>
              This post will be written to the stand-in file in this project on {shownTime(reviewing.scheduled_at)}; no
              social network receives it. Approve the exact text below.
            </p>
          }
          payload={reviewing.text}
          onReject={() => setReviewing(null)}
          onApprove={() => {
            const { id } = reviewing;
            setReviewing(null);
            act(() => transport.call('outbox_approve', { id, by: BY }));
          }}
        />
      ) : null}
    </div>
  );
}
