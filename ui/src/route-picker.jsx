// The route, model and effort of one assignment, checked as it changes.
import { useEffect, useRef, useState } from 'react';
import { useModelName } from './catalog-hooks.js';
import { ModelPicker } from './model-picker.jsx';
import { useReadyRoutes } from './ready-routes.js';
import { ErrorLine } from './widgets.jsx';
import { EFFORTS, errorText } from './wording.js';

const ROUTE_DEFAULTS = { R3: 'claude-sonnet-5-5', R5: 'gpt-6-luna' };

/** Chooses the route, model and effort of one assignment, checking it as it changes. */
export function RoutePicker({ transport, value, onChange, label, side }) {
  const pairs = useReadyRoutes(transport) ?? [];
  const [route, model, effort] = value;
  const [listed, setListed] = useState([]);
  const [problem, setProblem] = useState(null);
  const [picking, setPicking] = useState(false);
  // The own service's model field keeps what is typed; the assignment gets it trimmed.
  const [ownText, setOwnText] = useState(null);
  const name = useModelName(transport);
  const current = useRef(value);
  current.current = value;
  const change = useRef(onChange);
  change.current = onChange;
  const pickerSide = side ?? (/check/i.test(label ?? '') ? 'checking' : 'writing');

  useEffect(() => {
    if (!route) return undefined;
    let live = true;
    setListed([]);
    transport.call('route_models', { route }).then(
      (list) => {
        if (!live || current.current[0] !== route) return;
        const models = Array.isArray(list) ? list.filter((m) => typeof m === 'string' && m !== '') : [];
        setListed(models);
        const [, m, e] = current.current;
        if (route !== 'R12' && route !== 'R13' && models.length > 0 && !models.includes(m)) {
          const pick = ROUTE_DEFAULTS[route] && models.includes(ROUTE_DEFAULTS[route]) ? ROUTE_DEFAULTS[route] : models[0];
          change.current([route, pick, e]);
        } else if (route === 'R13' && m === '' && models.length > 0) {
          change.current([route, models[0], e]);
        }
      },
      () => live && setListed([]),
    );
    return () => {
      live = false;
    };
  }, [transport, route]);

  useEffect(() => {
    if (!route || !model) return undefined;
    let live = true;
    transport.call('check_assignment', { route, model, effort }).then(
      () => live && setProblem(null),
      (e) => live && setProblem(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [transport, route, model, effort]);

  const routes = pairs.some(([r]) => r === route) || !route ? pairs : [...pairs, [route, route]];
  const models = [...new Set([model, ...listed].filter((m) => m))];
  const providerLabel = label ? `${label} provider` : 'Provider';
  return (
    <div className="pick">
      <label>
        {providerLabel}
        <select
          value={route}
          onChange={(e) => {
            setOwnText(null);
            onChange([e.target.value, '', effort]);
          }}
        >
          {routes.map(([r, text]) => (
            <option key={r} value={r}>
              {text}
            </option>
          ))}
        </select>
      </label>
      {route === 'R12' ? (
        <div className="pick-model">
          <span className="label-like">Model</span>
          <button type="button" className="model-button" onClick={() => setPicking(true)}>
            <span>{model ? name(model) : 'Choose a model'}</span>
            {model && name(model) !== model ? <small className="mono muted">{model}</small> : null}
          </button>
        </div>
      ) : route === 'R13' ? (
        <label>
          Model
          <input
            value={ownText ?? model}
            spellCheck={false}
            placeholder="Model name, such as llama3.3"
            onChange={(e) => {
              setOwnText(e.target.value);
              onChange([route, e.target.value.trim(), effort]);
            }}
          />
        </label>
      ) : (
        <label>
          Model
          <select value={model} onChange={(e) => onChange([route, e.target.value, effort])}>
            {models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        Effort
        <select value={effort} onChange={(e) => onChange([route, model, e.target.value])}>
          {EFFORTS.map(([level, text]) => (
            <option key={level} value={level}>
              {text}
            </option>
          ))}
        </select>
      </label>
      <ErrorLine text={problem} />
      {picking ? (
        <ModelPicker
          transport={transport}
          side={pickerSide}
          current={model}
          onPick={(id) => {
            setPicking(false);
            onChange([route, id, effort]);
          }}
          onClose={() => setPicking(false)}
        />
      ) : null}
    </div>
  );
}
