// The wizard's brief step: what to achieve, the project's name, its rules and its sources, with the
// notice that asks for a key while no AI service is connected.
import { useState } from 'react';
import { KEYS_CHANGED } from './ready-routes.js';
import { SourceList } from './source-list.jsx';
import { AddSourcePicker } from './source-picker.jsx';
import { NAME_RULE, SAMPLE_BRIEFS, stagedLabel } from './wizard-rules.js';
import { Chip, ErrorLine, onEnter } from './widgets.jsx';
import { errorText } from './wording.js';

const RULES_LIMIT = 6000;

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

/** The sources staged for the new project, each with its Remove button. */
function StagedSources({ staged, onUnstage }) {
  if (staged.length === 0) return null;
  return (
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
            <button type="button" className="ghost" aria-label={`Remove ${label}`} onClick={() => onUnstage(i)}>
              Remove
            </button>
          </li>
        );
      })}
    </ul>
  );
}

/**
 * The brief step over the wizard's `state`, changed through `dispatch` (named actions) and `set` (one
 * field). `askKey` shows the key notice; `nameOk` says whether the name follows the rule; `wantsFiles`
 * whether the outcome reads files.
 */
export function BriefStep({ transport, state, dispatch, set, mode, askKey, nameOk, wantsFiles, headingRef, briefRef }) {
  const { brief, name, outcome, rules, kept, staged, creating, sourceMode } = state;
  const stage = (entry) => dispatch({ type: 'stage', entry });
  return (
    <section className="wizard-screen">
      <h2 className="screen-title compact" ref={headingRef} tabIndex={-1}>
        Your brief
      </h2>
      {askKey ? <ConnectKey transport={transport} /> : null}
      <label>
        What would you like to achieve?
        <textarea
          ref={briefRef}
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
      <StagedSources staged={staged} onUnstage={(index) => dispatch({ type: 'unstage', index })} />
    </section>
  );
}
