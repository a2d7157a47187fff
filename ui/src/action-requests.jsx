// What the action policy holds back for the person: the guardrail strip above the project tabs and
// the "Waiting for you" requests of the Plan & work tab, each decided through decide_actions.
import { guardrailChips, requestVerb, tierLine } from './approval-wording.js';
import { roleLabel } from './wording.js';

const BY = 'Local user';

/** The line of chips that says what the project's guardrails and limits allow; "Details" calls
 * `onDetails`, which shows the run bar of Plan & work. */
export function GuardStrip({ view, onDetails }) {
  const chips = guardrailChips(view);
  if (!chips) return null;
  return (
    <p className="guard-strip" aria-label="Guardrails">
      {chips.map((chip, i) => (
        <span key={`${chip.text}-${i}`} className={['guard-chip', chip.tone].filter(Boolean).join(' ')}>
          {chip.text}
        </span>
      ))}
      <button type="button" className="link" onClick={onDetails}>
        Details
      </button>
    </p>
  );
}

export function ActionRequests({ context }) {
  const { view, busy, guard, transport } = context;
  const pending = view?.policy?.pending ?? [];
  if (pending.length === 0) return null;
  const decide = (ids, approve) => guard(() => transport.call('decide_actions', { ids, approve, by: BY }));
  const reversible = pending.filter((r) => r.tier === 'reversible');
  const isBusy = busy !== '';
  return (
    <section className="pending-actions" aria-label="Waiting for you">
      <h3>Waiting for you</h3>
      {pending.map((r) => (
        <div key={r.id} id={`decision-${r.id}`} className="notice">
          <div>
            <p>
              <strong>{`${roleLabel(r.action?.stage)} ${requestVerb(r.action?.tool)}`}</strong> {r.action?.target}
            </p>
            <p className="muted">{tierLine(r.tier)}</p>
          </div>
          <button type="button" disabled={isBusy} onClick={() => decide([r.id], true)}>
            Approve once
          </button>
          <button type="button" className="ghost" disabled={isBusy} onClick={() => decide([r.id], false)}>
            Reject
          </button>
        </div>
      ))}
      {reversible.length > 1 ? (
        <button type="button" disabled={isBusy} onClick={() => decide(reversible.map((r) => r.id), true)}>
          {`Approve all ${reversible.length} that can be undone`}
        </button>
      ) : null}
    </section>
  );
}
