// What an add of sources did: the sources added and skipped, and the warning about sources that try
// to instruct the AI.
import { cutSourceNote, injectionHead, sourceTitle, unreadReason, unreadSource } from './picker-wording.js';
import { Chip } from './widgets.jsx';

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

/**
 * What one or several adds added and skipped. A source kept without any text (an unreadable PDF) is
 * not listed as added: it is named as not read, with its notes, as the source list shows them. A
 * file whose content is a source already comes back as that source: one the project held before
 * (its id among `known`) or one that came earlier in the same answer is named as already there,
 * once, not as added again. A source added whose text is longer than a step is ever given says so.
 */
export function AddResult({ answer, known = [] }) {
  const before = new Set(known);
  const seen = new Set();
  const added = [];
  const already = [];
  for (const source of answer?.added ?? []) {
    const id = source?.id;
    if (id !== undefined && (before.has(id) || seen.has(id))) {
      if (!already.some((s) => s.id === id)) already.push(source);
      continue;
    }
    if (id !== undefined) seen.add(id);
    added.push(source);
  }
  const skipped = answer?.skipped ?? [];
  const read = added.filter((s) => !unreadSource(s));
  const unread = added.filter(unreadSource);
  return (
    <div className="add-result">
      {read.length > 0 ? (
        <p role="status">
          <Chip tone="ok">Added</Chip> {read.map(sourceTitle).join(', ')}
        </p>
      ) : null}
      {already.length > 0 ? (
        <p className="add-already" role="status">
          <Chip tone="quiet">Already there</Chip>{' '}
          {`${already.map(sourceTitle).join(', ')}: the same content is a source of this project already, so it is kept once.`}
        </p>
      ) : null}
      {read
        .filter((s) => cutSourceNote(s) !== null)
        .map((s, i) => (
          <p key={`cut-${s.id ?? s.name}-${i}`} className="add-cut" role="status">
            <Chip tone="warn">Partly sent</Chip> {`${sourceTitle(s)}: ${cutSourceNote(s)}`}
          </p>
        ))}
      {unread.map((s, i) => (
        <p key={`${s.id ?? s.name}-${i}`} className="add-unread" role="alert">
          <Chip tone="warn">Not read</Chip> {`${sourceTitle(s)}: ${unreadReason(s)}`}
        </p>
      ))}
      <InjectionWarning sources={added} />
      {skipped.map((s, i) => (
        <p key={`${s.name}-${i}`} className="field-error" role="alert">
          {s.reason}
        </p>
      ))}
    </div>
  );
}
