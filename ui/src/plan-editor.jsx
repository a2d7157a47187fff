// The plan editor of Plan & work, shown before approval: untick steps, add missing ones, watch the flow
// redraw, and save the whole plan at once; or hand the job to the coordinator with a fixed instruction.
// The edits live only in the page until they are saved.
import { useMemo, useState } from 'react';
import { refusalLines } from './crew.jsx';
import { waitingFor } from './plan-graph.js';
import {
  addedStepMeta,
  dropAdded,
  effectiveSteps,
  extendedTeam,
  formBlock,
  roleOptions,
  savedStepMeta,
  stepFromForm,
} from './plan-shape.js';
import { StepDiagram } from './step-diagram.jsx';
import { sideOf } from './step-status.js';
import { Chip, Monogram } from './widgets.jsx';
import { roleLabel } from './wording.js';

export const ADAPT_MESSAGE =
  'Look at my ask in the brief. Change the steps to fit it: leave out steps the ask does not need, add steps it asks for (for example a small prototype), and leave the others alone. Give every step you add full instructions.';

const NOT_SAVED = 'The steps were not saved.';

function emptyForm(role) {
  return { name: '', role, after: '', guide: '' };
}

function AddStepForm({ options, effective, onAdd }) {
  const [form, setForm] = useState(() => emptyForm(options[0]?.[0] ?? ''));
  const set = (key) => (e) => setForm((f) => ({ ...f, [key]: e.target.value }));
  const blocked = formBlock(form);
  const add = () => {
    onAdd(form);
    setForm((f) => emptyForm(f.role));
  };
  return (
    <details className="shape-add">
      <summary>Add a step</summary>
      <div className="shape-form form">
        <label>
          Name <input type="text" maxLength={80} placeholder="Build a small prototype" value={form.name} onChange={set('name')} />
        </label>
        <label>
          Who does it
          <select value={form.role} onChange={set('role')}>
            {options.map(([role, label]) => (
              <option key={role} value={role}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Runs after
          <select value={form.after} onChange={set('after')}>
            <option value="">The last step</option>
            {effective.map((s) => (
              <option key={s.id} value={s.id}>
                {s.title}
              </option>
            ))}
          </select>
        </label>
        <label>
          What it should do{' '}
          <textarea
            rows={3}
            maxLength={1200}
            spellCheck={false}
            placeholder="Build a small clickable prototype of what the recommendation proposes, as files in this folder."
            value={form.guide}
            onChange={set('guide')}
          />
        </label>
        <div className="actions">
          <button type="button" className="primary" disabled={blocked !== ''} onClick={add}>
            Add step
          </button>
          <span className="meta" role="status">
            {blocked}
          </span>
        </div>
      </div>
    </details>
  );
}

/** "Shape the steps": the plan editor. `onTalk` opens the coordinator panel. */
export function PlanEditor({ context, onTalk }) {
  const { view, busy, guard, transport, engine, track } = context;
  const plan = view.plan;
  const stages = plan.stages ?? [];
  const team = plan.team ?? [];
  const [removed, setRemoved] = useState([]);
  const [added, setAdded] = useState([]);
  const [errors, setErrors] = useState([]);

  const effective = useMemo(() => effectiveSteps(stages, removed, added), [stages, removed, added]);
  const changed = removed.length > 0 || added.length > 0;
  const options = roleOptions(team, roleLabel);
  const side = (role) => sideOf(view.role_info, role);

  const toggle = (id) => setRemoved((r) => (r.includes(id) ? r.filter((x) => x !== id) : [...r, id]));
  const add = (form) => {
    const taken = [...stages.map((s) => s.id), ...added.map((s) => s.id)];
    setAdded((list) => [...list, stepFromForm(form, taken, effective)]);
  };
  const undo = () => {
    setRemoved([]);
    setAdded([]);
    setErrors([]);
  };
  const save = () =>
    guard(async () => {
      const next = { ...plan, stages: effective, team: extendedTeam(team, effective, (role) => side(role) === 'writing') };
      try {
        await transport.call('save_plan', { plan: next });
      } catch (error) {
        setErrors(refusalLines(error));
        throw new Error(NOT_SAVED);
      }
      undo();
    });
  const adapt = async () => {
    let ok = false;
    await guard(async () => {
      await transport.run('coordinator_say', { engine, role: '', message: ADAPT_MESSAGE }, track);
      ok = true;
    });
    if (ok) onTalk();
  };

  const flowSteps = effective.map((s, i) => ({
    id: s.id,
    title: s.title,
    role: s.owner_role,
    side: side(s.owner_role),
    needs: waitingFor(effective, i),
  }));
  const waiting = Object.fromEntries(effective.map((s) => [s.id, 'waiting']));

  return (
    <section className="sheet shape" aria-label="Shape the steps">
      <div className="sheet-head">
        <div>
          <h2>Shape the steps</h2>
          <p className="muted">
            Tick the steps you want, add the ones that are missing, and look at the flow. Nothing runs until you approve the
            plan.
          </p>
        </div>
        <button
          type="button"
          className="ghost"
          disabled={busy !== ''}
          title="The coordinator reads your ask and proposes changes you can apply"
          onClick={adapt}
        >
          Adapt to my ask
        </button>
      </div>
      <ul className="shape-list">
        {stages.map((s, i) => {
          const off = removed.includes(s.id);
          return (
            <li key={s.id}>
              <label className={off ? 'shape-row off' : 'shape-row'}>
                <input type="checkbox" checked={!off} onChange={() => toggle(s.id)} />
                <Monogram side={side(s.owner_role)} name={roleLabel(s.owner_role)} />
                <span className="shape-text">
                  <strong>{s.title}</strong>
                  <span className="meta">{savedStepMeta(stages, i, roleLabel)}</span>
                </span>
              </label>
            </li>
          );
        })}
        {added.map((s) => (
          <li key={s.id} className="shape-row added">
            <Chip tone="info">New</Chip>
            <Monogram side={side(s.owner_role)} name={roleLabel(s.owner_role)} />
            <span className="shape-text">
              <strong>{s.title}</strong>
              <span className="meta">{addedStepMeta(s, stages, added, roleLabel)}</span>
            </span>
            <button type="button" className="quiet" onClick={() => setAdded((list) => dropAdded(list, s.id))}>
              Remove step
            </button>
          </li>
        ))}
      </ul>
      <AddStepForm options={options} effective={effective} onAdd={add} />
      <figure className="shape-flow" aria-label="How the steps will flow">
        <figcaption className="meta">How it will flow</figcaption>
        <StepDiagram steps={flowSteps} status={waiting} focused={null} onPick={() => {}} />
      </figure>
      <div className="actions shape-bar">
        <button type="button" className="primary" disabled={!changed || busy !== '' || effective.length === 0} onClick={save}>
          Save these steps
        </button>
        <button type="button" className="ghost" disabled={!changed} onClick={undo}>
          Undo my changes
        </button>
        <span className="meta">
          {changed
            ? `${effective.length} of the steps will run. Saving needs a new approval.`
            : `${stages.length} steps will run.`}
        </span>
      </div>
      {errors.length > 0 ? (
        <ul className="field-error" role="alert">
          {errors.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
