// The readers of one outside document into the open project: a Notion page, a Google document, or a
// GitHub or Notion item. Each reads through the project context's guard.
import { useEffect, useState } from 'react';
import { Chip, ErrorLine } from './widgets.jsx';
import { errorText, formatNumber } from './wording.js';

function AddedLine({ answer, joiner, period }) {
  const notes = answer.notes ?? [];
  let text = `Added "${answer.title}" (${formatNumber(answer.chars)} characters).`;
  if (notes.length > 0) text += ` ${notes.join(joiner)}${period ? '.' : ''}`;
  return (
    <p role="status">
      <Chip tone="ok">Added</Chip> {text}
    </p>
  );
}

/** A reader's call through the guard: its answer, or its refusal shown below it (and there alone). */
function useGuardedRead(context) {
  const [done, setDone] = useState(null);
  const [error, setError] = useState(null);
  const read = (command, args, after = () => {}) =>
    context.guard(async () => {
      try {
        setDone(await context.transport.call(command, args));
        setError(null);
        after();
      } catch (e) {
        setDone(null);
        setError(errorText(e));
      }
    });
  return { done, error, setError, read };
}

/** A reader of one document by its link: the field, the button, the added line and the error line. */
function LinkReader({ context, label, placeholder, button, command, joiner, period, disabled = false, children }) {
  const [link, setLink] = useState('');
  const { done, error, read } = useGuardedRead(context);
  const busy = context.busy !== '';
  return (
    <div className="conn-box">
      <label>
        {label}
        <input value={link} spellCheck={false} placeholder={placeholder} onChange={(e) => setLink(e.target.value)} />
      </label>
      <div className="actions">
        <button
          type="button"
          disabled={busy || link.trim() === '' || disabled}
          onClick={() => read(command, { link: link.trim() }, () => setLink(''))}
        >
          {button}
        </button>
      </div>
      {done ? <AddedLine answer={done} joiner={joiner} period={period} /> : null}
      <ErrorLine text={error} />
      <p className="meta">{children}</p>
    </div>
  );
}

function NotionReader({ context }) {
  return (
    <LinkReader
      context={context}
      label="Notion page link"
      placeholder="https://www.notion.so/team/Claims-notes-0123456789abcdef0123456789abcdef"
      button="Add the page"
      command="read_notion_page"
      joiner=". "
      period
    >
      Needs a Notion integration token with only the Read content capability, kept in this computer's keyring and
      declared read-only, and the page shared with that integration. The app cannot add the token yet. Text only:
      pictures and databases are left out.
    </LinkReader>
  );
}

function GoogleReader({ context }) {
  const [status, setStatus] = useState(null);
  useEffect(() => {
    let live = true;
    context.transport.call('google_docs_status', {}).then(
      (s) => live && setStatus(s ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [context.transport]);
  const available = status?.available ?? true;
  const connected = status?.connected ?? false;
  if (!available) return <p className="muted">Google Docs is not available in this version yet.</p>;
  return (
    <LinkReader
      context={context}
      label="Google Doc link"
      placeholder="https://docs.google.com/document/d/1AbC/edit"
      button="Add the document"
      command="read_google_doc"
      joiner=" "
      period={false}
      disabled={!connected}
    >
      {connected
        ? 'Reads the document with your Google sign-in, view-only. Fernhive never edits it. Text and tables only: pictures are left out.'
        : 'Connect Google Docs in Settings first. You sign in to Google in your browser, and Fernhive can only view documents.'}
    </LinkReader>
  );
}

function ConnectorReader({ context }) {
  const [id, setId] = useState('github');
  const [path, setPath] = useState('/repos/owner/name/readme');
  const { done, error, setError, read } = useGuardedRead(context);
  const busy = context.busy !== '';
  return (
    <div>
      <p className="muted">
        Reads one page or file and keeps it as a file in this project. It is read-only: This read-only connection cannot
        change anything on GitHub or Notion. Paths look like /repos/owner/name/readme for GitHub.
      </p>
      <div className="grid-row conn">
        <label>
          Service
          <select value={id} onChange={(e) => setId(e.target.value)}>
            <option value="github">GitHub</option>
            <option value="notion">Notion</option>
          </select>
        </label>
        <label>
          Path
          <input value={path} spellCheck={false} onChange={(e) => setPath(e.target.value)} />
        </label>
      </div>
      <div className="actions">
        <button type="button" disabled={busy || !path.startsWith('/')} onClick={() => read('connector_read', { id, path })}>
          Read it and keep it as a file
        </button>
        <button
          type="button"
          className="ghost"
          onClick={() =>
            context.transport.call('unblock_connector', { id }).then(
              () => setError(null),
              () => {},
            )
          }
        >
          {`Unblock ${id === 'github' ? 'GitHub' : 'Notion'}`}
        </button>
      </div>
      {done ? (
        <p role="status">
          <Chip tone="ok">Saved</Chip> {`Kept as ${done.source}, ${done.chars} characters. It is in the file list now.`}
        </p>
      ) : null}
      <ErrorLine text={error} />
    </div>
  );
}

const READERS = [
  ['notion', ' A Notion page'],
  ['google', ' A Google Doc'],
  ['connector', ' A GitHub file, or Notion by its API path'],
];

/** Reads a Notion page, a Google document, or a GitHub or Notion item into the open project. */
export function ReaderPanel({ context }) {
  const [reader, setReader] = useState('notion');
  return (
    <div className="reader-panel">
      <div role="radiogroup" aria-label="What to read" className="role-pick">
        {READERS.map(([id, text]) => (
          <label key={id} className="check">
            <input type="radio" name="reader" checked={reader === id} onChange={() => setReader(id)} />
            {text}
          </label>
        ))}
      </div>
      {reader === 'notion' ? <NotionReader context={context} /> : null}
      {reader === 'google' ? <GoogleReader context={context} /> : null}
      {reader === 'connector' ? <ConnectorReader context={context} /> : null}
    </div>
  );
}
