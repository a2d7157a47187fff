// The Memory screen: the person's notes for every project, the templates saved for all projects,
// and the way to the memory that one project keeps for itself under Sources.
import { useCallback, useEffect, useRef, useState } from 'react';
import { SharedTemplates } from './templates.jsx';
import { ErrorLine, SectionIntro } from './widgets.jsx';
import { errorText } from './wording.js';

export const MEMORY_NOTE_MAX = 2000;

/** Notes as rows, each with its text, "Edit" and "Remove"; the removal is named by the note's first 40 characters. */
export function NoteRows({ notes, disabled, buttonClass, removePrefix, onEdit, onRemove }) {
  return (
    <ul className="memory-notes">
      {notes.map((note) => (
        <li key={note.id} className="memory-note">
          <p>{note.text}</p>
          <div className="actions tight">
            <button type="button" className={buttonClass} disabled={disabled} onClick={() => onEdit(note)}>
              Edit
            </button>
            <button
              type="button"
              className={buttonClass}
              disabled={disabled}
              aria-label={`${removePrefix}${String(note.text).slice(0, 40)}`}
              onClick={() => onRemove(note)}
            >
              Remove
            </button>
          </div>
        </li>
      ))}
    </ul>
  );
}

export function MemoryScreen({ transport, projectName = null, onOpenProjectMemory }) {
  const [notes, setNotes] = useState(null);
  const [text, setText] = useState('');
  const [editing, setEditing] = useState(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState(null);
  const live = useRef(true);
  // The id being edited as of now, for a removal that ends while the person edits another note.
  const editingRef = useRef(null);
  editingRef.current = editing;

  const reload = useCallback(
    () =>
      transport.call('memory_list', {}).then(
        (list) => {
          if (!live.current) return;
          setNotes(Array.isArray(list) ? list : []);
          setError(null);
        },
        (failure) => {
          if (live.current) setError(errorText(failure));
        },
      ),
    [transport],
  );

  useEffect(() => {
    live.current = true;
    reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  const stopEditing = () => {
    setText('');
    setEditing(null);
  };

  const work = async (command, args, after) => {
    setWorking(true);
    try {
      await transport.call(command, args);
      if (!live.current) return;
      after();
      await reload();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setWorking(false);
    }
  };

  const save = () => work('memory_save', { text, replaceId: editing }, stopEditing);
  const remove = (id) =>
    work('memory_remove', { id }, () => {
      if (editingRef.current === id) stopEditing();
    });

  const isEditing = editing !== null;
  return (
    <div className="memory-page">
      <SectionIntro title="Remembered in every project">
        Your own notes for every crew: who you write for, your voice, words to avoid. Each step in each project is given
        them on its next run, before that project&apos;s own notes, which win where the two differ. They are your
        instructions, not checked facts.
      </SectionIntro>
      <section className="sheet" aria-label="Notes for every project">
        {notes === null ? (
          error ? null : <p className="muted">Loading.</p>
        ) : notes.length === 0 ? (
          <p className="empty-note">Nothing yet. Add what every crew should keep in mind.</p>
        ) : (
          <NoteRows
            notes={notes}
            disabled={working}
            buttonClass="quiet"
            removePrefix="Remove: "
            onEdit={(note) => {
              setText(note.text);
              setEditing(note.id);
            }}
            onRemove={(note) => remove(note.id)}
          />
        )}
        <label>
          {isEditing ? 'Change this note' : 'What should every crew remember?'}
          <textarea
            rows={3}
            maxLength={MEMORY_NOTE_MAX}
            placeholder="I write for small-business owners. Use plain English and US spelling."
            value={text}
            onChange={(event) => setText(event.target.value.slice(0, MEMORY_NOTE_MAX))}
          />
        </label>
        <div className="actions">
          <button type="button" className="primary" disabled={working || text.trim() === ''} onClick={save}>
            {isEditing ? 'Save changes' : 'Remember this'}
          </button>
          {isEditing ? (
            <button type="button" className="quiet" onClick={stopEditing}>
              Cancel
            </button>
          ) : null}
        </div>
        <ErrorLine text={error} />
        <p className="muted">
          Never add passwords or API keys: notes go to the AI with each step. Removing a note stops it going to future
          steps; earlier results and their records keep what they were given.
        </p>
      </section>
      <SharedTemplates transport={transport} />
      <section className="sheet" aria-label="Remembered in one project">
        <div className="sheet-head">
          <div>
            <h2>Remembered in one project</h2>
            <p className="muted">
              Each project also keeps its own memory and step notes, under Sources.
              {projectName === null ? ' Open a project to see its memory.' : null}
            </p>
          </div>
        </div>
        {projectName !== null ? (
          <div className="actions">
            <button type="button" className="quiet" onClick={onOpenProjectMemory}>
              {`Open ${projectName}'s memory`}
            </button>
          </div>
        ) : null}
      </section>
    </div>
  );
}
