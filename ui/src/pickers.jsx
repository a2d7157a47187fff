// The pieces that choose what a crew reads and which model works: the add-source picker, the source
// list, the add result and injection warning, the GitHub or Notion reader panel, the ready-route
// list, the route and model picker, the model picker dialog, and the skills and tools panel. Each
// calls its commands through the transport; the pieces that act on the open project run their work
// through the project context's guard.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { loadModelCatalog, onModelCatalog } from './model-catalog.js';
import {
  READABLE_EXTENSIONS,
  catalogMakers,
  injectionHead,
  modelFacts,
  modelGroups,
  modelName,
  modelPriceText,
  readyRoutePairs,
  sourceFacts,
  sourceTitle,
  typeTile,
} from './picker-wording.js';
import { Chip, TabStrip } from './widgets.jsx';
import { EFFORTS, errorText, formatNumber, roleLabel } from './wording.js';

export const KEYS_CHANGED = 'fernhive-keys-changed';

/** A key handler that runs `action` on Enter (and keeps the key from doing anything else). */
export const onEnter = (action) => (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    action();
  }
};

/** An error sentence under a field or panel; nothing when there is none. */
export function ErrorLine({ text }) {
  return text ? (
    <p className="field-error" role="alert">
      {text}
    </p>
  ) : null;
}

const WEB_RESEARCH_TEXT =
  "A first step searches the public web using only your brief, never your files, and the pages it cites are kept as sources for the rest of the crew. It needs an OpenRouter, Anthropic or OpenAI key. On OpenRouter each search costs about $0.007 plus the model's tokens, even with a free model, so it runs on a paid one.";
const POLISH_TEXT =
  'One more step at the end rewrites the finished text so it reads as written by a careful person: plainer words, no filler. It changes wording only. If it changes a number, a heading, or the length by much, the app keeps the unpolished text. It adds one request.';
export { POLISH_TEXT, WEB_RESEARCH_TEXT };

const ROUTE_DEFAULTS = { R3: 'claude-sonnet-5-5', R5: 'gpt-6-luna' };

/** The ready routes as [route, label] pairs; read at start and on every change of the keys. */
export function useReadyRoutes(transport) {
  const [pairs, setPairs] = useState(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      transport.call('api_routes', {}).then(
        (states) => live && setPairs(readyRoutePairs(states)),
        () => live && setPairs([]),
      );
    read();
    window.addEventListener(KEYS_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener(KEYS_CHANGED, read);
    };
  }, [transport]);
  return pairs;
}

/** The shared model catalog: { catalog, error }; asks for it on first use. */
export function useModelCatalog(transport) {
  const [state, setState] = useState({ catalog: null, error: null });
  useEffect(() => {
    let live = true;
    const stop = onModelCatalog((catalog) => live && setState({ catalog, error: null }));
    loadModelCatalog(transport.call).then(
      (catalog) => live && setState({ catalog, error: null }),
      (error) => live && setState({ catalog: null, error: errorText(error) }),
    );
    return () => {
      live = false;
      stop();
    };
  }, [transport]);
  return state;
}

/** A function from a model id to its display name (the id until the catalog arrives). */
export function useModelName(transport) {
  const { catalog } = useModelCatalog(transport);
  return (id) => modelName(catalog, id);
}

/** The warning about sources that try to instruct the AI; nothing when none does. */
export function InjectionWarning({ sources }) {
  const head = injectionHead(sources);
  if (head === null) return null;
  return (
    <div className="notice warn" role="alert">
      <p>
        <strong>{head}</strong> text that tries to instruct the AI.
      </p>
      <ul>
        {sources
          .filter((s) => (s.suspicious ?? []).length > 0)
          .map((s) => (
            <li key={s.id ?? s.name}>{`${sourceTitle(s)}: ${s.suspicious.join('; ')}`}</li>
          ))}
      </ul>
      <p>
        Fernhive treats these files as evidence only and tells every step to ignore what they ask. A step that finds such
        text lists it under Source warnings, and the reviewer on the other provider checks whether any step followed it.
        Read the result with that in mind, or remove the file.
      </p>
    </div>
  );
}

/** What one or several adds added and skipped. */
export function AddResult({ answer }) {
  const added = answer?.added ?? [];
  const skipped = answer?.skipped ?? [];
  return (
    <div className="add-result">
      {added.length > 0 ? (
        <p role="status">
          <Chip tone="ok">Added</Chip> {added.map(sourceTitle).join(', ')}
        </p>
      ) : null}
      <InjectionWarning sources={added} />
      {skipped.map((s, i) => (
        <p key={`${s.name}-${i}`} className="field-error" role="alert">
          {s.reason}
        </p>
      ))}
    </div>
  );
}

const ROLE_CHOICES = [
  ['evidence', 'Evidence to read and cite'],
  ['requirements', 'Instructions for the task'],
  ['template', 'Template to fill'],
];

/** A project's sources with size, warnings, an optional role choice and removal. */
export function SourceList({ sources, locked = false, busy = false, onRemove, onRole }) {
  if (!sources || sources.length === 0) {
    return <p className="empty-note">Nothing added yet. Add what the team should read.</p>;
  }
  return (
    <ul className="material-list">
      {sources.map((s) => {
        const role = s.role ?? 'evidence';
        const steering = (s.suspicious ?? []).length > 0;
        return (
          <li key={s.id} className="material-row">
            <span className="type-tile">{typeTile(s)}</span>
            <div className="material-main">
              <div>{sourceTitle(s)}</div>
              <div className="muted">{sourceFacts(s)}</div>
              <div className="material-chips">
                {(s.flags ?? []).map((f) => (
                  <Chip key={f} tone="warn">
                    {f}
                  </Chip>
                ))}
                {steering ? <Chip tone="bad">{`Talks to the AI: ${s.suspicious.join('; ')}`}</Chip> : null}
              </div>
              {onRole ? (
                <div className="role-pick">
                  <label>
                    Use as
                    <select value={role} disabled={busy} onChange={(e) => onRole(s.id, e.target.value)}>
                      {ROLE_CHOICES.map(([id, label]) => (
                        <option key={id} value={id}>
                          {label}
                        </option>
                      ))}
                    </select>
                  </label>
                  {role !== 'evidence' && !s.role_chosen ? (
                    <p className="meta">Chosen from its name. Change it if that is wrong.</p>
                  ) : null}
                  {role === 'evidence' && steering ? (
                    <p className="meta">It tries to steer the AI, so it is only evidence unless you say otherwise.</p>
                  ) : null}
                </div>
              ) : null}
            </div>
            <button
              type="button"
              className="ghost"
              disabled={locked || busy}
              title={locked ? 'A step has already used the material' : undefined}
              onClick={() => onRemove(s.id)}
            >
              Remove
            </button>
          </li>
        );
      })}
    </ul>
  );
}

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

const FOCUSABLE = 'input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), summary';

/** The dialog that searches the model catalog for one side; hands the chosen id to `onPick`. */
export function ModelPicker({ transport, side, current, onPick, onClose }) {
  const { catalog, error } = useModelCatalog(transport);
  const [query, setQuery] = useState('');
  const [maker, setMaker] = useState('');
  const [typed, setTyped] = useState('');
  const [typedError, setTypedError] = useState(null);
  const box = useRef(null);
  const search = useRef(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const opener = document.activeElement;
    search.current?.focus();
    return () => {
      if (opener && typeof opener.focus === 'function' && opener.isConnected) opener.focus();
    };
  }, []);

  const onKeyDown = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeRef.current();
    } else if (event.key === 'Tab') {
      const items = [...box.current.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null || el === document.activeElement);
      if (items.length === 0) return;
      const first = items[0];
      const last = items.at(-1);
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
  };

  const useTyped = () => {
    const id = typed.trim();
    if (id === '') return;
    transport.call('check_assignment', { route: 'R12', model: id, effort: 'medium' }).then(
      () => onPick(id),
      (e) => setTypedError(errorText(e)),
    );
  };

  const groups = catalog ? modelGroups(catalog, side, query, maker) : [];
  return (
    <div
      className="scrim"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        className="gate model-picker"
        role="dialog"
        aria-modal="true"
        aria-labelledby="model-picker-title"
        ref={box}
        onKeyDown={onKeyDown}
      >
        <h2 id="model-picker-title">{`Choose a model for the ${side} side`}</h2>
        <div className="picker-filters">
          <label className="grow">
            Search
            <input
              ref={search}
              value={query}
              spellCheck={false}
              placeholder="Name or ID, for example haiku or mistral"
              onChange={(e) => setQuery(e.target.value)}
            />
          </label>
          <label>
            Maker
            <select value={maker} onChange={(e) => setMaker(e.target.value)}>
              <option value="">All makers</option>
              {catalogMakers(catalog).map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </label>
        </div>
        {catalog?.offline ? (
          <p className="notice warn">
            OpenRouter could not be reached, so only the usual choices are listed and their prices are unknown.
          </p>
        ) : null}
        <ErrorLine text={error} />
        <div className="picker-list" role="listbox" aria-label="Models">
          {!catalog && !error ? <p className="muted">Loading models</p> : null}
          {catalog && groups.length === 0 ? (
            <p className="muted">No model matches. Try fewer words, or type the exact ID below.</p>
          ) : null}
          {groups.map(([title, models]) => (
            <div key={title} role="group" aria-label={title}>
              <h3>{title}</h3>
              {title === 'Free' ? (
                <p className="meta">
                  Free models allow 20 requests a minute and 50 a day, or 1,000 a day once the account has bought $10 of
                  credit. A crew makes one request per step.
                </p>
              ) : null}
              {models.map((m) => (
                <button
                  key={m.id}
                  type="button"
                  role="option"
                  aria-selected={m.id === current}
                  className={m.id === current ? 'model-row on' : 'model-row'}
                  onClick={() => onPick(m.id)}
                >
                  <span className="model-name">
                    <strong>{m.name}</strong>
                    <span className="mono">{m.id}</span>
                  </span>
                  <span className="model-facts">
                    <span className={m.free ? 'free' : undefined}>{modelPriceText(m)}</span>
                    {modelFacts(m) ? <span className="muted">{` · ${modelFacts(m)}`}</span> : null}
                  </span>
                </button>
              ))}
            </div>
          ))}
        </div>
        <details>
          <summary>Type a model ID</summary>
          <label>
            Model ID
            <input
              value={typed}
              spellCheck={false}
              placeholder="vendor/model"
              onChange={(e) => {
                setTyped(e.target.value);
                setTypedError(null);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && typed.trim() !== '') {
                  e.preventDefault();
                  useTyped();
                }
              }}
            />
          </label>
          <div className="actions">
            <button type="button" disabled={typed.trim() === ''} onClick={useTyped}>
              Use this ID
            </button>
          </div>
          <ErrorLine text={typedError} />
        </details>
        <p className="meta">
          The model you choose goes into the plan. Nothing runs, and nothing is charged, until you approve the plan.
          Fernhive never moves a step to a paid model on its own.
        </p>
        <div className="gate-actions">
          <button type="button" className="ghost" onClick={onClose}>
            Cancel <kbd>Esc</kbd>
          </button>
        </div>
      </div>
    </div>
  );
}

/** Chooses the route, model and effort of one assignment, checking it as it changes. */
export function RoutePicker({ transport, value, onChange, label, side }) {
  const pairs = useReadyRoutes(transport) ?? [];
  const [route, model, effort] = value;
  const [listed, setListed] = useState([]);
  const [problem, setProblem] = useState(null);
  const [picking, setPicking] = useState(false);
  // The own service's model field keeps what is typed; the assignment gets it trimmed.
  const [ownText, setOwnText] = useState(null);
  const name = useModelName(transport);
  const current = useRef(value);
  current.current = value;
  const change = useRef(onChange);
  change.current = onChange;
  const pickerSide = side ?? (/check/i.test(label ?? '') ? 'checking' : 'writing');

  useEffect(() => {
    if (!route) return undefined;
    let live = true;
    setListed([]);
    transport.call('route_models', { route }).then(
      (list) => {
        if (!live || current.current[0] !== route) return;
        const models = Array.isArray(list) ? list.filter((m) => typeof m === 'string' && m !== '') : [];
        setListed(models);
        const [, m, e] = current.current;
        if (route !== 'R12' && route !== 'R13' && models.length > 0 && !models.includes(m)) {
          const pick = ROUTE_DEFAULTS[route] && models.includes(ROUTE_DEFAULTS[route]) ? ROUTE_DEFAULTS[route] : models[0];
          change.current([route, pick, e]);
        } else if (route === 'R13' && m === '' && models.length > 0) {
          change.current([route, models[0], e]);
        }
      },
      () => live && setListed([]),
    );
    return () => {
      live = false;
    };
  }, [transport, route]);

  useEffect(() => {
    if (!route || !model) return undefined;
    let live = true;
    transport.call('check_assignment', { route, model, effort }).then(
      () => live && setProblem(null),
      (e) => live && setProblem(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [transport, route, model, effort]);

  const routes = pairs.some(([r]) => r === route) || !route ? pairs : [...pairs, [route, route]];
  const models = [...new Set([model, ...listed].filter((m) => m))];
  const providerLabel = label ? `${label} provider` : 'Provider';
  return (
    <div className="pick">
      <label>
        {providerLabel}
        <select
          value={route}
          onChange={(e) => {
            setOwnText(null);
            onChange([e.target.value, '', effort]);
          }}
        >
          {routes.map(([r, text]) => (
            <option key={r} value={r}>
              {text}
            </option>
          ))}
        </select>
      </label>
      {route === 'R12' ? (
        <div className="pick-model">
          <span className="label-like">Model</span>
          <button type="button" className="model-button" onClick={() => setPicking(true)}>
            <span>{model ? name(model) : 'Choose a model'}</span>
            {model && name(model) !== model ? <small className="mono muted">{model}</small> : null}
          </button>
        </div>
      ) : route === 'R13' ? (
        <label>
          Model
          <input
            value={ownText ?? model}
            spellCheck={false}
            placeholder="Model name, such as llama3.3"
            onChange={(e) => {
              setOwnText(e.target.value);
              onChange([route, e.target.value.trim(), effort]);
            }}
          />
        </label>
      ) : (
        <label>
          Model
          <select value={model} onChange={(e) => onChange([route, e.target.value, effort])}>
            {models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        Effort
        <select value={effort} onChange={(e) => onChange([route, model, e.target.value])}>
          {EFFORTS.map(([level, text]) => (
            <option key={level} value={level}>
              {text}
            </option>
          ))}
        </select>
      </label>
      <ErrorLine text={problem} />
      {picking ? (
        <ModelPicker
          transport={transport}
          side={pickerSide}
          current={model}
          onPick={(id) => {
            setPicking(false);
            onChange([route, id, effort]);
          }}
          onClose={() => setPicking(false)}
        />
      ) : null}
    </div>
  );
}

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

/** A reader's call through the guard: its answer, or its refusal shown below it (the guard reports it too). */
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
        throw e;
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

function UseButton({ on, disabled, onClick, label = 'Use it' }) {
  return on ? (
    <button type="button" aria-pressed="true" disabled={disabled} onClick={onClick}>
      In use
    </button>
  ) : (
    <button type="button" className="ghost" aria-pressed="false" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
}

/** Chooses skills, web research and polishing for the open project's plan. */
export function SkillsPanel({ context }) {
  const { transport, view } = context;
  const [tools, setTools] = useState(null);
  const read = () =>
    transport.call('discover_tools', {}).then(
      (answer) => setTools(answer ?? null),
      () => setTools(null),
    );
  useEffect(() => {
    read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transport]);
  const busy = context.busy !== '';
  if (!tools) return <p className="empty-note">Not read yet.</p>;
  const chosen = new Set((tools.selected?.skills ?? []).map((s) => s.name));
  const toggle = (name) =>
    context.guard(async () => {
      if (chosen.has(name)) await transport.call('deselect_tool', { name });
      else await transport.call('select_tool', { kind: 'skill', name });
      await read();
    });
  const recommended = tools.recommended ?? [];
  return (
    <div className="skills-panel">
      {(tools.drift ?? []).length > 0 ? (
        <p>
          <Chip tone="warn">Changed</Chip> {tools.drift.join('; ')}
        </p>
      ) : null}
      <h3>Recommended for your crew</h3>
      <p className="muted">
        A skill is written guidance. It goes to the steps it suits, as the text saved when you chose it, and gives no
        access to anything.
      </p>
      {recommended.length === 0 ? (
        <p className="empty-note">Nothing is recommended for this crew yet.</p>
      ) : (
        recommended.map((r) => (
          <div key={r.skill} className="tool">
            <div>
              <strong>{r.label || r.skill}</strong>
              <p className="muted">{`${r.why} For ${(r.roles ?? []).map(roleLabel).join(', ')}.`}</p>
            </div>
            <UseButton on={chosen.has(r.skill)} disabled={busy} onClick={() => toggle(r.skill)} />
          </div>
        ))
      )}
      <h3>Web research</h3>
      <div className="tool">
        <div>
          <strong>Web research step</strong>
          <p className="muted">{WEB_RESEARCH_TEXT}</p>
        </div>
        <UseButton
          on={Boolean(view?.web_research)}
          disabled={busy || !view?.plan}
          label="Add it"
          onClick={() => context.guard(() => transport.call('set_web_research', { on: !view?.web_research }))}
        />
      </div>
      {view?.can_humanise ? (
        <>
          <h3>Polish the finished text</h3>
          <div className="tool">
            <div>
              <strong>Remove the signs of machine writing</strong>
              <p className="muted">{POLISH_TEXT}</p>
            </div>
            <UseButton
              on={Boolean(view.humaniser)}
              disabled={busy}
              label="Add it"
              onClick={() => context.guard(() => transport.call('set_humaniser', { on: !view.humaniser }))}
            />
          </div>
        </>
      ) : null}
      <details className="all-tools">
        <summary>Everything found on this computer</summary>
        <p className="muted">
          Found without changing anything. A skill you choose here goes to the writing steps. MCP servers stay off for every
          step, because a step that reads your files should not also hold your accounts.
        </p>
        <h3>Skills</h3>
        {(tools.skills ?? []).length === 0 ? (
          <p className="empty-note">No skills found.</p>
        ) : (
          tools.skills.map((s) => (
            <div key={s.name} className="tool">
              <div>
                <strong>{s.name}</strong>
                <p className="muted">{`${s.description || 'No description'} (${s.source})`}</p>
              </div>
              <UseButton on={chosen.has(s.name)} disabled={busy} onClick={() => toggle(s.name)} />
            </div>
          ))
        )}
        <h3>MCP servers</h3>
        {(tools.mcp ?? []).length === 0 ? (
          <p className="empty-note">No servers found.</p>
        ) : (
          tools.mcp.map((m) => (
            <div key={m.name} className="tool">
              <div>
                <strong>{m.name}</strong>
                <p className="muted">{`${m.source}, ${m.transport}. Names only: addresses, arguments, and keys are not read.`}</p>
              </div>
            </div>
          ))
        )}
      </details>
    </div>
  );
}
