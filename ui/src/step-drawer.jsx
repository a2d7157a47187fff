// The step drawer at the foot of the focused step's details: questions about the result answered
// from the step's record with checked quotes, the person's notes for the step's next run, and the
// record of what the step was given when it ran.
import { useEffect, useState } from 'react';
import { Composer } from './composer.js';
import { useRevealOnPress } from './focus.js';
import { MarkdownView } from './markdown.js';
import { citationLabel, inputGroups, notesFor, quotesLine } from './review-wording.js';
import { Chip, Skeleton } from './widgets.jsx';
import { effortLabel, roleLabel, routeLabel } from './wording.js';

const BUSY_REASON = 'Wait for the current run to finish.';

const BASIS_LINES = {
  current:
    'This step ran before its inputs were recorded, so the model was shown the files as they are now.',
  rebuilt:
    'This step ran before its exact text was kept, so the model was shown the same files and results put back together. With very large inputs a part may differ from what the step saw.',
};

function AnswerBubble({ message, sources }) {
  const citations = Array.isArray(message.citations) ? message.citations : [];
  return (
    <div className="bubble answer">
      <MarkdownView text={String(message.text ?? '')} />
      {citations.length > 0 ? (
        <>
          <p className="meta cite-head">{quotesLine(citations)}</p>
          <ul className="cites">
            {citations.map((c, i) => (
              <li key={i} className={c.found ? 'found' : 'missing'}>
                {c.found ? <Chip tone="ok">Found</Chip> : <Chip tone="warn">Not found</Chip>}
                <span>
                  <span className="cite-src">{citationLabel(c.source, sources)}</span> <q>{c.quote}</q>
                  {!c.found && c.note ? ` ${c.note}` : null}
                </span>
              </li>
            ))}
          </ul>
        </>
      ) : (
        <p className="meta">It offered no quotes, so nothing in this answer has been checked.</p>
      )}
      {BASIS_LINES[message.basis] ? <p className="meta">{BASIS_LINES[message.basis]}</p> : null}
      <p className="meta who-line">{message.by}</p>
    </div>
  );
}

function AskPanel({ context, stage }) {
  const { view, busy, guard, transport, engine, track } = context;
  const [chat, setChat] = useState(null);
  const [question, setQuestion] = useState('');
  const [role, setRole] = useState('');
  const [sending, setSending] = useState(false);

  const load = () =>
    transport.call('step_chat', { stage: stage.id }).then(
      (list) => (Array.isArray(list) ? list : []),
      () => [],
    );
  useEffect(() => {
    let live = true;
    setChat(null);
    setRole('');
    load().then((list) => live && setChat(list));
    return () => {
      live = false;
    };
    // The chat is loaded afresh for each step.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transport, stage.id]);

  const others = [...new Set((view.plan?.team ?? []).map((t) => t.role))].filter((r) => r !== stage.owner_role);
  const send = async () => {
    let asked = false;
    setSending(true);
    await guard(async () => {
      await transport.run('ask_step', { engine, stage: stage.id, role, question }, track);
      asked = true;
    });
    setSending(false);
    if (asked) {
      setQuestion('');
      setChat(await load());
    }
  };
  const menu = (
    <select aria-label="Who answers" value={role} onChange={(e) => setRole(e.target.value)}>
      <option value="">{`${roleLabel(stage.owner_role)} (wrote it)`}</option>
      {others.map((r) => (
        <option key={r} value={r}>
          {roleLabel(r)}
        </option>
      ))}
    </select>
  );
  return (
    <div className="drawer talk" id={`drawer-ask-${stage.id}`}>
      <p className="muted">
        Ask where a figure came from, why a choice was made, or whether the files support a claim. A model answers from
        what this step was given and what it wrote. It did not watch the step run, so treat the answer as its account
        of the record. The quotes marked Found are checked against the stored text.
      </p>
      {chat && chat.length > 0 ? (
        <div className="thread" aria-live="polite">
          {chat.map((m, i) =>
            m.role === 'user' ? (
              <div key={i} className="bubble you">
                {m.text}
              </div>
            ) : (
              <AnswerBubble key={i} message={m} sources={view.sources} />
            ),
          )}
        </div>
      ) : null}
      <Composer
        label="Your question"
        sendLabel="Ask"
        placeholder="Where does the 84% come from?"
        value={question}
        onChange={setQuestion}
        onSend={send}
        blocked={busy !== '' || sending ? BUSY_REASON : ''}
        menu={menu}
      />
    </div>
  );
}

function NotePanel({ context, stage, hasResult }) {
  const { view, busy, guard, transport, engine, track } = context;
  const [text, setText] = useState('');
  const [scope, setScope] = useState('step');
  const [saved, setSaved] = useState(null);
  const [sending, setSending] = useState(false);
  const notes = notesFor(view.notes, stage.id);

  const save = async () => {
    let done = false;
    const savedScope = scope;
    setSending(true);
    await guard(async () => {
      await transport.call('add_note', { stage: savedScope === 'all' ? '' : stage.id, text });
      done = true;
    });
    setSending(false);
    if (done) {
      setText('');
      setSaved(savedScope);
    }
  };
  const menu = (
    <select aria-label="Who the note is for" value={scope} onChange={(e) => setScope(e.target.value)}>
      <option value="step">For this step</option>
      <option value="all">For every step</option>
    </select>
  );
  const runAgain =
    saved !== null && hasResult ? (
      <button
        type="button"
        disabled={busy !== '' || view.gate !== 'allowed'}
        onClick={() => guard(() => transport.run('run_stage', { engine, stageId: stage.id }, track))}
      >
        Run this step again
      </button>
    ) : null;
  return (
    <div className="drawer talk" id={`drawer-note-${stage.id}`}>
      <p className="muted">
        A note is your own instruction to this step, such as a date, a figure to use, or something to leave out. It
        goes into the step&rsquo;s next run, and the result does not change until you run the step again.
      </p>
      {notes.length > 0 ? (
        <ul className="notes">
          {notes.map((n) => (
            <li key={n.id}>
              <Chip tone="quiet">{n.stage ? 'This step' : 'Every step'}</Chip>
              <span>{n.text}</span>
              <button
                type="button"
                className="quiet"
                aria-label={`Remove the note: ${String(n.text ?? '').slice(0, 40)}`}
                onClick={() => guard(() => transport.call('remove_note', { id: n.id }))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <Composer
        label="New note"
        sendLabel="Save note"
        placeholder="Use 14 January as the board date."
        value={text}
        onChange={(value) => {
          setText(value);
          setSaved(null);
        }}
        onSend={save}
        blocked={busy !== '' || sending ? BUSY_REASON : ''}
        menu={menu}
        extra={runAgain}
      />
      {saved !== null ? (
        <p className="meta note-saved" role="status">
          {`Saved. It applies the next time this step runs${saved === 'all' ? ', and every other step' : ''}.`}
        </p>
      ) : null}
    </div>
  );
}

function Lines({ items }) {
  return items.map((line, i) => (
    <span key={i} className="given-line">
      {line}
    </span>
  ));
}

/** The record's description list: model, instructions, skills, notes and inputs by kind. */
function GivenList({ record }) {
  const rows = [
    ['Ran on', [`${routeLabel(record.route)}, ${record.model}, ${String(effortLabel(record.effort)).toLowerCase()} effort`]],
  ];
  if (record.guide) rows.push(['Its instructions', [record.guide]]);
  const skills = Array.isArray(record.skills) ? record.skills : [];
  if (skills.length > 0) rows.push(['Skills it used', [skills.join(', ')]]);
  const notes = Array.isArray(record.notes) ? record.notes : [];
  if (notes.length > 0) rows.push(['Your notes', notes.map((n) => n.text)]);
  const groups = inputGroups(record.inputs);
  rows.push(...groups);
  if (groups.length === 0) rows.push(['Files and results', ['None. It worked from the brief alone.']]);
  return (
    <dl className="given">
      {rows.map(([term, items]) => (
        <div key={term} className="given-group">
          <dt>{term}</dt>
          <dd>
            <Lines items={items} />
          </dd>
        </div>
      ))}
    </dl>
  );
}

function RecordPanel({ context, stage }) {
  const { view, transport } = context;
  const [record, setRecord] = useState(undefined);
  const count = (view.artifacts ?? []).length;
  useEffect(() => {
    let live = true;
    setRecord(undefined);
    transport.call('step_inputs', { stage: stage.id }).then(
      (answer) => live && setRecord(answer && typeof answer === 'object' ? answer : null),
      () => live && setRecord(null),
    );
    return () => {
      live = false;
    };
  }, [transport, stage.id, count]);
  let body;
  if (record === undefined) body = <Skeleton label="Opening the record" lines={3} />;
  else if (record === null) {
    body = (
      <p className="muted">
        Nothing was recorded for this result. It was made before Fernhive kept this record, or the step has not run.
      </p>
    );
  } else {
    body = (
      <>
        <p className="muted">
          What this step was given when it ran, from the record made at the time. Long files and results may have been
          cut to fit.
        </p>
        <GivenList record={record} />
      </>
    );
  }
  return (
    <div className="drawer talk" id={`drawer-record-${stage.id}`}>
      {body}
    </div>
  );
}

/**
 * The drawer of the focused step; `hasResult` tells whether the step has a result. Made afresh for
 * each step, so moving the focus closes the open panel and forgets what was typed.
 */
export function StepDrawer({ context, stage, hasResult }) {
  const [open, setOpen] = useState(null);
  const count = notesFor(context.view.notes, stage.id).length;
  const shown = !hasResult && open !== 'note' ? null : open;
  const reveal = useRevealOnPress(() => document.getElementById(`drawer-${shown}-${stage.id}`), { field: shown !== 'record' });
  const pill = (id, label, badge = 0) => (
    <button
      type="button"
      className={shown === id ? 'pill on' : 'pill'}
      aria-expanded={shown === id}
      aria-controls={shown === id ? `drawer-${id}-${stage.id}` : undefined}
      onClick={() => {
        if (shown !== id) reveal();
        setOpen(shown === id ? null : id);
      }}
    >
      {label}
      {badge > 0 ? (
        <>
          {' '}
          <span className="pill-count">{badge}</span>
        </>
      ) : null}
    </button>
  );
  return (
    <div className="steptalk">
      <div className="pills" role="group" aria-label="Question or instruct this step">
        {hasResult ? pill('ask', 'Ask about this result') : null}
        {pill('note', 'Add a note', count)}
        {hasResult ? pill('record', 'What it was given') : null}
      </div>
      {shown === 'ask' ? <AskPanel context={context} stage={stage} /> : null}
      {shown === 'note' ? <NotePanel context={context} stage={stage} hasResult={hasResult} /> : null}
      {shown === 'record' ? <RecordPanel context={context} stage={stage} /> : null}
    </div>
  );
}
