// The step diagram of a plan: one lane for writers and one for checkers, columns by what each step
// waits for. The Plan & work tab shows it for the running plan, the plan editor for the plan being edited.
import { useState } from 'react';
import { STEP_LABELS, diagramLayout, wrapTitle } from './step-status.js';
import { roleLabel } from './wording.js';

/** The step diagram: one lane for writers and one for checkers, columns by what each step waits for. */
export function StepDiagram({ steps, status, runs = {}, details = {}, focused, onPick }) {
  const [fit, setFit] = useState(false);
  const layout = diagramLayout(steps);
  const done = (id) => status[id] === 'done';
  return (
    <figure className="diagram">
      <div className="diagram-tools">
        <p className="diagram-legend" aria-label="What the marks mean">
          <span>
            <span className="dot done" aria-hidden="true" /> Done
          </span>
          <span>
            <span className="dot running" aria-hidden="true" /> Running
          </span>
          <span>
            <span className="dot failed" aria-hidden="true" /> Did not finish
          </span>
          <span>
            <span className="dot" aria-hidden="true" /> Waiting
          </span>
        </p>
        <label className="check meta">
          <input type="checkbox" checked={fit} onChange={(e) => setFit(e.target.checked)} /> Fit to width
        </label>
      </div>
      <div className="diagram-scroll">
        <svg
          viewBox={`0 0 ${layout.width} ${layout.height}`}
          width={fit ? '100%' : layout.width}
          height={fit ? undefined : layout.height}
          preserveAspectRatio="xMinYMin meet"
          role="group"
          aria-label="The steps and who does each"
        >
          <text className="lane-label" x="8" y={layout.writingTop - 4}>
            Writers
          </text>
          <text className="lane-label" x="8" y={layout.checkingTop - 4}>
            Checkers
          </text>
          <line className="lane-rule" x1="0" x2={layout.width} y1={layout.checkingTop - 46} y2={layout.checkingTop - 46} />
          {layout.edges.map(({ from, to }) => {
            const a = layout.nodes[from];
            const b = layout.nodes[to];
            const mid = (a.x + b.x) / 2;
            const side = steps.find((s) => s.id === from).side;
            return (
              <path
                key={`${from}-${to}`}
                className={['edge', side, done(from) && 'done'].filter(Boolean).join(' ')}
                d={`M${a.x + 20},${a.y} C${mid},${a.y} ${mid},${b.y} ${b.x - 20},${b.y}`}
                fill="none"
              />
            );
          })}
          {steps.map((s) => {
            const { x, y } = layout.nodes[s.id];
            const st = status[s.id];
            const n = runs[s.id] ?? 0;
            const tip = [s.title, details[s.id], n > 1 ? `Run ${n} times` : ''].filter(Boolean).join('\n');
            const pick = () => onPick(s.id);
            return (
              <g
                key={s.id}
                className={['dnode', s.side, st, focused === s.id && 'sel'].filter(Boolean).join(' ')}
                transform={`translate(${x},${y})`}
                role="button"
                tabIndex={0}
                aria-label={`${s.title}. ${roleLabel(s.role)}. ${STEP_LABELS[st]}`}
                onClick={pick}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') {
                    e.preventDefault();
                    pick();
                  }
                }}
              >
                <title>{tip}</title>
                <circle className="dcircle" r="20" />
                <circle className="dfocus" r="26" />
                {st === 'done' ? <path className="dcheck" d="M-7,1 L-2,6 L8,-5" /> : null}
                {st === 'running' ? <circle className="dpulse" r="6" /> : null}
                {st === 'failed' ? <path className="dcross" d="M-6,-6 L6,6 M6,-6 L-6,6" /> : null}
                {st !== 'done' && st !== 'running' && st !== 'failed' ? <circle className="ddot" r="4" /> : null}
                {n > 1 ? (
                  <text className="druns" x="22" y="-14">
                    ×{n}
                  </text>
                ) : null}
                <text className="dwho" y="-30" textAnchor="middle">
                  {roleLabel(s.role)}
                </text>
                {wrapTitle(s.title).map((line, i) => (
                  <text key={line + i} className="dlabel title" y={38 + 14 * i} textAnchor="middle">
                    {line}
                  </text>
                ))}
              </g>
            );
          })}
        </svg>
      </div>
      <figcaption className="meta">
        {layout.shared
          ? 'Steps stacked in one column do not wait for each other, so they run at the same time.'
          : 'Each step runs after the one before it.'}
      </figcaption>
    </figure>
  );
}
