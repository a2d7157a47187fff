// The wizard's first step: the outcome cards, one radio group that arrow keys move through.
import { OUTCOME_PROMISES, outcomeTitle } from './wizard-rules.js';
import { arrowStep } from './wording.js';

/**
 * `outcomes` are the cards in order and `outcome` the chosen one's id. An arrow key moves the choice
 * (`onMove(id)`) and its focus; a click picks a card (`onPick(id)`), which opens the brief.
 */
export function OutcomeStep({ outcomes, outcome, headingRef, cardsRef, onMove, onPick }) {
  const chosenIndex = Math.max(0, outcomes.findIndex((o) => o.id === outcome));
  const onCardKey = (event) => {
    const to = arrowStep(event.key, chosenIndex, outcomes.length);
    if (to === null) return;
    event.preventDefault();
    onMove(outcomes[to].id);
    cardsRef.current?.querySelectorAll('[role="radio"]')[to]?.focus();
  };
  return (
    <section className="wizard-screen">
      <h2 className="screen-title compact" ref={headingRef} tabIndex={-1}>
        What would you like help with?
      </h2>
      <p className="lede muted">Pick one to start. You can change the plan before anything runs.</p>
      <div className="cards outcomes" role="radiogroup" aria-label="Outcome" ref={cardsRef} onKeyDown={onCardKey}>
        {outcomes.map((o) => (
          <button
            key={o.id}
            type="button"
            role="radio"
            aria-checked={o.id === outcome}
            tabIndex={o.id === outcome ? 0 : -1}
            className={o.id === outcome ? 'choice on' : 'choice'}
            onClick={() => onPick(o.id)}
          >
            <strong>{outcomeTitle(o)}</strong>
            <span className="muted">{OUTCOME_PROMISES[o.id] ?? o.promise}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
