// The add-source picker: files and folders, web addresses, another project's results, or a service
// panel. It calls its commands through the transport.
import { useEffect, useRef, useState } from 'react';
import { READABLE_EXTENSIONS } from './picker-wording.js';
import { ErrorLine, TabStrip, onEnter } from './widgets.jsx';
import { errorText, formatNumber } from './wording.js';

function FilesMode({ transport, disabled, onPaths, onFiles }) {
  const [over, setOver] = useState(false);
  const [path, setPath] = useState('');
  const chooser = useRef(null);
  const handlers = useRef({ onPaths });
  handlers.current = { onPaths };

  // The window's drag-and-drop, while this mode is shown; drops count even while disabled.
  useEffect(
    () =>
      transport.onDrop((paths, hovering) => {
        setOver(hovering);
        if (paths.length > 0) handlers.current.onPaths(paths);
      }),
    [transport],
  );

  const addPath = () => {
    const trimmed = path.trim();
    if (trimmed === '') return;
    onPaths([trimmed]);
    setPath('');
  };
  return (
    <>
      <div
        className={over ? 'drop over' : 'drop'}
        onDragOver={(e) => {
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setOver(false);
          const files = [...(e.dataTransfer?.files ?? [])];
          if (files.length > 0) onFiles(files);
        }}
      >
        <strong>Drop files or a folder here</strong>
        <p className="muted drop-note">
          PDF, Word, Excel, PowerPoint (old and new), pictures, text, csv, json, and html, up to 25 MB each. Pictures and
          scanned pages are read by character recognition, which can take a minute. A folder brings its subfolders too,
          such as an Obsidian vault, up to 200 files; hidden folders are skipped.
        </p>
        <button type="button" disabled={disabled} onClick={() => chooser.current?.click()}>
          Choose files
        </button>
        <input
          ref={chooser}
          type="file"
          multiple
          hidden
          accept={READABLE_EXTENSIONS.join(',')}
          onChange={(e) => {
            const files = [...(e.target.files ?? [])];
            e.target.value = '';
            if (files.length > 0) onFiles(files);
          }}
        />
      </div>
      <details className="file-path-details">
        <summary>Add a file or folder by its location</summary>
        <label>
          Or paste a path to a file or a folder
          <input
            value={path}
            placeholder="~/Documents/claims.pdf"
            spellCheck={false}
            disabled={disabled}
            onChange={(e) => setPath(e.target.value)}
            onKeyDown={onEnter(addPath)}
          />
        </label>
        <div className="actions">
          <button type="button" disabled={disabled} onClick={addPath}>
            Add path
          </button>
        </div>
      </details>
    </>
  );
}

function WebMode({ disabled, onUrls }) {
  const [url, setUrl] = useState('');
  const field = useRef(null);
  useEffect(() => field.current?.focus(), []);
  const add = () => {
    const trimmed = url.trim();
    if (trimmed === '') return;
    onUrls([trimmed]);
    setUrl('');
  };
  return (
    <>
      <label>
        Web address
        <input
          ref={field}
          value={url}
          placeholder="https://docs.google.com/document/d/1AbC/edit"
          spellCheck={false}
          disabled={disabled}
          onChange={(e) => setUrl(e.target.value)}
          onKeyDown={onEnter(add)}
        />
      </label>
      <div className="actions">
        <button type="button" disabled={disabled} onClick={add}>
          Add address
        </button>
      </div>
      <p className="muted">
        A web page, or a Google Doc, Sheet, or Slides shared with anyone who has the link. Hidden text on a page is left
        out.
      </p>
    </>
  );
}

function ProjectMode({ transport, currentName, disabled, onResults }) {
  const [names, setNames] = useState(null);
  const [from, setFrom] = useState('');
  const [results, setResults] = useState([]);
  const [ticked, setTicked] = useState(new Set());
  const [error, setError] = useState(null);
  const asked = useRef(0);

  useEffect(() => {
    let live = true;
    transport.call('list_projects', {}).then(
      (list) => live && setNames((Array.isArray(list) ? list : []).filter((n) => n !== currentName)),
      () => live && setNames([]),
    );
    return () => {
      live = false;
    };
  }, [transport, currentName]);

  const choose = (name) => {
    setFrom(name);
    setResults([]);
    setTicked(new Set());
    setError(null);
    if (name === '') return;
    const ask = ++asked.current;
    transport.call('project_results', { name }).then(
      (list) => {
        if (ask !== asked.current) return;
        const found = Array.isArray(list) ? list : [];
        setResults(found);
        setTicked(new Set(found.map((r) => r.stage)));
        if (found.length === 0) setError('That project has no finished steps yet.');
      },
      (e) => ask === asked.current && setError(errorText(e)),
    );
  };

  if (names === null) return null;
  if (names.length === 0) {
    return <p className="empty-note">There are no other projects yet. Finish one, and its results can feed the next.</p>;
  }
  return (
    <div className="from-project">
      <p className="muted">
        Chain the work: a research brief into a case study, or a case study into an app. The results are added like files,
        marked as written by AI models, and checked the same way.
      </p>
      <label>
        Project
        <select value={from} onChange={(e) => choose(e.target.value)}>
          <option value="">Choose a project</option>
          {names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      </label>
      {results.length > 0 ? (
        <ul className="plain checks">
          {results.map((r) => (
            <li key={r.stage}>
              <label className="check">
                <input
                  type="checkbox"
                  checked={ticked.has(r.stage)}
                  onChange={(e) => {
                    const next = new Set(ticked);
                    if (e.target.checked) next.add(r.stage);
                    else next.delete(r.stage);
                    setTicked(next);
                  }}
                />
                <span>
                  {r.title} <span className="muted">{`${formatNumber(r.chars)} characters`}</span>
                </span>
              </label>
            </li>
          ))}
        </ul>
      ) : null}
      <ErrorLine text={error} />
      {from !== '' && results.length > 0 ? (
        <div className="actions">
          <button
            type="button"
            disabled={disabled || ticked.size === 0}
            onClick={() => {
              onResults(
                from,
                results.map((r) => r.stage).filter((id) => ticked.has(id)),
              );
              setFrom('');
              setResults([]);
              setTicked(new Set());
            }}
          >
            Add these results
          </button>
        </div>
      ) : null}
    </div>
  );
}

const PICKER_MODES = [
  { id: 'files', label: 'Files' },
  { id: 'web', label: 'Web address' },
  { id: 'project', label: 'Another project' },
];

/** Chooses sources by file, folder, path, web address, another project's results or a service panel. */
export function AddSourcePicker({
  transport,
  onPaths,
  onFiles,
  onUrls,
  onResults,
  currentName = '',
  disabled = false,
  servicePanel = null,
  mode: givenMode,
  onMode,
}) {
  const [ownMode, setOwnMode] = useState('files');
  const mode = givenMode ?? ownMode;
  const setMode = onMode ?? setOwnMode;
  const modes = servicePanel ? [...PICKER_MODES, { id: 'service', label: 'GitHub or Notion' }] : PICKER_MODES;
  return (
    <div className="add-material">
      <TabStrip items={modes} selected={mode} onChange={setMode} label="Where the sources come from" panelId="source-mode" />
      <div className="mode-body" role="tabpanel" id="source-mode" aria-labelledby={`source-mode-${mode}`}>
        {mode === 'files' ? <FilesMode transport={transport} disabled={disabled} onPaths={onPaths} onFiles={onFiles} /> : null}
        {mode === 'web' ? <WebMode disabled={disabled} onUrls={onUrls} /> : null}
        {mode === 'project' ? (
          <ProjectMode transport={transport} currentName={currentName} disabled={disabled} onResults={onResults} />
        ) : null}
        {mode === 'service' ? servicePanel : null}
      </div>
    </div>
  );
}
