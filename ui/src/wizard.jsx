// The new-project wizard, also used to continue from another project's results and to start a
// project over: outcome, brief, name, rules, sources, crew and models, then "Create project" runs the
// creation sequence, which creates and configures the project without running or charging anything.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { cutSourceNote } from './picker-wording.js';
import { useReadyRoutes } from './ready-routes.js';
import { AddResult } from './source-results.jsx';
import {
  CUSTOM_OUTCOME,
  automaticChecking,
  createAndConfigure,
  nameFollowsRule,
  nameFromBrief,
  needsListedModel,
  writingSide,
} from './wizard-rules.js';
import { BriefStep } from './wizard-brief.jsx';
import { CrewStep } from './wizard-crew.jsx';
import { OutcomeStep } from './wizard-outcome.jsx';
import { wizardReducer, wizardStart } from './wizard-state.js';
import { Panel } from './widgets.jsx';
import { errorText } from './wording.js';

const WEB_ROUTES = ['R12', 'R3', 'R5'];

function Stepper({ steps, current }) {
  return (
    <ol className="stepper" aria-label="Progress">
      {steps.map((title, i) => (
        <li key={title} className={i < current ? 'past' : i === current ? 'now' : undefined} aria-current={i === current ? 'step' : undefined}>
          <span className="dot" aria-hidden="true">
            {i < current ? '✓' : i + 1}
          </span>
          {title}
        </li>
      ))}
    </ol>
  );
}

const plural = (n, one, many) => (n === 1 ? one : many);

/**
 * `mode` is "new", "continue" or "restart"; `next` and `nextName` the continuation and its suggested
 * name; `seed` the Start over seed. `openProject(name)` opens a project (resolving false when the core refused); `onBack` leaves the wizard.
 */
export function Wizard({ transport, mode = 'new', next = null, nextName = '', seed = null, core, openProject, onBack }) {
  const [state, dispatch] = useReducer(wizardReducer, { mode, next, nextName, seed }, wizardStart);
  const set = useCallback((field, value) => dispatch({ type: 'set', field, value }), []);
  const {
    outcome,
    name,
    nameTyped,
    brief,
    rules,
    kept,
    staged,
    step,
    writing,
    chosenChecking,
    web,
    polish,
    prototype,
    runningCode,
    useCases,
    casesIn,
    chosenSkills,
    creating,
    error,
    report,
    firstModels,
  } = state;
  // While the project is made, what is being read from its sources.
  const [reading, setReading] = useState(null);
  const readyPairs = useReadyRoutes(transport);
  const ready = (readyPairs ?? []).map(([r]) => r);
  const readyKey = ready.join(',');

  const firstAsked = useRef(new Map());
  /** The first model `route_models` lists for a route ('' when none or refused); asked once per route. */
  const askFirst = useCallback(
    (route) => {
      if (!firstAsked.current.has(route)) {
        const asked = transport.call('route_models', { route }).then(
          (list) => (Array.isArray(list) && typeof list[0] === 'string' ? list[0] : ''),
          () => '',
        );
        firstAsked.current.set(route, asked);
        asked.then((model) => dispatch({ type: 'firstModel', route, model }));
      }
      return firstAsked.current.get(route);
    },
    [transport],
  );
  const firstKnown = (route) => firstModels[route] ?? '';

  useEffect(() => {
    transport.call('running_code_allowed', {}).then(
      (on) => set('runningCode', on === true),
      () => set('runningCode', false),
    );
    transport.call('use_cases', {}).then(
      (list) => dispatch({ type: 'casesRead', list: Array.isArray(list) ? list : [] }),
      (e) => dispatch({ type: 'casesRefused', error: errorText(e) }),
    );
  }, [transport, set]);

  // The writing side follows the ready routes; a route without a model of its own takes its first listed.
  useEffect(() => {
    set('writing', (current) => writingSide(ready, current));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readyKey]);
  useEffect(() => {
    const [route, model] = writing;
    if (model !== '' || !needsListedModel(route)) return;
    askFirst(route).then((first) =>
      set('writing', (current) => (current[0] === route && current[1] === '' ? [route, first, current[2]] : current)),
    );
  }, [writing, askFirst, set]);
  const automatic = automaticChecking(ready, writing, firstKnown);
  useEffect(() => {
    const other = ready.find((r) => r !== writing[0]);
    if (other !== undefined && needsListedModel(other)) askFirst(other);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readyKey, writing[0], askFirst]);
  const checking = chosenChecking ?? automatic;

  // The name follows the outcome and the brief until the person types one.
  const firstRender = useRef(true);
  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    if (!nameTyped) set('name', nameFromBrief(brief, outcome));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [outcome, brief]);

  const record =
    outcome === 'custom' ? CUSTOM_OUTCOME : useCases.find((u) => u.id === outcome) ?? null;
  const roles = (record?.team ?? []).map((m) => m.role);
  const rolesKey = roles.join(',');
  useEffect(() => {
    if (roles.length === 0) {
      dispatch({ type: 'skillsFound', list: [] });
      return undefined;
    }
    let live = true;
    transport.call('recommended_skills', { roles }).then(
      (list) => {
        if (!live) return;
        dispatch({ type: 'skillsFound', list: Array.isArray(list) ? list : [] });
      },
      () => live && set('recommended', []),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transport, rolesKey]);

  const custom = outcome === 'custom';
  const steps = custom ? ['Choose an outcome', 'Your brief'] : ['Choose an outcome', 'Your brief', 'Customize the crew (optional)'];
  const nameOk = nameFollowsRule(name);
  const canGo = nameOk && brief.trim() !== '' && !creating;
  const webEnabled = WEB_ROUTES.some((r) => ready.includes(r));

  // Focus: the chosen card on the first step, the brief box on the brief step, else the heading.
  const cards = useRef(null);
  const heading = useRef(null);
  const briefBox = useRef(null);
  useLayoutEffect(() => {
    if (report) return;
    if (step === 0) cards.current?.querySelector('[aria-checked="true"]')?.focus();
    else if (step === 1) briefBox.current?.focus();
    else heading.current?.focus();
  }, [step, casesIn, report]);

  const latest = useRef({});
  latest.current = { writing, chosenChecking, ready };
  const resolveSides = async () => {
    const fill = async ([route, model, effort]) =>
      model === '' && needsListedModel(route) ? [route, await askFirst(route), effort] : [route, model, effort];
    const { writing: w0, chosenChecking: chosen, ready: readyNow } = latest.current;
    const w = await fill(w0);
    if (chosen) return [w, await fill(chosen)];
    return [w, await fill(automaticChecking(readyNow, w))];
  };

  const create = async () => {
    if (!canGo) return;
    dispatch({ type: 'createStarted' });
    setReading(null);
    const result = await createAndConfigure({
      call: transport.call,
      addFile: transport.addFile,
      callWithProgress: transport.callWithProgress,
      onReading: setReading,
      core,
      sides: resolveSides,
      setup: {
        mode,
        from: seed?.from,
        name,
        brief,
        rules,
        kept,
        staged,
        outcome,
        web: web === true && webEnabled,
        polish,
        prototype,
        runningCode,
        skills: chosenSkills,
      },
    });
    setReading(null);
    dispatch({ type: 'createEnded', created: result.created, error: result.error });
    if (!result.created) return;
    // A project that exists never leaves the wizard on its steps: when it cannot be opened, the report
    // offers to open it again. A file only partly sent to a step is said there first, as Sources says it.
    const partly = result.added.some((source) => cutSourceNote(source) !== null);
    if (result.skipped.length === 0 && result.problems.length === 0 && !partly && (await openProject(name)) !== false) {
      return;
    }
    set('report', result);
  };

  if (report) {
    return (
      <div className="home wizard">
        <h1 className="screen-title">Project created</h1>
        <Panel title={name}>
          <AddResult answer={report} />
          {report.problems.map((line) => (
            <p key={line} className="field-error" role="alert">
              {line}
            </p>
          ))}
          <div className="actions">
            <button type="button" className="primary" onClick={() => openProject(name)}>
              Open the project
            </button>
          </div>
        </Panel>
      </div>
    );
  }

  const backLabel =
    step > 0 ? 'Back' : mode === 'continue' ? `Back to ${next.from}` : mode === 'restart' ? 'Back to the original project' : 'All projects';
  const outcomes = [...useCases, CUSTOM_OUTCOME];
  const wantsFiles = record === null || record.wants_files !== false;
  const status =
    brief.trim() === ''
      ? 'Say what you want made to continue.'
      : !nameOk
        ? 'The project name needs fixing to continue.'
        : 'Nothing runs until you approve the plan.';

  return (
    <div className="home wizard">
      <button type="button" className="link" disabled={creating} onClick={() => (step > 0 ? set('step', step - 1) : onBack())}>
        {backLabel}
      </button>
      {mode === 'continue' ? (
        <p className="notice restart-note">
          Continuing from <strong>{next.from}</strong>.{' '}
          {`${(next.stages ?? []).length} ${plural((next.stages ?? []).length, 'result is', 'results are')} ready to use as sources, and the two projects will be linked.`}
        </p>
      ) : null}
      {mode === 'restart' ? (
        <p className="notice restart-note">
          Starting over from <strong>{seed.from}</strong>.{' '}
          {`Your brief and ${kept.length} ${plural(kept.length, 'source is', 'sources are')} ready to reuse. The original project stays unchanged.`}
        </p>
      ) : null}
      <Stepper steps={steps} current={step} />

      {step === 0 ? (
        <OutcomeStep
          outcomes={outcomes}
          outcome={outcome}
          headingRef={heading}
          cardsRef={cards}
          onMove={(id) => set('outcome', id)}
          onPick={(id) => dispatch({ type: 'pickOutcome', outcome: id })}
        />
      ) : null}
      {step === 1 ? (
        <BriefStep
          transport={transport}
          state={state}
          dispatch={dispatch}
          set={set}
          mode={mode}
          askKey={readyPairs !== null && ready.length === 0}
          nameOk={nameOk}
          wantsFiles={wantsFiles}
          headingRef={heading}
          briefRef={briefBox}
        />
      ) : null}
      {step === 2 && !custom ? (
        <CrewStep
          transport={transport}
          state={state}
          dispatch={dispatch}
          set={set}
          team={record?.team ?? []}
          webEnabled={webEnabled}
          checking={checking}
          automatic={automatic}
          headingRef={heading}
        />
      ) : null}

      {error ? (
        <p className="notice error" role="alert">
          {error}
        </p>
      ) : null}

      {step >= 1 ? (
        <div className="wizard-footer">
          <p className="meta" role="status">
            {creating && reading ? (
              <>
                <span className="spinner" aria-hidden="true" /> {reading}
              </>
            ) : (
              status
            )}
          </p>
          <div className="actions">
            <button type="button" className="ghost" disabled={creating} onClick={onBack}>
              Cancel
            </button>
            {step === 1 && !custom ? (
              <button type="button" disabled={!canGo} onClick={() => set('step', 2)}>
                Customize the crew
              </button>
            ) : null}
            <button type="button" className="primary" disabled={!canGo} onClick={create}>
              {creating ? 'Creating' : mode === 'restart' ? 'Start fresh project' : 'Create project'}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
