// A project's sources as a list: size, warnings, the role each plays and removal.
import { sourceFacts, sourceTitle, typeTile } from './picker-wording.js';
import { Chip } from './widgets.jsx';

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
              title={locked ? 'A step has already used the sources. Use Start over to set up a new project without this one.' : undefined}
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
