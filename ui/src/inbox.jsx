// The decision inbox: everything that waits for the person across all projects, read again every
// 5 seconds while the screen shows. Decisions are taken in the project; a card only leads there.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './wording.js';

export const INBOX_POLL_MS = 5000;

/** The key of an item on the screen: its project, kind and id together. */
export const inboxItemKey = (item) => JSON.stringify([item.project, item.kind, item.id]);

export function DecisionInbox({ transport, busy = false, onOpenItem, onHome }) {
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  const live = useRef(true);
  const pending = useRef(0);

  const read = useCallback(() => {
    pending.current += 1;
    transport.call('decision_inbox', {}).then(
      (next) => {
        pending.current -= 1;
        if (!live.current) return;
        setAnswer({ items: Array.isArray(next?.items) ? next.items : [], errors: Array.isArray(next?.errors) ? next.errors : [] });
        setError(null);
      },
      (failure) => {
        pending.current -= 1;
        if (live.current) setError(errorText(failure));
      },
    );
  }, [transport]);

  useEffect(() => {
    live.current = true;
    read();
    const timer = setInterval(() => {
      if (pending.current === 0) read();
    }, INBOX_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [read]);

  const items = answer?.items ?? [];
  const errors = answer?.errors ?? [];
  return (
    <section className="inbox" aria-label="Pending decisions across projects">
      <p className="lede">
        Every pending plan, action, review finding, stopped step and blocked judgment call, across your projects.
      </p>
      <div className="actions">
        <button type="button" className="ghost" disabled={busy} onClick={read}>
          Refresh decisions
        </button>
      </div>
      {transport.mocked ? (
        <p className="notice preview-note">Browser layout preview. Open the native app for real pending decisions.</p>
      ) : null}
      {error ? (
        <p className="notice error" role="alert">
          {error}
        </p>
      ) : null}
      {answer === null && !error ? (
        <p className="muted" role="status">
          Reading project decisions…
        </p>
      ) : null}
      {errors.map((entry, index) => (
        <p key={`${entry.project}:${index}`} className="notice error" role="alert">
          {`${entry.project}: ${entry.error}. Its pending decisions could not be loaded.`}
        </p>
      ))}
      {answer !== null && items.length === 0 && errors.length === 0 ? (
        <div className="hero board-clear">
          <h2 className="hero-title">Your board is clear.</h2>
          <p className="muted">Your agents have no decisions waiting for you.</p>
          <div className="actions">
            <button type="button" className="primary" onClick={onHome}>
              Open your projects
            </button>
          </div>
        </div>
      ) : null}
      {items.length > 0 ? (
        <ol className="decision-list">
          {items.map((item) => (
            <li key={inboxItemKey(item)} className="panel decision-card">
              <p className="eyebrow">{[item.tier, item.kind, item.project].join(' · ')}</p>
              <h3>{item.title}</h3>
              <p className="muted">Step: {item.stage}</p>
              <div className="actions">
                <button type="button" className="primary" disabled={busy} onClick={() => onOpenItem(item)}>
                  Review in project
                </button>
              </div>
            </li>
          ))}
        </ol>
      ) : null}
    </section>
  );
}
