// The wizard's optional crew step: the outcome's crew, its recommended skills, the extra steps on
// offer (web research, polish, a clickable prototype) and the models of the writing and checking sides.
import { RoutePicker } from './route-picker.jsx';
import { POLISH_TEXT, WEB_RESEARCH_TEXT } from './skills-panel.jsx';
import { offersPolish, offersPrototype } from './wizard-rules.js';

const PROTOTYPE_TEXT =
  'One more step builds a few clickable screens of what is recommended, with sample data, to try in Fernhive’s own preview. If your sources include screenshots, it shows a before and an after. You review the code before it is used.';

/** One extra step on offer: a check box with its name in bold and what it does. */
function Extra({ title, text, checked, disabled = false, onChange }) {
  return (
    <label className="check rec">
      <input type="checkbox" disabled={disabled} checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>
        <strong>{title}</strong> <span className="muted">{text}</span>
      </span>
    </label>
  );
}

/**
 * The crew step over the wizard's `state`, changed through `dispatch` (named actions) and `set` (one
 * field). `team` is the outcome's crew; `webEnabled` whether a ready route can search the web;
 * `checking` the checking side in use and `automatic` the one chosen for the person.
 */
export function CrewStep({ transport, state, dispatch, set, team, webEnabled, checking, automatic, headingRef }) {
  const { outcome, recommended, chosenSkills, web, polish, prototype, runningCode, writing, chosenChecking } = state;
  const webText = !webEnabled
    ? 'Needs an OpenRouter, Anthropic or OpenAI key. Until then, add web page addresses as sources.'
    : outcome === 'social_publishing'
      ? 'Recommended for posts: first checks each platform’s current character limits, image sizes and hashtag norms on the web. Needs a paid model and adds a small search fee.'
      : WEB_RESEARCH_TEXT;
  return (
    <section className="wizard-screen">
      <h2 className="screen-title compact" ref={headingRef} tabIndex={-1}>
        Customize the crew
      </h2>
      <p className="lede muted">Writers make the work; checkers read it and raise problems for you to decide.</p>
      <ul className="crew-compact">
        {team.map((m) => (
          <li key={m.role} title={m.does}>
            <strong>{m.label}</strong>
            <span className={`side ${m.side}`}>{m.side === 'checking' ? 'Checks' : 'Writes'}</span>
          </li>
        ))}
      </ul>
      {recommended.length > 0 ? (
        <section className="recommended" aria-label="Skills">
          <h3>Skills</h3>
          {recommended.map((s) => (
            <Extra
              key={s.skill}
              title={s.label || s.skill}
              text={s.why}
              checked={chosenSkills.includes(s.skill)}
              onChange={(on) => dispatch({ type: 'chooseSkill', skill: s.skill, on })}
            />
          ))}
        </section>
      ) : null}
      <Extra title="Web research" text={webText} disabled={!webEnabled} checked={web === true && webEnabled} onChange={(on) => set('web', on)} />
      {offersPolish(outcome) ? (
        <Extra title="Polish the finished text" text={POLISH_TEXT} checked={polish} onChange={(on) => set('polish', on)} />
      ) : null}
      {offersPrototype(outcome, runningCode) ? (
        <Extra title="Add a clickable prototype" text={PROTOTYPE_TEXT} checked={prototype} onChange={(on) => set('prototype', on)} />
      ) : null}
      <details className="customize-models">
        <summary>
          {'Customize models '}
          <span className="muted">{`Writing: ${writing[1]} · Checking: ${checking[1] || 'automatic'}`}</span>
        </summary>
        <RoutePicker transport={transport} value={writing} onChange={(side) => set('writing', side)} label="Writing side" side="writing" />
        <RoutePicker
          transport={transport}
          value={checking}
          onChange={(side) => set('chosenChecking', chosenChecking === null && side.join('\n') === automatic.join('\n') ? null : side)}
          label="Checking side"
          side="checking"
        />
        {chosenChecking ? (
          <button type="button" className="ghost" onClick={() => set('chosenChecking', null)}>
            Use the automatic checking side
          </button>
        ) : null}
        <p className="muted">
          Checking works best on a model from a different maker than writing. After the project exists you can choose a
          model for each step.
        </p>
      </details>
    </section>
  );
}
