// What an add of sources did: the sources added and skipped, and the warning about sources that try
// to instruct the AI.
import { injectionHead, sourceTitle } from './picker-wording.js';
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
