// The Sources tab of an open project: the exercise rules, the shared project memory, the template
// panel, the sources with their roles, and adding sources in ordered batches.
import { useEffect, useState } from 'react';
import { NoteRows } from './memory.jsx';
import { ReaderPanel } from './reader-panel.jsx';
import { SourceList } from './source-list.jsx';
import { AddSourcePicker } from './source-picker.jsx';
import { AddResult, InjectionWarning } from './source-results.jsx';
import { TemplatePanel } from './templates.jsx';
import { ErrorLine, SectionIntro } from './widgets.jsx';
import { sourcesLocked } from './picker-wording.js';
import { guardedInSheet } from './project-work.js';

const RULES_MAX = 6000;
const NOTE_MAX = 2000;

function RulesSheet({ context }) {
  const { view, busy, transport } = context;
  const saved = view?.rules?.text ?? '';
  const [text, setText] = useState(saved);
  const [error, setError] = useState(null);
  useEffect(() => {
    setText(saved);
  }, [saved, view?.name]);
  const changed = text.trim() !== saved;
  const empty = text.trim() === '';
  return (
    <section className="sheet">
      <div className="sheet-head">
        <div>
          <h2>Rules for this exercise</h2>
          <p className="muted">
            What applies to this exercise whatever else says otherwise, such as &quot;AI tools are allowed&quot;, &quot;at
            most 1,000 words&quot;, or &quot;I must record my screen&quot;. Every step, the coordinator, and second
            opinions are told these first, and they win over step descriptions, notes, templates, and files. Changes apply
            to the next run.
          </p>
        </div>
      </div>
      <label>
        Your rules
        <textarea
          rows={4}
          maxLength={RULES_MAX}
          placeholder="AI tools are allowed for this exercise. The answer is at most 1,000 words."
          value={text}
          onChange={(e) => setText(e.target.value.slice(0, RULES_MAX))}
        />
      </label>
      <div className="actions">
        <button
          type="button"
          className="primary"
          disabled={busy !== '' || !changed}
          onClick={() => guardedInSheet(context.guard, setError, () => transport.call('set_exercise_rules', { text }))}
        >
          {empty ? 'Clear the rules' : 'Save the rules'}
        </button>
        {changed ? (
          <button type="button" className="ghost" onClick={() => setText(saved)}>
            Undo my edits
          </button>
        ) : null}
      </div>
      <ErrorLine text={error} />
    </section>
  );
}

function MemorySheet({ context }) {
  const { view, busy, transport } = context;
  const notes = (view?.notes ?? []).filter((n) => !n.stage);
  const [text, setText] = useState('');
  const [editing, setEditing] = useState(null);
  const [error, setError] = useState(null);
  const reset = () => {
    setText('');
    setEditing(null);
  };
  const save = () =>
    guardedInSheet(context.guard, setError, async () => {
      await transport.call('add_note', { stage: '', text, replaceId: editing });
      reset();
    });
  return (
    <section className="sheet" aria-label="Shared project memory">
      <div className="sheet-head">
        <div>
          <h2>Shared project memory</h2>
          <p className="muted">
            Keep your audience, voice, decisions, and constraints here. Every agent in this project receives these notes on
            its next run, including after you quit and reopen. They are your instructions, not verified facts. They stay
            within this project; copying results to another project does not copy this memory.
          </p>
        </div>
      </div>
      {notes.length === 0 ? (
        <p className="empty-note">No shared memory yet. Add what your whole crew should keep in mind.</p>
      ) : (
        <NoteRows
          notes={notes}
          disabled={busy !== ''}
          buttonClass="ghost"
          removePrefix="Remove memory: "
          onEdit={(note) => {
            setText(note.text);
            setEditing(note.id);
          }}
          onRemove={(note) =>
            context.guard(async () => {
              await transport.call('remove_note', { id: note.id });
              if (editing === note.id) reset();
            })
          }
        />
      )}
      <label>
        {editing !== null ? 'Edit shared memory' : 'What should the crew remember?'}
        <textarea
          rows={3}
          maxLength={NOTE_MAX}
          placeholder="Our audience is small-business owners. Use plain English. Distinguish measured results from estimates."
          value={text}
          onChange={(e) => setText(e.target.value.slice(0, NOTE_MAX))}
        />
      </label>
      <div className="actions">
        <button type="button" className="primary" disabled={busy !== '' || text.trim() === ''} onClick={save}>
          {editing !== null ? 'Save changes' : 'Save memory'}
        </button>
        {editing !== null ? (
          <button type="button" className="ghost" onClick={reset}>
            Cancel edit
          </button>
        ) : null}
      </div>
      <ErrorLine text={error} />
      <p className="muted">
        Do not add passwords or API keys. Removing a note stops it appearing in future requests; it does not erase prior
        results, request records, or the decision log.
      </p>
    </section>
  );
}

function SourcesSheet({ context }) {
  const { view, busy, transport, guard } = context;
  const sources = view?.sources ?? [];
  const locked = sourcesLocked(view);
  return (
    <section className="sheet">
      <div className="sheet-head">
        <div>
          <h2>Your sources</h2>
          <p className="muted">
            Every step can read and cite these sources. Mark task instructions or a template below; other files are
            evidence to read. Changes apply to the next run.
            {locked ? ' Sources already used by a step cannot be removed.' : ''}
          </p>
        </div>
        {sources.length > 0 ? <span className="count">{sources.length}</span> : null}
      </div>
      <InjectionWarning sources={sources.filter((s) => (s.suspicious ?? []).length > 0)} />
      <SourceList
        sources={sources}
        locked={locked}
        busy={busy !== ''}
        onRemove={(id) => guard(() => transport.call('remove_source', { id }))}
        onRole={(id, role) => guard(() => transport.call('set_source_role', { id, role }))}
      />
    </section>
  );
}

function AddSheet({ context }) {
  const { view, busy, transport } = context;
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  // What is being read while an add works: the file (and its place among several), or the line
  // the program sends for each file of a folder.
  const [reading, setReading] = useState(null);
  // `sends`: [{ name, send(onLine) }], one call each, in order. The last add's answer goes as this
  // one starts; the sources held before it tell a file that was already there.
  const addAll = (sends) => {
    setResult(null);
    const known = (view?.sources ?? []).map((s) => s.id);
    return guardedInSheet(context.guard, setError, async () => {
      const added = [];
      const skipped = [];
      try {
        for (const [at, { name, send }] of sends.entries()) {
          setReading(sends.length > 1 ? `Reading ${name} (${at + 1} of ${sends.length})…` : `Reading ${name}…`);
          const answer = await send(setReading);
          added.push(...(answer?.added ?? []));
          skipped.push(...(answer?.skipped ?? []));
        }
      } finally {
        // A refusal stops the batch; what the adds before it kept is still said.
        setReading(null);
        if (added.length > 0 || skipped.length > 0) setResult({ added, skipped, known });
      }
    });
  };
  return (
    <section className="sheet">
      <div className="sheet-head">
        <h2>Add a source</h2>
      </div>
      <AddSourcePicker
        transport={transport}
        currentName={view?.name ?? ''}
        disabled={busy !== ''}
        servicePanel={<ReaderPanel context={context} />}
        onPaths={(paths) =>
          addAll(paths.map((path) => ({ name: path, send: (onLine) => transport.callWithProgress('add_source_path', { path }, onLine) })))
        }
        onUrls={(urls) => addAll(urls.map((url) => ({ name: url, send: () => transport.call('add_source_url', { url }) })))}
        onFiles={(files) => addAll(files.map((file) => ({ name: file.name, send: () => transport.addFile(file) })))}
        onResults={(from, stages) =>
          addAll([{ name: `the results of ${from}`, send: () => transport.call('add_source_results', { from, stages }) }])
        }
      />
      {reading ? (
        <p className="add-reading" role="status">
          <span className="spinner" aria-hidden="true" /> {reading}
        </p>
      ) : null}
      <ErrorLine text={error} />
      {result ? <AddResult answer={result} known={result.known} /> : null}
    </section>
  );
}

/** The Sources tab. */
export function SourcesTab({ context }) {
  return (
    <div className="sources-tab">
      <SectionIntro title="Give your crew the context">
        Add the sources your crew should read, and say which ones contain your instructions.
      </SectionIntro>
      <RulesSheet context={context} />
      <MemorySheet context={context} />
      <TemplatePanel context={context} />
      <SourcesSheet context={context} />
      <AddSheet context={context} />
    </div>
  );
}
