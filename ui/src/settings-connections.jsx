// The "AI connections" section of Settings: the person's API keys, their own OpenAI-compatible
// service, the OpenRouter allowance and the connection checks. Each panel reads its own answers.
import { useEffect, useRef, useState } from 'react';
import { useRevealOnPress } from './focus.js';
import { KEYS_CHANGED } from './ready-routes.js';
import { Chip, ErrorLine, Panel } from './widgets.jsx';
import { errorText } from './wording.js';

/** The providers whose keys are kept here, in the order shown. */
export const KEY_PROVIDERS = [
  {
    route: 'R12',
    name: 'OpenRouter · recommended',
    short: 'OpenRouter',
    page: 'openrouter.ai/keys',
    limits:
      'Start with the free models option. Free usage has daily and per-minute limits, and availability varies. No paid fallback is selected automatically. OpenRouter forwards requests to the inference provider; both services\u2019 data policies apply.',
  },
  {
    route: 'R3',
    name: 'Anthropic (Claude) API',
    short: 'Anthropic',
    page: 'console.anthropic.com/settings/keys',
    limits:
      'API billing is separate from a Claude subscription. Set a spend limit in a dedicated Anthropic workspace before making its key.',
  },
  {
    route: 'R5',
    name: 'OpenAI API',
    short: 'OpenAI',
    page: 'platform.openai.com/api-keys',
    limits:
      "API billing is separate from ChatGPT. Project budgets can be alerts rather than hard spending caps. This app's default limit counts tokens, not dollars.",
  },
  {
    route: 'R9',
    name: 'Google Gemini API',
    short: 'Google AI Studio',
    page: 'aistudio.google.com/app/apikey',
    limits:
      "Billing is set up in Google AI Studio and is separate from a Gemini app subscription. A key on the free tier has low request limits, and Google may use free-tier requests to improve its products. This app's default limit counts tokens, not dollars.",
  },
];

export const OWN_ROUTE = 'R13';
export const MODELS_SHOWN = 12;

const keysChanged = () => window.dispatchEvent(new Event(KEYS_CHANGED));
const routeOf = (routes, id) => routes.find((r) => r?.route === id) ?? null;
const isReady = (routes, id) => routeOf(routes, id)?.state === 'ready';
/** The keyring's sentence when it cannot say whether the route's key is there (the route cannot run). */
const keyErrorOf = (routes, id) => {
  const route = routeOf(routes, id);
  return route?.state === 'key_unreadable' && typeof route.key_error === 'string' ? route.key_error : null;
};

/** "It answered and offers: a, b." with at most 12 names, then " and more" when there are more. */
export function offeredModelsLine(models) {
  const names = models.slice(0, MODELS_SHOWN).join(', ');
  return `It answered and offers: ${names}${models.length > MODELS_SHOWN ? ' and more' : ''}.`;
}

/** A ref that is true while the component is mounted: late answers check it before they set state. */
export function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

/**
 * A panel's calls: its working flag and error text. `run` clears the error (unless `keepError`),
 * calls the command, hands its answer to `onAnswer`, and shows a failure as the panel's error.
 */
export function usePanelCall(transport) {
  const live = useLive();
  const [working, setWorking] = useState(false);
  const [error, setError] = useState(null);
  const run = async (command, args, onAnswer, { keepError = false } = {}) => {
    setWorking(true);
    if (!keepError) setError(null);
    try {
      const answer = await transport.call(command, args);
      if (live.current) onAnswer(answer);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setWorking(false);
    }
  };
  return { working, error, setError, run, live };
}

const grouped = (n) => Number(n).toLocaleString();

function AllowanceBlock({ transport }) {
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  const [working, setWorking] = useState(false);
  const live = useLive();
  const check = () => {
    setAnswer(null);
    setError(null);
    setWorking(true);
    transport.call('openrouter_limits', {}).then(
      (next) => {
        if (!live.current) return;
        setAnswer(next ?? {});
        setWorking(false);
      },
      (failure) => {
        if (!live.current) return;
        setError(errorText(failure));
        setWorking(false);
      },
    );
  };
  const daily = answer?.daily ?? null;
  const complete =
    daily !== null && typeof daily === 'object' && ['remaining', 'limit', 'used'].every((k) => typeof daily[k] === 'number');
  return (
    <div className="allowance">
      <div className="actions">
        <button type="button" className="ghost" disabled={working} onClick={check}>
          {working ? 'Checking allowance' : 'Check OpenRouter allowance'}
        </button>
        <span className="muted">Reads account limits without generating text or changing billing.</span>
      </div>
      {answer !== null ? (
        <div className="allowance-answer">
          <p>
            {complete
              ? `${grouped(daily.remaining)} daily free requests remaining of ${grouped(daily.limit)} reported by OpenRouter (${grouped(daily.used)} used).`
              : 'Daily free-request allowance is unknown; OpenRouter did not return a complete, consistent counter.'}
          </p>
          <p className="muted">
            {`Checked ${new Date(Number(answer.checked_at ?? 0) * 1000).toLocaleString()}. This tier counter does not confirm per-minute limits or upstream provider availability; provider exceptions may apply.`}
          </p>
          {complete && daily.remaining === 0 ? (
            <p className="notice warn">
              OpenRouter reports no daily free requests remaining. Check its limits before retrying. A higher app token
              cap does not raise the provider allowance.
            </p>
          ) : null}
        </div>
      ) : null}
      <ErrorLine text={error} />
    </div>
  );
}

function KeyRow({ provider, ready, keyError, transport, working, anyWorking, field, error, onField, onSave, onRemove, onLink, allowanceKey }) {
  return (
    <li className="key-row">
      <div className="key-row-head">
        {ready ? <Chip tone="ok">Ready</Chip> : keyError ? <Chip tone="warn">Key cannot be read</Chip> : <Chip tone="quiet">Not set up</Chip>}
        <strong>{provider.name}</strong>
      </div>
      {keyError ? (
        <p className="notice warn" role="alert">
          {keyError}
        </p>
      ) : (
        <p className="muted">
          {ready
            ? 'Saved in the keyring. Requests count against the token limit in Usage & limits.'
            : `Create your account and API key at ${provider.page}.`}
        </p>
      )}
      {provider.route === 'R12' && ready ? <AllowanceBlock key={allowanceKey} transport={transport} /> : null}
      <p className="muted">{provider.limits}</p>
      <div className="actions">
        <button type="button" className="link" onClick={onLink}>
          {`Open ${provider.short} key settings ↗`}
        </button>
      </div>
      <div className="actions key-field">
        <input
          type="password"
          autoComplete="off"
          spellCheck={false}
          aria-label={`${provider.name} API key`}
          placeholder={ready ? 'Paste a new key to replace it' : 'Paste the key'}
          value={field}
          onChange={(event) => onField(event.target.value)}
        />
        <button type="button" className="primary" disabled={anyWorking || field.trim() === ''} onClick={onSave}>
          {working ? 'Checking the key' : 'Check and save'}
        </button>
        {ready ? (
          <button type="button" className="ghost" disabled={anyWorking} onClick={onRemove}>
            Remove
          </button>
        ) : null}
      </div>
      {ready ? (
        <p className="muted">Removing it here does not cancel it. Revoke it at the provider too if you are done with it.</p>
      ) : null}
      <ErrorLine text={error} />
    </li>
  );
}

function OwnService({ routes, transport, onRoutes }) {
  const own = routeOf(routes, OWN_ROUTE);
  const ready = own?.state === 'ready';
  const keyError = keyErrorOf(routes, OWN_ROUTE);
  const [address, setAddress] = useState('');
  const [model, setModel] = useState('');
  const [key, setKey] = useState('');
  const [models, setModels] = useState(null);
  const [help, setHelp] = useState(false);
  const helpBox = useRef(null);
  const revealHelp = useRevealOnPress(() => helpBox.current);
  const { working, error, run } = usePanelCall(transport);
  // The fields take the saved address and model whenever the route list brings new ones.
  const savedAddress = own?.address;
  const savedModel = own?.model;
  useEffect(() => {
    if (typeof savedAddress === 'string') setAddress(savedAddress);
  }, [savedAddress]);
  useEffect(() => {
    if (typeof savedModel === 'string') setModel(savedModel);
  }, [savedModel]);

  const act = (command, args, after) =>
    run(command, args, (answer) => {
      after(answer);
      keysChanged();
    });
  const save = () =>
    act('save_own_ai', { address, model, key }, (answer) => {
      onRoutes(Array.isArray(answer?.routes) ? answer.routes : routes);
      setModels(Array.isArray(answer?.models) ? answer.models : []);
      setKey('');
    });
  const remove = () =>
    act('remove_own_ai', {}, (answer) => {
      if (Array.isArray(answer)) onRoutes(answer);
      setModels(null);
    });

  return (
    <div className="own-service">
      <div className="key-row-head">
        {ready ? <Chip tone="ok">Ready</Chip> : keyError ? <Chip tone="warn">Key cannot be read</Chip> : <Chip tone="quiet">Not set up</Chip>}
        <strong> Your own AI service</strong>
      </div>
      {keyError ? (
        <p className="notice warn" role="alert">
          {keyError}
        </p>
      ) : (
        <p className="muted">
          {ready
            ? `Requests go to ${own.address}, using ${own.model}${own.has_key === false ? ', with no key' : ', with the key saved in the keyring'}.`
            : 'Use a service Fernhive does not list, or an AI app running on this computer, such as Ollama or LM Studio.'}
        </p>
      )}
      <button
        type="button"
        className="link"
        aria-expanded={help}
        onClick={() => {
          if (!help) revealHelp();
          setHelp(!help);
        }}
      >
        {help ? 'Hide the help' : 'What do I type here?'}
      </button>
      {help ? (
        <div className="help-box" ref={helpBox}>
          <p>
            Many services accept requests in OpenAI&apos;s format, called an “OpenAI-compatible API”, at a base URL. You
            need three things:
          </p>
          <ol>
            <li>
              <strong>Address</strong>: the base URL, such as https://api.together.xyz/v1 or https://api.groq.com/openai/v1,
              http://localhost:11434/v1 for Ollama on this computer, or http://localhost:1234/v1 for LM Studio.
            </li>
            <li>
              <strong>Model name</strong>: exactly as the service lists it, such as llama3.3. The models it offers are
              listed after a check.
            </li>
            <li>
              <strong>Key</strong>: if the service gives you one. Apps on this computer usually need none.
            </li>
          </ol>
          <p className="muted">
            Your brief, sources and results are sent to this address, so use one you trust. It must start with https://,
            which encrypts what is sent; plain http:// works only for an app on this computer. Fernhive cannot see this
            service’s prices, so cost shows as unknown and the token limit in Usage & limits applies. Changing the address
            later needs a new plan approval. A small model on a laptop may write less well than a large hosted one.
          </p>
        </div>
      ) : null}
      <div className="own-fields">
        <label>
          Address
          <input
            spellCheck={false}
            placeholder="https://…"
            value={address}
            onChange={(event) => setAddress(event.target.value)}
          />
        </label>
        <label>
          Model name
          <input
            spellCheck={false}
            placeholder="such as llama3.3"
            list="own-service-models"
            value={model}
            onChange={(event) => setModel(event.target.value)}
          />
          <datalist id="own-service-models">
            {(models ?? []).map((name) => (
              <option key={name} value={name} />
            ))}
          </datalist>
        </label>
        <label>
          Key (if the service has one)
          <input
            type="password"
            autoComplete="off"
            spellCheck={false}
            placeholder={
              ready && own.has_key !== false
                ? 'Saved. Paste again to keep it, or leave empty to remove it'
                : 'Leave empty if there is none'
            }
            value={key}
            onChange={(event) => setKey(event.target.value)}
          />
        </label>
      </div>
      <div className="actions">
        <button
          type="button"
          className="primary"
          disabled={working || address.trim() === '' || model.trim() === ''}
          onClick={save}
        >
          {working ? 'Checking the address' : 'Check and save'}
        </button>
        {ready ? (
          <button type="button" className="ghost" disabled={working} onClick={remove}>
            Remove
          </button>
        ) : null}
      </div>
      <p className="muted">
        Check and save asks the service for its list of models, which costs nothing.
        {models && models.length > 0 ? ` ${offeredModelsLine(models)}` : null}
      </p>
      <ErrorLine text={error} />
    </div>
  );
}

function KeysPanel({ transport }) {
  const [routes, setRoutes] = useState([]);
  const [fields, setFields] = useState({});
  const [errors, setErrors] = useState({});
  const [working, setWorking] = useState(null);
  const [allowanceKey, setAllowanceKey] = useState(0);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    transport.call('api_routes', {}).then(
      (list) => live.current && setRoutes(Array.isArray(list) ? list : []),
      () => live.current && setRoutes([]),
    );
    return () => {
      live.current = false;
    };
  }, [transport]);

  const setRowError = (route, text) => setErrors((all) => ({ ...all, [route]: text }));
  const keyWork = async (route, command, args) => {
    setWorking(route);
    setRowError(route, null);
    try {
      const answer = await transport.call(command, args);
      if (!live.current) return;
      if (Array.isArray(answer)) setRoutes(answer);
      setFields((all) => ({ ...all, [route]: '' }));
      setAllowanceKey((n) => n + 1);
      keysChanged();
    } catch (failure) {
      if (live.current) setRowError(route, errorText(failure));
    } finally {
      if (live.current) setWorking(null);
    }
  };
  const openKeyPage = (route) =>
    transport.call('open_link', { link: `${route}-key` }).catch((failure) => {
      if (live.current) setRowError(route, errorText(failure));
    });

  return (
    <Panel
      title="Use your own API key"
      help="Connect OpenRouter to start, or use a direct Anthropic or OpenAI key. Keys stay in this computer’s keyring. Your brief and the context a step needs are sent to the selected service."
    >
      <ul className="key-rows">
        {KEY_PROVIDERS.map((provider) => (
          <KeyRow
            key={provider.route}
            provider={provider}
            ready={isReady(routes, provider.route)}
            keyError={keyErrorOf(routes, provider.route)}
            transport={transport}
            working={working === provider.route}
            anyWorking={working !== null}
            field={fields[provider.route] ?? ''}
            error={errors[provider.route] ?? null}
            allowanceKey={allowanceKey}
            onField={(value) => setFields((all) => ({ ...all, [provider.route]: value }))}
            onSave={() => keyWork(provider.route, 'save_key', { route: provider.route, key: fields[provider.route] ?? '' })}
            onRemove={() => keyWork(provider.route, 'remove_key', { route: provider.route })}
            onLink={() => openKeyPage(provider.route)}
          />
        ))}
      </ul>
      <OwnService routes={routes} transport={transport} onRoutes={setRoutes} />
      <p className="notice">
        ChatGPT and Claude subscriptions are not connected by this beta. You approve execution plans before tasks run.
        AI-assisted planning also uses provider allowance. Paid API models can cost money; token limits are not a dollar
        spending guarantee. Check your provider’s billing controls.
      </p>
    </Panel>
  );
}

const CHECK_CHIPS = {
  pass: ['ok', 'Pass'],
  warn: ['warn', 'Warning'],
};

function ChecksPanel({ transport, guard }) {
  const [answer, setAnswer] = useState(null);
  const { working, error, run } = usePanelCall(transport);
  const runChecks = () => guard(() => run('preflight', {}, (next) => setAnswer(next ?? { can_start: false, checks: [] })));
  return (
    <Panel
      title="Connection checks"
      help="Check your API setup, document export tools, and available disk space. Subscription logins are never used."
    >
      <div className="actions">
        <button type="button" className="ghost" disabled={working} onClick={runChecks}>
          {working ? 'Checking' : 'Run the checks'}
        </button>
        {answer ? (
          answer.can_start ? (
            <Chip tone="ok">Ready to run</Chip>
          ) : (
            <Chip tone="bad">Blocked</Chip>
          )
        ) : null}
      </div>
      {answer ? (
        <ul className="preflight">
          {(answer.checks ?? []).map((check, index) => {
            const [tone, word] = CHECK_CHIPS[check.status] ?? ['bad', 'Failed'];
            return (
              <li key={`${check.name}:${index}`} className="preflight-row">
                <Chip tone={tone}>{word}</Chip>
                <strong>{check.name}</strong>
                <span className="muted">{check.detail}</span>
              </li>
            );
          })}
        </ul>
      ) : null}
      <ErrorLine text={error} />
    </Panel>
  );
}

export function ConnectionsSection({ transport, guard }) {
  return (
    <>
      <KeysPanel transport={transport} />
      <ChecksPanel transport={transport} guard={guard} />
    </>
  );
}
