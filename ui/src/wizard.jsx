// The new-project wizard, also used to continue from another project's results and to start a
// project over: outcome, brief, name, rules, sources, crew and models, then "Create project" runs the
// creation sequence, which creates and configures the project without running or charging anything.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { KEYS_CHANGED, useReadyRoutes } from './ready-routes.js';
import { RoutePicker } from './route-picker.jsx';
import { POLISH_TEXT, WEB_RESEARCH_TEXT } from './skills-panel.jsx';
import { SourceList } from './source-list.jsx';
import { AddSourcePicker } from './source-picker.jsx';
import { AddResult } from './source-results.jsx';
import {
  CUSTOM_OUTCOME,
  NAME_RULE,
  OUTCOME_PROMISES,
  SAMPLE_BRIEFS,
  automaticChecking,
  createAndConfigure,
  nameFollowsRule,
  nameFromBrief,
  needsListedModel,
  offersPolish,
  offersPrototype,
  outcomeTitle,
  stagedLabel,
  writingSide,
} from './wizard-rules.js';
import { wizardReducer, wizardStart } from './wizard-state.js';
import { Chip, ErrorLine, Panel, onEnter } from './widgets.jsx';
import { arrowStep, errorText } from './wording.js';

const RULES_LIMIT = 6000;
const WEB_ROUTES = ['R12', 'R3', 'R5'];
const PROTOTYPE_TEXT =
  'One more step builds a few clickable screens of what is recommended, with sample data, to try in Fernhive’s own preview. If your sources include screenshots, it shows a before and an after. You review the code before it is used.';

/** The notice that asks for an OpenRouter key while no AI service is connected. */
function ConnectKey({ transport }) {
  const [key, setKey] = useState('');
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState(null);
  const save = () => {
    if (key.trim() === '' || checking) return;
    setChecking(true);
    transport.call('save_key', { route: 'R12', key }).then(
      () => {
        setChecking(false);
        setError(null);
        setKey('');
        window.dispatchEvent(new Event(KEYS_CHANGED));
      },
      (e) => {
        setChecking(false);
        setError(errorText(e));
      },
    );
  };
  return (
    <div className="notice connect-key">
      <p>
        <strong>Connect an AI service to run this project.</strong> Paste an OpenRouter key. It is kept in this computer’s
        keyring.
      </p>
      <div className="inline-form">
        <label>
          OpenRouter key
          <input
            type="password"
            autoComplete="off"
            value={key}
            disabled={checking}
            onChange={(e) => setKey(e.target.value)}
            onKeyDown={onEnter(save)}
          />
        </label>
        <button type="button" disabled={checking || key.trim() === ''} onClick={save}>
          {checking ? 'Checking the key' : 'Check and save'}
        </button>
        <button type="button" className="link" onClick={() => transport.call('open_link', { link: 'R12-key' }).catch(() => {})}>
          Get a key
        </button>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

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
    recommended,
    chosenSkills,
    sourceMode,
    creating,
    error,
    report,
    firstModels,
  } = state;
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

  const stage = (entry) => dispatch({ type: 'stage', entry });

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
    const result = await createAndConfigure({
      call: transport.call,
      addFile: transport.addFile,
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
    dispatch({ type: 'createEnded', created: result.created, error: result.error });
    if (!result.created) return;
    // A project that exists never leaves the wizard on its steps: when it cannot be opened, the report
    // offers to open it again.
    if (result.skipped.length === 0 && result.problems.length === 0 && (await openProject(name)) !== false) return;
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
  const chosenIndex = Math.max(0, outcomes.findIndex((o) => o.id === outcome));
  const onCardKey = (event) => {
    const to = arrowStep(event.key, chosenIndex, outcomes.length);
    if (to === null) return;
    event.preventDefault();
    set('outcome', outcomes[to].id);
    cards.current?.querySelectorAll('[role="radio"]')[to]?.focus();
  };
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
        <section className="wizard-screen">
          <h2 className="screen-title compact" ref={heading} tabIndex={-1}>
            What would you like help with?
          </h2>
          <p className="lede muted">Pick one to start. You can change the plan before anything runs.</p>
          <div className="cards outcomes" role="radiogroup" aria-label="Outcome" ref={cards} onKeyDown={onCardKey}>
            {outcomes.map((o) => (
              <button
                key={o.id}
                type="button"
                role="radio"
                aria-checked={o.id === outcome}
                tabIndex={o.id === outcome ? 0 : -1}
                className={o.id === outcome ? 'choice on' : 'choice'}
                onClick={() => dispatch({ type: 'pickOutcome', outcome: o.id })}
              >
                <strong>{outcomeTitle(o)}</strong>
                <span className="muted">{OUTCOME_PROMISES[o.id] ?? o.promise}</span>
              </button>
            ))}
          </div>
        </section>
      ) : null}

      {step === 1 ? (
        <section className="wizard-screen">
          <h2 className="screen-title compact" ref={heading} tabIndex={-1}>
            Your brief
          </h2>
          {readyPairs !== null && ready.length === 0 ? <ConnectKey transport={transport} /> : null}
          <label>
            What would you like to achieve?
            <textarea
              ref={briefBox}
              rows={5}
              value={brief}
              placeholder={SAMPLE_BRIEFS[outcome] ?? ''}
              onChange={(e) => set('brief', e.target.value)}
            />
          </label>
          <label>
            Project name
            <input
              value={name}
              placeholder="claims-newsletter"
              spellCheck={false}
              onChange={(e) => dispatch({ type: 'typeName', text: e.target.value })}
            />
          </label>
          <ErrorLine text={name !== '' && !nameOk ? NAME_RULE : null} />
          <h3>Rules (optional)</h3>
          <p className="muted">
            Anything your crew must follow, such as a word limit or a required format. Rules come before everything else
            your crew is told.
          </p>
          <label>
            Rules
            <textarea
              rows={2}
              maxLength={RULES_LIMIT}
              value={rules}
              placeholder="Keep it under 800 words. Use British spelling. Cite a source for every number."
              onChange={(e) => set('rules', e.target.value)}
            />
          </label>
          <h3>Sources (optional)</h3>
          {mode === 'restart' ? (
            <>
              <p className="muted">
                These are saved copies from the original project, including source roles and warnings. Removing one here
                only leaves it out of the fresh project.
              </p>
              <SourceList sources={kept} busy={creating} onRemove={(id) => dispatch({ type: 'removeKept', id })} />
            </>
          ) : null}
          <p className="muted">
            {wantsFiles
              ? 'Add reports, notes, or instructions for your crew to read and cite. You can add more later.'
              : 'Add any context that would help. You can also continue without files.'}
          </p>
          <AddSourcePicker
            transport={transport}
            currentName={name}
            disabled={creating}
            mode={sourceMode}
            onMode={(m) => set('sourceMode', m)}
            onPaths={(paths) => paths.forEach((value) => stage({ kind: 'path', value }))}
            onUrls={(urls) => urls.forEach((value) => stage({ kind: 'url', value }))}
            onFiles={(files) => files.forEach((file) => stage({ kind: 'file', file }))}
            onResults={(from, stages) => stage({ kind: 'results', from, stages })}
          />
          {staged.length > 0 ? (
            <ul className="plain staged">
              {staged.map((entry, i) => {
                const label = stagedLabel(entry);
                return (
                  <li key={`${entry.kind}:${label}:${i}`}>
                    <span className="staged-item">
                      {entry.kind === 'url' ? <Chip tone="info">Web</Chip> : null}
                      {entry.kind === 'results' ? <Chip tone="info">Project</Chip> : null}
                      <span className="staged-text">{label}</span>
                    </span>
                    <button
                      type="button"
                      className="ghost"
                      aria-label={`Remove ${label}`}
                      onClick={() => dispatch({ type: 'unstage', index: i })}
                    >
                      Remove
                    </button>
                  </li>
                );
              })}
            </ul>
          ) : null}
        </section>
      ) : null}

      {step === 2 && !custom ? (
        <section className="wizard-screen">
          <h2 className="screen-title compact" ref={heading} tabIndex={-1}>
            Customize the crew
          </h2>
          <p className="lede muted">Writers make the work; checkers read it and raise problems for you to decide.</p>
          <ul className="plain crew-compact">
            {(record?.team ?? []).map((m) => (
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
                <label key={s.skill} className="check rec">
                  <input
                    type="checkbox"
                    checked={chosenSkills.includes(s.skill)}
                    onChange={(e) => dispatch({ type: 'chooseSkill', skill: s.skill, on: e.target.checked })}
                  />
                  <span>
                    <strong>{s.label || s.skill}</strong> <span className="muted">{s.why}</span>
                  </span>
                </label>
              ))}
            </section>
          ) : null}
          <label className="check rec">
            <input type="checkbox" disabled={!webEnabled} checked={web === true && webEnabled} onChange={(e) => set('web', e.target.checked)} />
            <span>
              <strong>Web research</strong>{' '}
              <span className="muted">
                {!webEnabled
                  ? 'Needs an OpenRouter, Anthropic or OpenAI key. Until then, add web page addresses as sources.'
                  : outcome === 'social_publishing'
                    ? 'Recommended for posts: first checks each platform’s current character limits, image sizes and hashtag norms on the web. Needs a paid model and adds a small search fee.'
                    : WEB_RESEARCH_TEXT}
              </span>
            </span>
          </label>
          {offersPolish(outcome) ? (
            <label className="check rec">
              <input type="checkbox" checked={polish} onChange={(e) => set('polish', e.target.checked)} />
              <span>
                <strong>Polish the finished text</strong> <span className="muted">{POLISH_TEXT}</span>
              </span>
            </label>
          ) : null}
          {offersPrototype(outcome, runningCode) ? (
            <label className="check rec">
              <input type="checkbox" checked={prototype} onChange={(e) => set('prototype', e.target.checked)} />
              <span>
                <strong>Add a clickable prototype</strong> <span className="muted">{PROTOTYPE_TEXT}</span>
              </span>
            </label>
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
      ) : null}

      {error ? (
        <p className="notice error" role="alert">
          {error}
        </p>
      ) : null}

      {step >= 1 ? (
        <div className="wizard-footer">
          <p className="meta" role="status">
            {status}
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
