// The Your crew tab of an open project: the brief, the crew, a ready-made plan, the step and role
// editor over the frame's draft plan, the skills drawer, and the model for each step with fallbacks.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useRevealOnPress } from './focus.js';
import { reviewsOnlyOwnRoute, assignmentOf } from './plan-graph.js';
import { guardedInSheet } from './project-work.js';
import { sameValue } from './project-view.js';
import { RoutePicker } from './route-picker.jsx';
import { SkillsPanel } from './skills-panel.jsx';
import { sideOf } from './step-status.js';
import { ErrorLine, Monogram, SectionIntro } from './widgets.jsx';
import { effortLabel, errorText, roleLabel, routeLabel } from './wording.js';

const NEW_ROLE = { route: 'R1', model: 'gpt-6-luna', effort: 'medium' };
const READY_WRITER = ['R12', 'anthropic/claude-haiku-5.5', 'medium'];

/** The lines of a refused save: one per sentence when the core answers a list. */
export function refusalLines(error) {
  return Array.isArray(error) ? error.map(errorText) : [errorText(error)];
}

/** The plan's stages with each chosen step's own assignment replaced (null drops it). */
export function effectiveStages(stages, choices) {
  return stages.map((stage) => {
    if (!Object.hasOwn(choices, stage.id)) return stage;
    const { uses: _dropped, ...rest } = stage;
    return choices[stage.id] === null ? rest : { ...rest, uses: choices[stage.id] };
  });
}

/** A step added by hand to `plan`. */
export function newStep(plan) {
  return { id: `step${plan.stages.length + 1}`, title: 'New step', owner_role: plan.team[0]?.role ?? '' };
}

/** A role added by hand to `plan`. */
export function newRole(plan) {
  return { role: `role${plan.team.length + 1}`, ...NEW_ROLE };
}

function ErrorList({ lines }) {
  if (lines.length === 0) return null;
  return (
    <ul className="field-error" role="alert">
      {lines.map((line, i) => (
        <li key={i}>{line}</li>
      ))}
    </ul>
  );
}

/** Runs a save through the guard; a refusal fills `setLines` and the notice reads `sentence`. */
function savingPlan(context, setLines, sentence, work) {
  return context.guard(async () => {
    try {
      await work();
      setLines([]);
    } catch (error) {
      setLines(refusalLines(error));
      throw new Error(sentence);
    }
  });
}

function CrewList({ view }) {
  const plan = view?.plan;
  if (!plan) {
    return <p className="empty-note">There is no plan yet. Ask the coordinator for one, or use a ready-made one.</p>;
  }
  return (
    <ul className="crew-list">
      {plan.team.map((a, i) => {
        const side = sideOf(view.role_info, a.role);
        const owned = plan.stages.filter((s) => s.owner_role === a.role).length;
        return (
          <li key={`${a.role}-${i}`} className="crew-row">
            <Monogram side={side} name={roleLabel(a.role)} />
            <div className="crew-main">
              <div>
                <strong>{roleLabel(a.role)}</strong>{' '}
                <span className={`side-tag ${side}`}>{side === 'checking' ? 'Checks' : 'Writes'}</span>
              </div>
              <p className="muted">{view.role_info?.[a.role]?.does ?? 'A role you added.'}</p>
            </div>
            <div className="crew-meta">
              <div>
                {owned} {owned === 1 ? 'step' : 'steps'}
              </div>
              <details>
                <summary>AI details</summary>
                <p>
                  {routeLabel(a.route)} · {a.model}
                  <br />
                  {effortLabel(a.effort)} effort
                </p>
              </details>
            </div>
          </li>
        );
      })}
    </ul>
  );
}

function ReadyMadeDrawer({ context }) {
  const { transport, busy, dirty } = context;
  const [cases, setCases] = useState([]);
  const [choice, setChoice] = useState('');
  const [writer, setWriter] = useState(READY_WRITER);
  const [error, setError] = useState(null);
  useEffect(() => {
    let live = true;
    transport.call('use_cases', {}).then(
      (list) => {
        if (!live) return;
        const listed = Array.isArray(list) ? list : [];
        setCases(listed);
        setChoice((c) => c || (listed.find((u) => u.id === 'case_study') ? 'case_study' : (listed[0]?.id ?? '')));
      },
      () => live && setCases([]),
    );
    return () => {
      live = false;
    };
  }, [transport]);
  const use = () =>
    guardedInSheet(context.guard, setError, async () => {
      const reviewer = await transport.call('default_reviewer', { route: writer[0] });
      await transport.call('use_workflow', { name: choice || 'case_study', author: writer, reviewer });
    });
  return (
    <div className="drawer">
      <p className="muted">
        Replace the plan with one of the ready-made ones. A different connected API provider is preferred for checking;
        otherwise a second pass uses the same provider.
      </p>
      <label>
        Use case
        <select value={choice} onChange={(e) => setChoice(e.target.value)}>
          {cases.map((u) => (
            <option key={u.id} value={u.id}>
              {u.name}
            </option>
          ))}
        </select>
      </label>
      <RoutePicker transport={transport} value={writer} onChange={setWriter} label="Writing side" side="writing" />
      <div className="actions">
        <button type="button" className="primary" disabled={busy !== '' || !writer[1] || dirty} onClick={use}>
          Use this plan
        </button>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

function StepEditor({ context }) {
  const { draft, setDraft, dirty, draftStale, endDraft, busy, transport } = context;
  const [lines, setLines] = useState([]);
  if (!draft) return null;
  const roles = draft.team.map((a) => a.role);
  const editStep = (i, change) => setDraft({ ...draft, stages: draft.stages.map((s, j) => (j === i ? { ...s, ...change } : s)) });
  const editRole = (i, change) => setDraft({ ...draft, team: draft.team.map((a, j) => (j === i ? { ...a, ...change } : a)) });
  const save = () =>
    savingPlan(context, setLines, 'The plan was not saved.', async () => {
      await transport.call('save_plan', { plan: draft });
      endDraft();
    });
  return (
    <div className="drawer step-editor">
      <h3>Steps</h3>
      {draft.stages.map((s, i) => {
        const owners = [...new Set([s.owner_role, ...roles])];
        return (
          <div key={i} className="editor-step">
            <div className="grid-row stage">
              <label>
                Step name
                <input value={s.id} onChange={(e) => editStep(i, { id: e.target.value })} />
              </label>
              <label>
                Step title
                <input value={s.title} onChange={(e) => editStep(i, { title: e.target.value })} />
              </label>
              <label>
                Who does it
                <select value={s.owner_role} onChange={(e) => editStep(i, { owner_role: e.target.value })}>
                  {owners.map((r) => (
                    <option key={r} value={r}>
                      {roleLabel(r)}
                    </option>
                  ))}
                </select>
              </label>
              <button
                type="button"
                className="ghost"
                aria-label={`Remove step ${s.id}`}
                onClick={() => setDraft({ ...draft, stages: draft.stages.filter((_, j) => j !== i) })}
              >
                Remove
              </button>
            </div>
            <label>
              Instructions for this step
              <textarea rows={2} value={s.guide ?? ''} onChange={(e) => editStep(i, { guide: e.target.value })} />
            </label>
          </div>
        );
      })}
      <div className="actions">
        <button type="button" className="ghost" onClick={() => setDraft({ ...draft, stages: [...draft.stages, newStep(draft)] })}>
          Add a step
        </button>
      </div>
      <h3>Crew roles</h3>
      {draft.team.map((a, i) => (
        <div key={i} className="grid-row team-role">
          <label>
            Role
            <input value={a.role} onChange={(e) => editRole(i, { role: e.target.value })} />
          </label>
          <RoutePicker
            transport={transport}
            value={[a.route, a.model, a.effort]}
            side={sideOf(context.view?.role_info, a.role)}
            onChange={([route, model, effort]) => editRole(i, { route, model, effort })}
          />
          <button
            type="button"
            className="ghost"
            aria-label={`Remove ${a.role}`}
            onClick={() => setDraft({ ...draft, team: draft.team.filter((_, j) => j !== i) })}
          >
            Remove
          </button>
        </div>
      ))}
      <div className="actions">
        <button type="button" className="ghost" onClick={() => setDraft({ ...draft, team: [...draft.team, newRole(draft)] })}>
          Add a role
        </button>
      </div>
      <div className="actions">
        <button type="button" className="primary" disabled={!dirty || busy !== ''} onClick={save}>
          Save the plan
        </button>
        {dirty ? <span className="muted">Unsaved edits. A saved edit needs a new approval.</span> : null}
        {dirty && draftStale ? (
          <>
            <span className="notice warn">
              The saved plan changed since you started editing. Saving replaces it with your edits.
            </span>
            <button type="button" className="ghost" onClick={endDraft}>
              Discard my edits
            </button>
          </>
        ) : null}
      </div>
      <ErrorList lines={lines} />
    </div>
  );
}

/** The "Model for each step" sheet: a model per step, the same-provider warning and the fallbacks. */
export function ModelsPerStep({ context }) {
  const { view, busy, transport } = context;
  const plan = view?.plan;
  const [choices, setChoices] = useState({});
  const [open, setOpen] = useState(null);
  const [lines, setLines] = useState([]);
  const stages = useMemo(() => effectiveStages(plan?.stages ?? [], choices), [plan, choices]);
  const sheet = useRef(null);
  const reveal = useRevealOnPress(() => sheet.current?.querySelector('.step-model .drawer'));
  if (!plan) return null;
  const isChecking = (role) => sideOf(view.role_info, role) === 'checking';
  const unchanged = sameValue(stages, plan.stages);
  const fallbacks = plan.fallbacks ?? [];
  const save = () =>
    savingPlan(context, setLines, 'The models were not saved.', async () => {
      await transport.call('save_plan', { plan: { ...plan, stages } });
      setChoices({});
      setOpen(null);
    });
  const choose = (stage, [route, model, effort]) => {
    const team = plan.team.find((a) => a.role === stage.owner_role);
    const same = team && team.route === route && team.model === model && team.effort === effort;
    setChoices((c) => ({ ...c, [stage.id]: same ? null : { route, model, effort } }));
  };
  return (
    <section className="sheet models-per-step" aria-label="Model for each step" ref={sheet}>
      <div className="sheet-head">
        <div>
          <h2>Model for each step</h2>
          <p className="muted">
            Each step uses its role&apos;s model until you choose another. A check works best on a different provider from
            the work it reads, because it is less likely to repeat the same mistake.
          </p>
        </div>
      </div>
      <ul className="step-models">
        {stages.map((stage) => {
          const a = assignmentOf(plan.team, stage);
          const side = sideOf(view.role_info, stage.owner_role);
          return (
            <li key={stage.id} className="step-model">
              <div className="step-model-row">
                <Monogram side={side} name={roleLabel(stage.owner_role)} />
                <div className="step-model-main">
                  <div>{stage.title}</div>
                  <p className="muted">
                    {roleLabel(stage.owner_role)}
                    {a ? ` · ${routeLabel(a.route)} ${a.model}, ${effortLabel(a.effort).toLowerCase()} effort` : ''}
                    {stage.uses ? ' · chosen for this step' : ''}
                  </p>
                </div>
                <button
                  type="button"
                  className="ghost"
                  aria-expanded={open === stage.id}
                  onClick={() => {
                    if (open !== stage.id) reveal();
                    setOpen(open === stage.id ? null : stage.id);
                  }}
                >
                  Change
                </button>
              </div>
              {reviewsOnlyOwnRoute(plan.team, stages, stage, isChecking) ? (
                <p className="notice warn same-provider">
                  This check is on the same provider as all the work it reads, so it is not an independent second opinion.
                </p>
              ) : null}
              {open === stage.id && a ? (
                <div className="drawer">
                  <RoutePicker
                    transport={transport}
                    value={[a.route, a.model, a.effort]}
                    side={side}
                    onChange={(value) => choose(stage, value)}
                  />
                  {stage.uses ? (
                    <button type="button" className="ghost" onClick={() => setChoices((c) => ({ ...c, [stage.id]: null }))}>
                      Use the {roleLabel(stage.owner_role)} default
                    </button>
                  ) : null}
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      <div className="stand-ins">
        <h3>If a provider fails</h3>
        {fallbacks.length > 0 ? (
          <>
            <p className="muted">
              If a writing step times out, hits a rate limit, or its provider is unavailable, it tries once more on the other
              provider. Checks stay where they are, so they remain a second opinion.
            </p>
            {fallbacks.map((f, i) => (
              <p key={i}>
                {roleLabel(f.role)} moves to {routeLabel(f.route)} {f.model}
              </p>
            ))}
          </>
        ) : (
          <p className="muted">
            A step that fails stops and waits for you. Turn this on and a writing step tries once more on the other provider.
          </p>
        )}
        <button
          type="button"
          disabled={busy !== ''}
          onClick={() => context.guard(() => transport.call('set_stand_ins', { on: fallbacks.length === 0 }))}
        >
          {fallbacks.length > 0 ? 'Turn this off' : 'Turn this on'}
        </button>
      </div>
      <div className="actions">
        <button type="button" className="primary" disabled={unchanged || busy !== ''} onClick={save}>
          Save the models
        </button>
      </div>
      <p className="muted">
        A change needs a new approval. Results already made stay as they are, so run a step again to use its new model.
      </p>
      <ErrorList lines={lines} />
    </section>
  );
}

/** The Your crew tab. */
export function CrewTab({ context }) {
  const { view, busy, dirty, draft, guard, transport, track, engine } = context;
  const [drawer, setDrawer] = useState(null);
  const drawers = useRef(null);
  const reveal = useRevealOnPress(() => drawers.current);
  const toggle = (which) => {
    if (drawer !== which) reveal();
    setDrawer(drawer === which ? null : which);
  };
  const hasPlan = Boolean(view?.plan);
  return (
    <div className="crew-tab">
      <SectionIntro title="A crew built around your brief">
        See who prepares and checks the work. Change the plan or AI settings when you need to.
      </SectionIntro>
      <section className="sheet">
        <div className="sheet-head">
          <h2>Your brief</h2>
        </div>
        <p className="brief ask-text">{view?.brief}</p>
      </section>
      <section className="sheet">
        <div className="sheet-head">
          <div>
            <h2>Your crew</h2>
            <p className="muted">
              Writers prepare the work. Checkers give it another pass. Choose a different provider for a more independent
              opinion.
            </p>
          </div>
        </div>
        <CrewList view={view} />
        <div className="actions">
          <button type="button" aria-expanded={drawer === 'ready'} onClick={() => toggle('ready')}>
            Use a ready-made plan
          </button>
          <button
            type="button"
            disabled={busy !== '' || dirty}
            onClick={() => guard(() => transport.run('propose_plan', { engine }, track))}
          >
            {hasPlan ? 'Ask the coordinator for a new plan' : 'Ask the coordinator for a plan'}
          </button>
          {draft ? (
            <button type="button" aria-expanded={drawer === 'edit'} onClick={() => toggle('edit')}>
              Edit steps and roles
            </button>
          ) : null}
          <button type="button" className="link" aria-expanded={drawer === 'tools'} onClick={() => toggle('tools')}>
            Skills and tools
          </button>
        </div>
        <p className="muted">A new or edited plan needs approval again before anything runs.</p>
        <div className="crew-drawers" ref={drawers}>
          {drawer === 'ready' ? <ReadyMadeDrawer context={context} /> : null}
          {drawer === 'edit' ? <StepEditor context={context} /> : null}
          {drawer === 'tools' ? <SkillsPanel context={context} /> : null}
        </div>
      </section>
      {hasPlan ? <ModelsPerStep context={context} /> : null}
    </div>
  );
}
