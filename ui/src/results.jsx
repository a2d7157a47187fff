// The Results & sharing tab of an open project: the final document, one export folder of everything,
// the destinations (the app, a continuing project with plain links, client files and a result saved
// into a folder, posts, Notion and GitHub), the list of writes, and the linked projects line that the
// project frame shows above its tabs.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useRevealOnPress } from './focus.js';
import { useAnsweredList, usePanelRun, withErrorLine } from './panel-run.js';
import { useProgramWork } from './program-work.js';
import { stepStatuses } from './step-status.js';
import { StepChoice } from './step-choice.jsx';
import { lookSummary } from './look.js';
import { PostsPanel } from './posts.jsx';
import {
  DESTINATIONS,
  baseName,
  continueKind,
  deckStepChoice,
  defaultBrief,
  destinationOrder,
  documentStepChoice,
  fileKindMark,
  fileKindName,
  finishedSteps,
  initialDestination,
  initialTicked,
  linkCandidates,
  noFinalLine,
  sizeText,
} from './results-rules.js';
import { readItem, removeItem, session } from './storage.js';
import { GithubPanel, NotionPanel, WritesList } from './writes.jsx';
import { Chip, ErrorLine, SectionIntro, radioGroupKeyDown } from './widgets.jsx';
import { errorText } from './wording.js';

const WRITE_DECISION_KEY = 'fernhive:write-decision';

/** Reads and removes the write hand-over of the decision inbox; null when there is none or it is unreadable. */
function takeWriteDecision() {
  const raw = readItem(session, WRITE_DECISION_KEY);
  removeItem(session, WRITE_DECISION_KEY);
  if (raw === null) return null;
  try {
    const item = JSON.parse(raw);
    return item && typeof item === 'object' ? item : null;
  } catch {
    return null;
  }
}

/**
 * A client file: its kind's tile, its kind's name and, muted, its file name, with the row's buttons;
 * with `place`, its whole path below, to select and copy.
 */
export function FileLine({ file, place = false, children }) {
  return (
    <li className="file-line">
      <span className="type-tile" aria-hidden="true">
        {fileKindMark(file.kind)}
      </span>
      <span className="file-name">
        <strong>{fileKindName(file.kind)}</strong> <span className="muted">{baseName(file.path)}</span>
        {place ? <span className="mono file-place">{file.path}</span> : null}
      </span>
      {children ? <span className="row-actions">{children}</span> : null}
    </li>
  );
}

const artifactKey = (view) => (view?.artifacts ?? []).map((a) => a.file).join('\n');

/** The final document the core makes from the finished work; nothing while it has nothing to show. */
export function FinalDocument({ context }) {
  const { view, transport, name, busy } = context;
  const making = useProgramWork(transport, name, 'final_files');
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  // A file the desktop could not open leaves the sheet in place, so "Show in Files" stays at hand.
  const [openError, setOpenError] = useState(null);
  const key = artifactKey(view);
  useEffect(() => {
    let shown = true;
    transport.call('final_files', {}).then(
      (next) => {
        if (!shown) return;
        setAnswer(next);
        setError(null);
        setOpenError(null);
      },
      (refusal) => {
        if (shown) setError(errorText(refusal));
      },
    );
    return () => {
      shown = false;
    };
  }, [transport, key]);
  const act = (command, path) =>
    transport.call(command, { path }).then(
      () => setOpenError(null),
      (refusal) => (command === 'open_export' ? setOpenError : setError)(errorText(refusal)),
    );
  if (error !== null) return <ErrorLine text={error} />;
  const files = answer?.files ?? [];
  const notes = answer?.notes ?? [];
  if (answer === null) {
    // Made from the finished work: while the files are made, their place says so.
    const stages = view?.plan?.stages ?? [];
    const finished = stages.length > 0 && stepStatuses(view, busy ?? '').doneCount === stages.length;
    if (!making.working || !finished) return null;
    return (
      <section className="sheet final-files" aria-label="Your final document" aria-busy="true">
        <div className="sheet-head">
          <div>
            <h2>Your final document</h2>
            <p className="muted">Making the Word file, the PDF and the deck from the finished work…</p>
          </div>
        </div>
      </section>
    );
  }
  if (files.length === 0 && notes.length === 0) return null;
  const open = String(answer.open ?? '');
  // In a session without a desktop nothing can open or show a file: each file's place is all there is.
  const desktop = answer.desktop !== false;
  return (
    <section className="sheet final-files" aria-label="Your final document">
      <div className="sheet-head">
        <div>
          <h2>Your final document</h2>
          <p className="muted">Ready to hand over. The notes for your team are left out of these files.</p>
        </div>
      </div>
      {open !== '' ? (
        <div className="notice warn">
          <p>
            <Chip tone="warn">Still open before sending</Chip> The crew could not fix these without you.
          </p>
          <p className="final-open">{open}</p>
        </div>
      ) : null}
      {desktop ? null : (
        <p className="notice no-desktop">
          <span>
            Fernhive is running without a desktop here, so it cannot open these files or show them in a file manager.
            Each file&apos;s place is below: open it from there, or copy it to a computer with a desktop.
          </span>
        </p>
      )}
      <ul className="file-list">
        {files.map((file) => (
          <FileLine key={file.path} file={file} place>
            {desktop ? (
              <>
                <button type="button" className="ghost" onClick={() => act('open_export', file.path)}>
                  Open
                </button>
                <button type="button" className="quiet" onClick={() => act('reveal_export', file.path)}>
                  Show in Files
                </button>
              </>
            ) : null}
          </FileLine>
        ))}
      </ul>
      <ErrorLine text={openError} />
      {notes.map((note) =>
        // A file that was not made is told where it is seen, with what to do; the rest are asides.
        / was not made: /.test(note) ? (
          <p key={note} className="notice warn">
            <span>{note}</span>
          </p>
        ) : (
          <p key={note} className="muted">
            {note}
          </p>
        ),
      )}
    </section>
  );
}

function ExportSheet({ context }) {
  const { view, busy, transport, name } = context;
  const [running, run] = usePanelRun(context);
  const [note, setNote] = useState('');
  const [madeReport, setReport] = useState(null);
  const [log, setLog] = useState(null);
  const [madePack, setPack] = useState(null);
  const [error, setError] = useState(null);
  // The package and the run report are the program's work: begun here or on another screen, at
  // work or ended while this screen was away, they show here.
  const packing = useProgramWork(transport, name, 'package');
  const reporting = useProgramWork(transport, name, 'run_report');
  const pack = madePack ?? packing.answer;
  const report = madeReport ?? reporting.answer;
  const held = busy !== '' || running || packing.working || reporting.working;
  const empty = (view?.artifacts ?? []).length === 0;
  const reveal = (path) => {
    setError(null);
    return transport.call('reveal_export', { path }).catch((refusal) => setError(errorText(refusal)));
  };
  const exportAll = () =>
    withErrorLine(
      run,
      setError,
      async () => setPack(await transport.call('export_package', { runInstructions: note })),
      () => setPack(null),
    );
  // A failed run report shows in the frame's error notice only; the panel's line is cleared all the
  // same, so it never shows an older error beside it.
  const runReport = () => {
    setError(null);
    return run(async () => {
      setReport(null);
      setReport(await transport.call('export_run_report', {}));
    });
  };
  const decisionLog = () =>
    withErrorLine(
      run,
      setError,
      async () => setLog(await transport.call('export_decision_log', {})),
      () => setLog(null),
    );
  const list = (items) => (Array.isArray(items) ? items : []);
  return (
    <section className="sheet export-sheet" aria-label="Export everything">
      <div className="sheet-head">
        <div>
          <h2>Export everything</h2>
          <p className="muted">
            One folder with the final document, every step&apos;s result in order, your sources, and any code. It is
            scanned for secrets first, and one secret stops the export.
          </p>
        </div>
      </div>
      <div className="actions">
        <button type="button" className="primary" disabled={held || empty} onClick={exportAll}>
          {running || packing.working ? 'Working…' : 'Export everything'}
        </button>
        <button type="button" className="ghost" disabled={held} onClick={runReport}>
          Export run report · Markdown + PDF
        </button>
        <button
          type="button"
          className="ghost"
          disabled={held}
          title="What the checkers said, what you changed, and what changed in the work"
          onClick={decisionLog}
        >
          Make the decision log
        </button>
      </div>
      <details className="export-note">
        <summary>Add a note for whoever opens it</summary>
        <label>
          Note
          <textarea rows={3} value={note} onChange={(e) => setNote(e.target.value)} />
        </label>
      </details>
      {report ? (
        <div className="result">
          <p>
            <strong>Run report saved · Markdown{report.pdf ? ' + PDF' : ''}</strong>
          </p>
          <p className="mono">{report.folder}</p>
          {list(report.notes).map((n) => (
            <p key={n} className="muted">
              {n}
            </p>
          ))}
          <button type="button" className="quiet" onClick={() => reveal(report.folder)}>
            Show run report in the file manager
          </button>
        </div>
      ) : null}
      {log ? (
        <div className="result">
          <p>
            <Chip tone="ok">Decision log made</Chip> It is also inside every export.
          </p>
          <p className="mono">{log.path}</p>
          <button type="button" className="quiet" onClick={() => reveal(log.path)}>
            Show in Files
          </button>
          <details>
            <summary>Read it here</summary>
            <pre className="payload">{log.text}</pre>
          </details>
        </div>
      ) : null}
      {empty ? <p className="muted">Nothing to export until a step has produced a result.</p> : null}
      {packing.working ? <p className="muted">Making the export package…</p> : null}
      {reporting.working ? <p className="muted">Making the run report…</p> : null}
      <ErrorLine text={error ?? (madePack === null && !running ? packing.error : null)} />
      {pack ? (
        <div className="result">
          <p>
            <Chip tone="ok">Exported</Chip> {pack.files} files
          </p>
          {pack.final ? (
            <p>The final document comes from the step “{pack.final}”.</p>
          ) : (
            <p className="muted">{noFinalLine(view)}</p>
          )}
          <p className="mono">{pack.path}</p>
          <button type="button" className="quiet" onClick={() => reveal(pack.path)}>
            Show in Files
          </button>
          {list(pack.notes).map((n) => (
            <p key={n} className="muted">
              {n}
            </p>
          ))}
          {list(pack.incomplete).length > 0 ? (
            <p>
              <Chip tone="warn">Incomplete</Chip> {pack.incomplete.join('; ')}
            </p>
          ) : null}
          {list(pack.missing).length > 0 ? <p>Nothing was added for: {pack.missing.join(', ')}</p> : null}
          {list(pack.broken_links).length > 0 ? <p>Broken links: {pack.broken_links.join('; ')}</p> : null}
          {list(pack.warnings).length > 0 ? <p>Private-looking details in: {pack.warnings.join('; ')}</p> : null}
        </div>
      ) : null}
    </section>
  );
}

function AppPanel({ context }) {
  const { view, busy, transport } = context;
  const [running, run] = usePanelRun(context);
  const [error, setError] = useState(null);
  const app = view?.app ?? {};
  const held = busy !== '' || running;
  const act = (command) => withErrorLine(run, setError, () => transport.call(command, {}));
  return (
    <div className="app-panel">
      {app.opens ? (
        <>
          <p>Opens in your browser from this computer, at a private address. It is read-only, and it cannot reach the internet.</p>
          <button type="button" className="primary big" disabled={held} onClick={() => act('start_preview')}>
            Open the app
          </button>
        </>
      ) : app.page ? (
        <p className="notice warn" role="alert">
          This app cannot be opened here: {app.why}. You can still open its files.
        </p>
      ) : (
        <p>This app has no web page to open. Its README says how to run it.</p>
      )}
      <div className="actions">
        <button type="button" className={app.opens ? 'quiet' : 'primary'} disabled={held} onClick={() => act('reveal_code')}>
          Show the files
        </button>
      </div>
      <ErrorLine text={error} />
      <ul className="code-files" aria-label="Files">
        {(view?.code_files ?? []).map((f) => (
          <li key={f.path}>
            <span className="mono">{f.path}</span> <span className="muted">{sizeText(f.bytes)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function LinkBox({ context }) {
  const { view, busy, transport } = context;
  const [running, run] = usePanelRun(context);
  const [chosen, setChosen] = useState('');
  const [error, setError] = useState(null);
  const names = useAnsweredList(transport, 'list_projects', JSON.stringify(view?.links ?? null));
  const held = busy !== '' || running;
  const act = (command, from, after = () => {}) =>
    withErrorLine(run, setError, async () => {
      await transport.call(command, { from });
      after();
    });
  const candidates = linkCandidates(names ?? [], view);
  return (
    <div className="link-box">
      <h3>Link a project that already exists</h3>
      <p className="muted">
        A link lets you move between two projects. It gives neither one the other&apos;s results. To use results, add them
        under Sources.
      </p>
      <ul>
        {(view?.links?.from ?? []).map((from) => (
          <li key={from}>
            <span>
              Built from <strong>{from}</strong>
            </span>
            <button type="button" className="quiet" disabled={held} onClick={() => act('unlink_project', from)}>
              Remove the link
            </button>
          </li>
        ))}
      </ul>
      {candidates.length > 0 ? (
        <div className="actions">
          <label>
            Project this one was built from
            <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
              <option value="">Choose a project</option>
              {candidates.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            className="ghost"
            disabled={held || chosen === ''}
            onClick={() => act('link_project', chosen, () => setChosen(''))}
          >
            This project was built from it
          </button>
        </div>
      ) : null}
      <ErrorLine text={error} />
    </div>
  );
}

function ContinuePanel({ context }) {
  const { view, busy, transport, onContinue } = context;
  const name = view?.name ?? '';
  const finished = finishedSteps(view);
  const cases = useAnsweredList(transport, 'use_cases');
  const [chosen, setChosen] = useState(null);
  const [ticked, setTicked] = useState(() => initialTicked(finished));
  const kind = continueKind(cases, chosen, view);
  const [brief, setBrief] = useState(() => defaultBrief(kind, name));
  const shownKind = useRef(kind);
  // A brief that still reads the default of the previous use case follows the new one.
  useEffect(() => {
    const previous = shownKind.current;
    shownKind.current = kind;
    if (previous === kind) return;
    setBrief((text) => (text === defaultBrief(previous, name) ? defaultBrief(kind, name) : text));
  }, [kind, name]);
  const offered = (cases ?? []).filter((c) => c.id !== 'custom');
  const toggle = (id, on) => setTicked((list) => (on ? [...list, id] : list.filter((x) => x !== id)));
  const stages = finished.map((s) => s.id).filter((id) => ticked.includes(id));
  return (
    <div className="continue-panel">
      <p>
        Starts a new project that reads the results you pick here. For example, build the prototype after the case study
        is finished. The two projects are linked, and this one does not change.
      </p>
      {finished.length === 0 ? (
        <p className="muted">Run a step first. A new project starts from finished results.</p>
      ) : (
        <>
          <label>
            What should the new project do?
            <select value={kind} onChange={(e) => setChosen(e.target.value)}>
              {offered.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
              <option value="custom">Something else</option>
            </select>
          </label>
          <fieldset className="ticks">
            <legend>Which results should it read?</legend>
            {finished.map((s) => (
              <label key={s.id} className="check">
                <input type="checkbox" checked={ticked.includes(s.id)} onChange={(e) => toggle(s.id, e.target.checked)} />
                {s.title}
              </label>
            ))}
          </fieldset>
          <label>
            Brief for the new project
            <textarea rows={3} value={brief} onChange={(e) => setBrief(e.target.value)} />
          </label>
          <div className="actions">
            <button
              type="button"
              className="primary"
              disabled={busy !== '' || stages.length === 0 || brief.trim() === ''}
              onClick={() => onContinue?.({ from: name, stages, kind, brief: brief.trim() })}
            >
              Set up the new project
            </button>
          </div>
          <p className="muted">You name it and check the crew next. Nothing runs until you approve its plan.</p>
        </>
      )}
      <LinkBox context={context} />
    </div>
  );
}

function SaveToFolder({ context, finished, error, setError }) {
  const { busy, transport } = context;
  const [running, run] = usePanelRun(context);
  const [stage, setStage] = useState(finished.at(-1)?.id ?? '');
  const [folder, setFolder] = useState('');
  const [status, setStatus] = useState('');
  const save = () =>
    withErrorLine(
      run,
      setError,
      async () => {
        const path = await transport.call('save_result_to_folder', { stage, folder: folder.trim() });
        setStatus(`Saved as ${baseName(path)}.`);
      },
      () => setStatus(''),
    );
  return (
    <fieldset className="save-folder">
      <legend>Save a result into a folder</legend>
      <p className="muted">As a Markdown file, for example into your Obsidian vault. A file that is already there is never replaced.</p>
      <div className="actions">
        <StepChoice label="Result" value={stage} onChange={setStage} steps={finished} />
        <label>
          Folder
          <input value={folder} placeholder="~/Documents/Vault/Projects" onChange={(e) => setFolder(e.target.value)} />
        </label>
        <button
          type="button"
          className="ghost"
          disabled={busy !== '' || running || stage === '' || folder.trim() === ''}
          onClick={save}
        >
          Save it there
        </button>
      </div>
      {status ? (
        <p className="ok-line" role="status">
          {status}
        </p>
      ) : null}
      <ErrorLine text={error} />
    </fieldset>
  );
}

function ClientPanel({ context }) {
  const { view, busy, transport, goTo, name } = context;
  const finished = finishedSteps(view);
  const [running, run] = usePanelRun(context);
  // The client files are the program's work: begun here or on another screen, at work or ended while
  // this screen was away, they show here.
  const making = useProgramWork(transport, name, 'client_files');
  const [documentStep, setDocumentStep] = useState(() => documentStepChoice(finished) ?? '');
  const [deckStep, setDeckStep] = useState(() => deckStepChoice(finished) ?? '');
  const [subtitle, setSubtitle] = useState('Prepared for the board');
  const [madeHere, setMade] = useState(null);
  const made = madeHere ?? making.answer;
  // The panel's one error, shown under the form whose action failed last: {from: 'save' | 'make', text}.
  const [failure, setFailure] = useState(null);
  const errorFrom = (from) => (text) => setFailure(text === null ? null : { from, text });
  const setError = errorFrom('make');
  const error = failure?.from === 'make' ? failure.text : null;
  if (finished.length === 0) return <p className="muted">Run the steps first. The files are made from their results.</p>;
  const look = view?.look;
  const make = () =>
    withErrorLine(
      run,
      setError,
      async () =>
        setMade(
          await transport.call('export_client_files', { documentStep: documentStep || null, deckStep: deckStep || null, subtitle }),
        ),
      () => setMade(null),
    );
  const reveal = (path) => {
    setError(null);
    return transport.call('reveal_export', { path }).catch((refusal) => setError(errorText(refusal)));
  };
  return (
    <div className="client-panel">
      <p>
        Makes a Word document and a PDF of it, a PowerPoint deck, and an Excel file of the document&apos;s tables, ready to
        hand over. A section for the team (Source warnings) is left out. The files go in a new folder in this project.
      </p>
      <p className="template-line">
        {look?.look ? (
          <>
            <span className="swatch" style={{ background: `#${look.look.accent}` }} aria-hidden="true" /> The files follow
            the template <strong>{look.name || look.from_name}</strong>: {lookSummary(look)}.
          </>
        ) : (
          "The files use Fernhive's own look."
        )}{' '}
        <button type="button" className="link" onClick={() => goTo('material')}>
          Change the template
        </button>
      </p>
      <SaveToFolder
        context={context}
        finished={finished}
        error={failure?.from === 'save' ? failure.text : null}
        setError={errorFrom('save')}
      />
      <div className="actions">
        <StepChoice label="Which result is the document?" value={documentStep} onChange={setDocumentStep} steps={finished} none="None" />
        <StepChoice label="Which result is the deck?" value={deckStep} onChange={setDeckStep} steps={finished} none="None" />
        <label>
          Subtitle on the front
          <input value={subtitle} onChange={(e) => setSubtitle(e.target.value)} />
        </label>
      </div>
      <div className="actions">
        <button
          type="button"
          className="primary"
          disabled={busy !== '' || running || making.working || (documentStep === '' && deckStep === '')}
          onClick={make}
        >
          {running || making.working ? 'Making the files…' : 'Make the files'}
        </button>
      </div>
      <ErrorLine text={error ?? (madeHere === null && !running ? making.error : null)} />
      {made ? (
        <div className="result">
          <ul className="file-list">
            {(made.files ?? []).map((file) => (
              <FileLine key={file.path} file={file}>
                <button type="button" className="quiet" onClick={() => reveal(file.path)}>
                  Show in Files
                </button>
              </FileLine>
            ))}
          </ul>
          {(made.notes ?? []).map((n) => (
            <p key={n} className="muted">
              {n}
            </p>
          ))}
        </div>
      ) : null}
    </div>
  );
}

const PANELS = {
  app: AppPanel,
  next: ContinuePanel,
  client: ClientPanel,
  notion: NotionPanel,
  github: GithubPanel,
  posts: PostsPanel,
};

function DestinationChooser({ order, selected, onChange }) {
  return (
    <div className="dests" role="radiogroup" aria-label="Destination" onKeyDown={radioGroupKeyDown}>
      {order.map((id) => {
        const d = DESTINATIONS[id];
        const on = id === selected;
        return (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={on}
            tabIndex={on ? 0 : -1}
            className={on ? 'dest on' : 'dest'}
            onClick={(event) => onChange(id, event.isTrusted)}
          >
            <span className="type-tile" aria-hidden="true">
              {d.mark}
            </span>
            <strong>{d.name}</strong>
            <span className="muted">{d.line}</span>
          </button>
        );
      })}
    </div>
  );
}

/** The Results & sharing tab. */
export function ResultsTab({ context }) {
  const { view } = context;
  const [handOff] = useState(takeWriteDecision);
  const [destination, setDestination] = useState(() => initialDestination(view, handOff));
  const order = destinationOrder(view);
  const current = order.includes(destination) ? destination : order[0];
  // A destination chosen by a press (a click, Enter or Space: `pressed`) brings its sheet, below the
  // chooser, into view with the focus; the arrow keys of the chooser keep the focus on the choice.
  const revealSheet = useRevealOnPress(() => document.querySelector('.destination-sheet'));
  const choose = (id, pressed) => {
    setDestination(id);
    if (pressed) revealSheet();
  };
  useLayoutEffect(() => {
    const anchor = handOff?.anchor;
    if (!anchor) return undefined;
    const frame = requestAnimationFrame(() => document.getElementById(anchor)?.scrollIntoView({ block: 'center' }));
    return () => cancelAnimationFrame(frame);
  }, [handOff]);
  const Current = PANELS[current];
  return (
    <div className="results-tab">
      <SectionIntro title="Put your work to use">
        {order[0] === 'app'
          ? 'Open what your crew built, see its files, or carry it into another project.'
          : 'Export a document or presentation, keep a project folder, or carry the work into another project.'}
      </SectionIntro>
      <FinalDocument context={context} />
      <ExportSheet context={context} />
      <section className="sheet" aria-label="Where should it go?">
        <div className="sheet-head">
          <div>
            <h2>Where should it go?</h2>
            <p className="muted">
              Results are sent only after you approve exactly what goes. Your brief and the context each step needs
              already go to the AI service you chose.
            </p>
          </div>
        </div>
        <DestinationChooser order={order} selected={current} onChange={choose} />
      </section>
      <section className="sheet destination-sheet" aria-label={DESTINATIONS[current].heading} key={current}>
        <div className="sheet-head">
          <h2>{DESTINATIONS[current].heading}</h2>
        </div>
        <Current context={context} />
      </section>
      {(view?.writes ?? []).length > 0 ? <WritesList context={context} /> : null}
    </div>
  );
}

/** The line above a project's tabs naming the projects it was built from and continued in. */
export function LinkedLine({ links, openProject }) {
  const from = links?.from ?? [];
  const to = links?.to ?? [];
  if (from.length === 0 && to.length === 0) return null;
  const buttons = (names) =>
    names.map((n) => (
      <button key={n} type="button" className="link" onClick={() => openProject?.(n)}>
        {n}
      </button>
    ));
  return (
    <p className="linked-line">
      <Chip tone="quiet">Linked</Chip>
      {from.length > 0 ? <span>Built from {buttons(from)}</span> : null}
      {to.length > 0 ? <span>Continued in {buttons(to)}</span> : null}
    </p>
  );
}

