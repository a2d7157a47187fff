// The Appearance section of Settings: the theme and the crew colours, applied and stored at once,
// in the page and in the program (`save`), which keeps them for every later start.
import { useState } from 'react';
import { PALETTES, THEME_OPTIONS, applyPalette, applyTheme, readStoredPalette, readStoredTheme } from './theme.js';
import { Panel, radioGroupKeyDown } from './widgets.jsx';

export function AppearanceSection({ save = () => {} }) {
  const [theme, setTheme] = useState(() => readStoredTheme());
  const [palette, setPalette] = useState(() => readStoredPalette());

  const chooseTheme = (value) => {
    applyTheme(value);
    setTheme(value);
    save({ theme: value });
  };
  const choosePalette = (id) => {
    applyPalette(id);
    setPalette(id);
    save({ palette: id });
  };

  return (
    <Panel title="Appearance" help="Keep the calm blue, apricot, and cream identity in a light or dark workspace.">
      <label className="theme-choice">
        Theme
        <select value={theme} onChange={(event) => chooseTheme(event.target.value)}>
          {THEME_OPTIONS.map(([value, name]) => (
            <option key={value} value={value}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <h3>Crew colors</h3>
      <p className="muted">These tints distinguish writers from checkers. Buttons and status colors stay consistent.</p>
      <div className="palettes" role="radiogroup" aria-label="Color scheme" onKeyDown={radioGroupKeyDown}>
        {PALETTES.map((p) => {
          const checked = p.id === palette;
          return (
            <button
              key={p.id}
              type="button"
              role="radio"
              aria-checked={checked}
              tabIndex={checked ? 0 : -1}
              className="palette"
              onClick={() => choosePalette(p.id)}
            >
              <span className="swatch" aria-hidden="true">
                {p.swatches.map((colour) => (
                  <span key={colour} style={{ background: colour }} />
                ))}
              </span>
              <strong className="palette-name">{p.name}</strong>
              <span className="muted palette-note">{p.note}</span>
            </button>
          );
        })}
      </div>
    </Panel>
  );
}
