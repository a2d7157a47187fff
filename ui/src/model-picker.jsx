// The dialog that searches the model catalog for one side of the crew.
import { useRef, useState } from 'react';
import { useModelCatalog } from './catalog-hooks.js';
import { useDialogKeys } from './dialog-keys.js';
import { catalogMakers, modelFacts, modelGroups, modelPriceText } from './picker-wording.js';
import { ErrorLine } from './widgets.jsx';
import { errorText } from './wording.js';

/** The dialog that searches the model catalog for one side; hands the chosen id to `onPick`. */
export function ModelPicker({ transport, side, current, onPick, onClose }) {
  const { catalog, error } = useModelCatalog(transport);
  const [query, setQuery] = useState('');
  const [maker, setMaker] = useState('');
  const [typed, setTyped] = useState('');
  const [typedError, setTypedError] = useState(null);
  const box = useRef(null);
  const search = useRef(null);
  useDialogKeys(box, { onClose, focus: search });

  const useTyped = () => {
    const id = typed.trim();
    if (id === '') return;
    transport.call('check_assignment', { route: 'R12', model: id, effort: 'medium' }).then(
      () => onPick(id),
      (e) => setTypedError(errorText(e)),
    );
  };

  const groups = catalog ? modelGroups(catalog, side, query, maker) : [];
  return (
    <div
      className="scrim"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        className="gate model-picker"
        role="dialog"
        aria-modal="true"
        aria-labelledby="model-picker-title"
        ref={box}
      >
        <h2 id="model-picker-title">{`Choose a model for the ${side} side`}</h2>
        <div className="gate-body">
          <div className="picker-filters">
            <label className="grow">
              Search
              <input
                ref={search}
                value={query}
                spellCheck={false}
                placeholder="Name or ID, for example haiku or mistral"
                onChange={(e) => setQuery(e.target.value)}
              />
            </label>
            <label>
              Maker
              <select value={maker} onChange={(e) => setMaker(e.target.value)}>
                <option value="">All makers</option>
                {catalogMakers(catalog).map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </label>
          </div>
          {catalog?.offline ? (
            <p className="notice warn">
              OpenRouter could not be reached, so only the usual choices are listed and their prices are unknown.
            </p>
          ) : null}
          <ErrorLine text={error} />
          <div className="picker-list" role="listbox" aria-label="Models">
            {!catalog && !error ? <p className="muted">Loading models</p> : null}
            {catalog && groups.length === 0 ? (
              <p className="muted">No model matches. Try fewer words, or type the exact ID below.</p>
            ) : null}
            {groups.map(([title, models]) => (
              <div key={title} role="group" aria-label={title}>
                <h3>{title}</h3>
                {title === 'Free' ? (
                  <p className="meta">
                    Free models allow 20 requests a minute and 50 a day, or 1,000 a day once the account has bought $10 of
                    credit. A crew makes one request per step.
                  </p>
                ) : null}
                {models.map((m) => (
                  <button
                    key={m.id}
                    type="button"
                    role="option"
                    aria-selected={m.id === current}
                    className={m.id === current ? 'model-row on' : 'model-row'}
                    onClick={() => onPick(m.id)}
                  >
                    <span className="model-name">
                      <strong>{m.name}</strong>
                      <span className="mono">{m.id}</span>
                    </span>
                    <span className="model-facts">
                      <span className={m.free ? 'free' : undefined}>{modelPriceText(m)}</span>
                      {modelFacts(m) ? <span className="muted">{` · ${modelFacts(m)}`}</span> : null}
                    </span>
                  </button>
                ))}
              </div>
            ))}
          </div>
          <details>
            <summary>Type a model ID</summary>
            <label>
              Model ID
              <input
                value={typed}
                spellCheck={false}
                placeholder="vendor/model"
                onChange={(e) => {
                  setTyped(e.target.value);
                  setTypedError(null);
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && typed.trim() !== '') {
                    e.preventDefault();
                    useTyped();
                  }
                }}
              />
            </label>
            <div className="actions">
              <button type="button" disabled={typed.trim() === ''} onClick={useTyped}>
                Use this ID
              </button>
            </div>
            <ErrorLine text={typedError} />
          </details>
          <p className="meta">
            The model you choose goes into the plan. Nothing runs, and nothing is charged, until you approve the plan.
            Fernhive never moves a step to a paid model on its own.
          </p>
        </div>
        <div className="gate-actions">
          <button type="button" className="ghost" onClick={onClose}>
            Cancel <kbd>Esc</kbd>
          </button>
        </div>
      </div>
    </div>
  );
}
