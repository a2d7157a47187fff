// The command palette: a search over the shell's actions, projects and sections, moved through with
// the arrow keys and run with Enter.
import { useEffect, useMemo, useRef, useState } from 'react';
import { KeyCap } from './keycap.js';
import { paletteResults } from './navigation.js';

/**
 * The palette over `items` (each a group, a label, an optional key hint and an action); `onClose` closes
 * it, before a chosen item's action runs.
 */
export function Palette({ items, onClose }) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const input = useRef(null);
  const results = useMemo(() => paletteResults(items, query), [items, query]);
  useEffect(() => input.current?.focus(), []);

  const run = (item) => {
    onClose();
    item.action();
  };
  const onKeyDown = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      setSelected((i) => Math.min(results.length - 1, i + 1));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setSelected((i) => Math.max(0, i - 1));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (results[selected]) run(results[selected]);
    }
  };

  let previousGroup = null;
  return (
    <div
      className="scrim"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="palette-box" role="dialog" aria-modal="true" aria-label="Command palette" onKeyDown={onKeyDown}>
        <input
          ref={input}
          className="palette-input"
          placeholder="Go to a project or section, or run an action"
          aria-label="Search"
          spellCheck={false}
          value={query}
          onChange={(event) => {
            setQuery(event.target.value);
            setSelected(0);
          }}
        />
        <div className="palette-results" role="listbox" aria-label="Results">
          {results.length === 0 ? (
            <p className="palette-empty muted">Nothing matches. Clear the search to see everything.</p>
          ) : (
            results.map((item, index) => {
              const heading = item.group !== previousGroup ? item.group : null;
              previousGroup = item.group;
              return (
                <div key={`${item.group}:${item.label}`} role="presentation">
                  {heading ? (
                    <div className="palette-group" role="presentation">
                      {heading}
                    </div>
                  ) : null}
                  <div
                    role="option"
                    aria-selected={index === selected}
                    className={index === selected ? 'palette-item on' : 'palette-item'}
                    onPointerMove={() => setSelected(index)}
                    onClick={() => run(item)}
                  >
                    <span>{item.label}</span>
                    {item.hint ? <kbd>{item.hint}</kbd> : null}
                  </div>
                </div>
              );
            })
          )}
        </div>
        <div className="palette-foot meta">
          <span>
            <kbd>↑</kbd> <kbd>↓</kbd> move
          </span>
          <span>
            <KeyCap keys="⏎" /> open
          </span>
          <span>
            <kbd>Esc</kbd> close
          </span>
        </div>
      </div>
    </div>
  );
}
