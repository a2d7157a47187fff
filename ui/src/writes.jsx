// Writes to Notion and GitHub from the Results & sharing tab: the two panels that propose a write, and
// the list "Waiting and sent" where each write is read in full, approved, sent and followed up.
import { useState } from 'react';
import { ApprovalDialog } from './approval-dialog.jsx';
import { usePanelRun, withErrorLine } from './panel-run.js';
import { WRITE_STATUS, resultChoices, writeGateText, writePayload, writeTitle } from './results-rules.js';
import { ErrorLine, StatusPill } from './widgets.jsx';
import { errorText } from './wording.js';

const BY = 'Local user';
const CONNECT =
  ' In Notion, open the page’s menu, choose Connections, and add your integration. The key is the keyring item notion-write.';

/** The Notion panel: a new page under a chosen page, or a heading and text added to the end of one. */
export function NotionPanel({ context }) {
  const { view, busy, transport } = context;
  const choices = resultChoices(view);
  const [running, run] = usePanelRun(context);
  const [append, setAppend] = useState(false);
  const [parent, setParent] = useState('');
  const [title, setTitle] = useState(`${view?.name ?? ''}: drafts`);
  const [file, setFile] = useState(choices.at(-1)?.value ?? '');
  const [error, setError] = useState(null);
  const review = () =>
    withErrorLine(run, setError, async () => {
      const body = await transport.call('read_artifact', { file });
      await transport.call('propose_notion', { parent, title, body, append });
    });
  return (
    <div className="notion-panel">
      <fieldset className="where" role="radiogroup" aria-label="Where in Notion">
        <legend>Where in Notion</legend>
        <label className="check">
          <input type="radio" name="notion-where" checked={!append} onChange={() => setAppend(false)} /> A new page under a
          page I choose
        </label>
        <label className="check">
          <input type="radio" name="notion-where" checked={append} onChange={() => setAppend(true)} /> Add to the end of a
          page I already have
        </label>
      </fieldset>
      <p className="muted">
        {append
          ? 'The result is added at the bottom of the page you choose, under a heading. Nothing already on the page is changed or removed.'
          : 'Adds one new page under a Notion page you choose. Make a page for it first, such as Fernhive drafts.'}
        {CONNECT}
      </p>
      <label>
        {append ? 'Page to add to' : 'Page to put it under'}
        <input value={parent} placeholder="Paste the address of the Notion page" onChange={(e) => setParent(e.target.value)} />
      </label>
      <label>
        {append ? 'Heading above the added text' : 'New page title'}
        <input value={title} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <label>
        Which result to send
        <select value={file} disabled={choices.length === 0} onChange={(e) => setFile(e.target.value)}>
          {choices.length === 0 ? <option value="">No results yet</option> : null}
          {choices.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <div className="actions">
        <button
          type="button"
          className="primary"
          disabled={busy !== '' || running || parent.trim() === '' || file === ''}
          onClick={review}
        >
          {append ? 'Review what will be added' : 'Review the page'}
        </button>
      </div>
      <p className="muted">You see the exact text before anything is written.</p>
      <ErrorLine text={error} />
    </div>
  );
}

/** The GitHub panel: the project's code as new files on a new branch. */
export function GithubPanel({ context }) {
  const { view, busy, transport } = context;
  const [running, run] = usePanelRun(context);
  const [repo, setRepo] = useState('');
  const [folder, setFolder] = useState('');
  const [branch, setBranch] = useState('');
  const [error, setError] = useState(null);
  const review = () =>
    withErrorLine(run, setError, () => transport.call('propose_github', { repo, branch, folder }));
  return (
    <div className="github-panel">
      <p>
        Adds the project&apos;s code to a repository as new files on a new branch. The main branch is never touched and no
        pull request is opened. The repository needs a first commit. The key is the keyring item github-write, limited to
        that repository.
      </p>
      <label>
        Repository
        <input value={repo} placeholder="owner/name" onChange={(e) => setRepo(e.target.value)} />
      </label>
      <label>
        Folder for this app
        <input value={folder} placeholder={view?.name ?? ''} onChange={(e) => setFolder(e.target.value)} />
      </label>
      <details>
        <summary>Branch name</summary>
        <label>
          Branch
          <input value={branch} placeholder="noxel/project-name-time" onChange={(e) => setBranch(e.target.value)} />
        </label>
      </details>
      <div className="actions">
        <button type="button" className="primary" disabled={busy !== '' || running || repo.trim() === ''} onClick={review}>
          Review the files
        </button>
      </div>
      <p className="muted">You see every file before anything is written.</p>
      <ErrorLine text={error} />
    </div>
  );
}

/**
 * One file of a GitHub write, loaded the first time it is opened. `loaded` keeps what the row has
 * loaded by path, so the file is not asked for again while the row is shown.
 */
function FileViewer({ file, loaded, load }) {
  const entry = loaded[file.path];
  return (
    <details
      className="file-viewer"
      onToggle={(e) => {
        if (e.currentTarget.open && entry === undefined) load(file.path);
      }}
    >
      <summary>
        {file.path} <span className="muted">{file.bytes} bytes</span>
      </summary>
      {entry === undefined || entry.loading ? (
        <p className="muted">Loading</p>
      ) : entry.error !== undefined ? (
        <p className="field-error" role="alert">
          {entry.error}
        </p>
      ) : (
        <pre className="payload">{entry.text}</pre>
      )}
    </details>
  );
}

function ArrivalForm({ held, onResolve }) {
  const [address, setAddress] = useState('');
  return (
    <div className="actions arrival">
      <label>
        Address of what was written
        <input value={address} placeholder="Address of what arrived" onChange={(e) => setAddress(e.target.value)} />
      </label>
      <button type="button" className="primary" disabled={held || address.trim() === ''} onClick={() => onResolve(address)}>
        It arrived
      </button>
      <button type="button" className="quiet" disabled={held} onClick={() => onResolve(null)}>
        It did not arrive
      </button>
    </div>
  );
}

function WriteRow({ write, context }) {
  const { busy, transport, guard } = context;
  const [loaded, setLoaded] = useState({});
  const [reviewing, setReviewing] = useState(false);
  const held = busy !== '';
  const act = (command, args = {}) => guard(() => transport.call(command, { id: write.id, ...args }));
  const load = (path) => {
    setLoaded((all) => ({ ...all, [path]: { loading: true } }));
    transport.call('write_file', { id: write.id, path }).then(
      (text) => setLoaded((all) => ({ ...all, [path]: { text: String(text ?? '') } })),
      (refusal) => setLoaded((all) => ({ ...all, [path]: { error: errorText(refusal) } })),
    );
  };
  const files = write.files ?? [];
  const viewers = files.map((f) => <FileViewer key={f.path} file={f} loaded={loaded} load={load} />);
  const [state, title] = WRITE_STATUS[write.status] ?? ['approval', String(write.status ?? '')];
  const status = write.status;
  return (
    <li className="write-row" id={`write-${write.id}`}>
      <div className="write-body">
        <p>
          <strong>{writeTitle(write)}</strong>
        </p>
        {write.kind === 'github' ? (
          <p className="muted">
            Folder {write.folder} on branch {write.branch}. The main branch is not touched.
          </p>
        ) : null}
        {write.kind === 'github' ? (
          <details>
            <summary>{files.length} files</summary>
            {viewers}
          </details>
        ) : (
          <details>
            <summary>Exact text</summary>
            <pre className="payload">{write.body}</pre>
          </details>
        )}
        {write.note ? (
          <p className="field-error" role="alert">
            {write.note}
          </p>
        ) : null}
        {write.url ? <p className="muted mono">{write.url}</p> : null}
      </div>
      <StatusPill state={state} title={title} />
      <div className="row-actions">
        {status === 'proposed' ? (
          <button type="button" className="primary" disabled={held} onClick={() => setReviewing(true)}>
            Review and approve
          </button>
        ) : null}
        {status === 'approved' ? (
          <button type="button" className="primary" disabled={held} onClick={() => act('send_write')}>
            Send now
          </button>
        ) : null}
        {status === 'failed' ? (
          <button type="button" className="ghost" disabled={held} onClick={() => act('retry_write')}>
            Retry write
          </button>
        ) : null}
        {status === 'proposed' || status === 'approved' || status === 'failed' ? (
          <button type="button" className="quiet" disabled={held} onClick={() => act('cancel_write')}>
            Cancel write
          </button>
        ) : null}
      </div>
      {status === 'sending' ? <ArrivalForm held={held} onResolve={(arrived) => act('resolve_write', { arrived })} /> : null}
      {reviewing ? (
        <ApprovalDialog
          title="Approve this write?"
          approveLabel="Approve write"
          rejectLabel="Not yet"
          busy={held}
          what={<p>{writeGateText(write)}</p>}
          payload={writePayload(write)}
          onReject={() => setReviewing(false)}
          onApprove={() => {
            setReviewing(false);
            act('approve_write', { by: BY });
          }}
        >
          {write.kind === 'github' ? <div className="gate-files">{viewers}</div> : null}
        </ApprovalDialog>
      ) : null}
    </li>
  );
}

/** The list "Waiting and sent" of a project's writes. */
export function WritesList({ context }) {
  const writes = context.view?.writes ?? [];
  return (
    <section className="sheet writes" aria-label="Waiting and sent">
      <div className="sheet-head">
        <div>
          <h2>Waiting and sent</h2>
          <p className="muted">Each one is shown in full. Approve it, then send it.</p>
        </div>
      </div>
      <ul className="write-list">
        {writes.map((w) => (
          <WriteRow key={w.id} write={w} context={context} />
        ))}
      </ul>
    </section>
  );
}
