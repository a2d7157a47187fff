// The approval board: in one view, the steps and their models, the guardrails on what the crew may
// do, and what the plan may cost. Each guardrail and privacy change is saved at once; the approval
// itself is given by "Approve only" or "Approve and start", which the Plan & work tab carries out.
// The title and the footer with those buttons stay in view; the cards between them scroll.
import { useEffect, useRef, useState } from 'react';
import { useModelCatalog } from './catalog-hooks.js';
import { useDialogKeys } from './dialog-keys.js';
import { KeyCap } from './keycap.js';
import { assignmentOf } from './plan-graph.js';
import {
  costLine,
  dollarLimitApplies,
  dollarLimitLine,
  freeAllowanceLine,
  guardrailChoices,
  planParagraph,
  toolLabel,
} from './approval-wording.js';
import { roleLabel } from './wording.js';

const OPTIONS = [
  ['allow', 'Allow'],
  ['ask', 'Ask'],
  ['deny', 'Never'],
];

/** "Not changed:" and the reasons of a refusal (a list, or one sentence). */
function NotChanged({ reasons }) {
  if (!reasons || reasons.length === 0) return null;
  return (
    <div className="field-error" role="alert">
      <p>Not changed:</p>
      <ul>
        {reasons.map((r) => (
          <li key={r}>{r}</li>
        ))}
      </ul>
    </div>
  );
}
function Lock() {
  return (
    <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <rect x="3" y="7" width="10" height="7" rx="1.5" fill="currentColor" />
      <path d="M5 7V5a3 3 0 0 1 6 0v2" fill="none" stroke="currentColor" strokeWidth="1.6" />
    </svg>
  );
}
const reasonsOf = (error) => (Array.isArray(error) ? error.map(String) : [typeof error === 'string' ? error : String(error?.message ?? error)]);

function Choice({ legend, help, name, options, value, disabled, onChoose, note }) {
  return (
    <fieldset className="choice" disabled={disabled}>
      <legend>{legend}</legend>
      {help ? <p className="meta">{help}</p> : null}
      {options.map(([id, label]) => (
        <label key={id}>
          <input type="radio" name={name} checked={value === id} onChange={() => onChoose(id)} />
          {label}
        </label>
      ))}
      {note ? <p className="meta">{note}</p> : null}
    </fieldset>
  );
}

/** The cost estimate of the plan on show, asked again whenever the plan changes; stale answers are dropped. */
function useEstimate(transport, plan) {
  const [estimate, setEstimate] = useState(null);
  const key = JSON.stringify(plan ?? null);
  useEffect(() => {
    let current = true;
    setEstimate(null);
    transport.call('plan_preflight', {}).then(
      (answer) => current && setEstimate(answer),
      () => current && setEstimate(null),
    );
    return () => {
      current = false;
    };
  }, [transport, key]);
  return estimate;
}

export function ApprovalBoard({ context, onClose, onApprove, onApproveAndStart }) {
  const { view, busy, guard, transport, goTo } = context;
  const { catalog } = useModelCatalog(transport);
  const catalogName = (id) => catalog?.models?.find((m) => m.id === id)?.name ?? null;
  const plan = view.plan;
  const stages = plan.stages ?? [];
  const box = useRef(null);
  const [expanded, setExpanded] = useState(false);
  const [privacyError, setPrivacyError] = useState([]);
  const estimate = useEstimate(transport, plan);
  useDialogKeys(box, { onClose, onConfirm: onApproveAndStart, busy: busy !== '' });

  const guardrails = view.policy?.guardrails;
  const matrix = view.policy?.matrix ?? {};
  const roles = Object.keys(matrix);
  const tools = roles.length > 0 ? Object.keys(matrix[roles[0]]) : [];
  const isBusy = busy !== '';
  const approved = view.gate === 'allowed';
  const privacy = plan.privacy === 'no_retention' ? 'no_retention' : 'standard';

  const savePrivacy = (next) =>
    guard(async () => {
      try {
        await transport.call('save_plan', { plan: { ...plan, privacy: next } });
        setPrivacyError([]);
      } catch (error) {
        setPrivacyError(reasonsOf(error));
      }
    });

  const limit = view.project_limit;
  const used = limit ? Number(limit.spent) + Number(limit.held) : 0;
  const left = limit ? Math.max(0, Number(limit.cap) - used) : 0;
  const free = estimate ? freeAllowanceLine(estimate) : null;

  return (
    <div className="scrim">
      <div className="gate review-board" role="dialog" aria-modal="true" aria-labelledby="board-title" tabIndex={-1} ref={box}>
        <header>
          <p className="eyebrow">Your approval is needed</p>
          <h2 id="board-title">Review the plan</h2>
        </header>
        <div className="board-body">
          <section className="board-card" aria-label="The plan">
            <h3>The plan</h3>
            <p>
              <strong>{`${stages.length} steps.`}</strong>
              {planParagraph(plan, view.role_info, catalogName)}
            </p>
            {(view.will_skip ?? []).map((s) => (
              <p key={s.id} className="notice warn">
                <span>{`“${s.title}” will be skipped: the step it works on is no longer in the plan. The rest of the run goes on without it.`}</span>
              </p>
            ))}
            <button type="button" className="link" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
              {expanded ? 'Hide the steps' : 'See every step'}
            </button>
            {expanded ? (
              <ol className="board-steps">
                {stages.map((s) => {
                  const model = assignmentOf(plan.team, s)?.model;
                  return (
                    <li key={s.id}>
                      {s.title}
                      <span className="muted">
                        {' '}
                        · {roleLabel(s.owner_role)}
                        {model ? ` · ${model}` : ''}
                      </span>
                    </li>
                  );
                })}
              </ol>
            ) : null}
            <details>
              <summary>Brief</summary>
              <p>{plan.brief}</p>
            </details>
          </section>
          <section className="board-card" aria-label="Guardrails">
            <h3>Guardrails</h3>
            {!guardrails ? (
              <p className="muted">Loading the guardrails.</p>
            ) : (
              <>
                {guardrailChoices(stages).map((c) => {
                  const value = guardrails[c.key];
                  const marked = value === 'ask_each_time' ? 'ask' : value === 'never' ? 'never' : null;
                  return (
                    <Choice
                      key={c.key}
                      legend={c.label}
                      help={c.help}
                      name={c.key}
                      value={marked}
                      disabled={isBusy}
                      options={[
                        ['ask', ' Ask me each time'],
                        ['never', ' Never'],
                      ]}
                      note={value === 'varies_by_role' ? 'Set per role below' : null}
                      onChoose={(id) => guard(() => transport.call('set_guardrail', { tool: c.tool, ask: id === 'ask' }))}
                    />
                  );
                })}
                <Choice
                  legend="What AI providers may keep"
                  help="Your brief, sources and results are sent to the AI provider for each step."
                  name="privacy"
                  value={privacy}
                  disabled={isBusy}
                  options={[
                    ['standard', ' Their own policy'],
                    ['no_retention', ' Nothing'],
                  ]}
                  note={
                    privacy === 'no_retention'
                      ? 'Every step runs on OpenRouter, sent only to endpoints that keep no prompts or answers. Web research is off, because the search is not covered.'
                      : null
                  }
                  onChoose={savePrivacy}
                />
                <NotChanged reasons={privacyError} />
                <p className="locked">
                  <Lock /> Run commands on this computer: never.
                </p>
                {guardrails.checkers_read_only ? (
                  <p className="locked">
                    <Lock /> Checkers can read the work, never change it.
                  </p>
                ) : null}
                <details>
                  <summary>Set per role</summary>
                  <table className="table policy-table">
                    <thead>
                      <tr>
                        <th scope="col">Role</th>
                        {tools.map((t) => (
                          <th key={t} scope="col">
                            {toolLabel(t)}
                          </th>
                        ))}
                      </tr>
                    </thead>
                    <tbody>
                      {roles.map((role) => (
                        <tr key={role}>
                          <th scope="row">{roleLabel(role)}</th>
                          {tools.map((t) => (
                            <td key={t}>
                              <select
                                aria-label={`${roleLabel(role)}: ${toolLabel(t)}`}
                                value={matrix[role][t]}
                                disabled={approved || isBusy || t === 'shell'}
                                onChange={(e) =>
                                  guard(() =>
                                    transport.call('set_action_policy', {
                                      matrix: { ...matrix, [role]: { ...matrix[role], [t]: e.target.value } },
                                    }),
                                  )
                                }
                              >
                                {OPTIONS.map(([id, label]) => (
                                  <option key={id} value={id}>
                                    {label}
                                  </option>
                                ))}
                              </select>
                            </td>
                          ))}
                        </tr>
                      ))}
                    </tbody>
                  </table>
                  <p className="meta">Sending, deleting and installing can never be set to Allow; each one asks you. Checkers stay read-only.</p>
                </details>
              </>
            )}
          </section>
          <section className="board-card" aria-label="Cost and limits">
            <h3>Cost and limits</h3>
            {!estimate ? (
              <p className="muted">Working out what this plan would cost.</p>
            ) : (
              <>
                <p>
                  <strong>{`${estimate.steps} steps`}</strong>, one request each at least; a revision or a second opinion adds more.
                </p>
                <ul className="board-models">
                  {(estimate.models ?? []).map(([model, n]) => (
                    <li key={model}>
                      {catalogName(model) ?? model} <span className="muted">{`· ${n} ${n === 1 ? 'step' : 'steps'}`}</span>
                    </li>
                  ))}
                </ul>
                <p className="cost-line">{costLine(estimate)}</p>
                {free ? <p className={free.warn ? 'notice warn' : 'meta'}>{free.text}</p> : null}
              </>
            )}
            {limit && dollarLimitApplies(view.plan) ? (
              <p>
                Paid models in this project stop at <strong>{`$${Number(limit.cap).toFixed(2)}`}</strong>
                {`; $${used.toFixed(2)} is used so far.`}
              </p>
            ) : limit ? (
              <p>{dollarLimitLine(limit, view.plan)}</p>
            ) : null}
            {limit && dollarLimitApplies(view.plan) && typeof estimate?.max_usd === 'number' && estimate.max_usd > left ? (
              <p className="notice warn">
                <span>{`This plan could cost up to $${estimate.max_usd.toFixed(2)}, more than the $${left.toFixed(2)} left under the limit. Steps pause when it is reached, until you raise it.`}</span>
              </p>
            ) : null}
            <p className="meta">
              {view.budget
                ? `This project stops at ${new Intl.NumberFormat('en-US').format(view.budget.limit)} tokens.`
                : 'No token limit is set for this project; the limit shared by all projects still applies.'}{' '}
              <button
                type="button"
                className="link"
                onClick={() => {
                  onClose();
                  goTo('usage', 'project-limit');
                }}
              >
                Change limits
              </button>
            </p>
          </section>
        </div>
        <footer className="gate-actions board-footer">
          <p className="muted">Changing the plan, sources, guardrails or limits needs a new approval.</p>
          <button type="button" className="ghost" onClick={onClose}>
            Cancel <kbd>Esc</kbd>
          </button>
          <button type="button" disabled={isBusy} onClick={onApprove}>
            Approve only
          </button>
          <button type="button" className="primary" disabled={isBusy} onClick={onApproveAndStart}>
            Approve and start <KeyCap keys="Ctrl+⏎" />
          </button>
        </footer>
      </div>
    </div>
  );
}
