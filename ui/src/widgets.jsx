// The small building blocks every screen uses the same way. Each draws with the shared tokens and
// classes and keeps no state beyond what is noted.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import './styles/screens.css';
import { LEFT_LEAF_PATH, MARK_VIEW_BOX, RIBBON_PATH, RIGHT_LEAF_PATH } from './brand.js';
import { LIVELY, createAnimatedValue, createFollower, createPopValue, squashStretch } from './motion.js';
import { STATUS_WORDS, arrowStep } from './wording.js';

/** The attribute by which the window shell recognises a region that drags the window. */
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

/** A key handler that runs `action` on Enter (and keeps the key from doing anything else). */
export const onEnter = (action) => (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    action();
  }
};

/** An error sentence under a field or panel; nothing when there is none. */
export function ErrorLine({ text }) {
  return text ? (
    <p className="field-error" role="alert">
      {text}
    </p>
  ) : null;
}

const cx = (...names) => names.filter(Boolean).join(' ');

/** The Fernhive mark as an inline, decorative SVG. `tone` colours the leaves: apricot, green or blue. */
export function BrandMark({ className, tone = 'apricot' }) {
  return (
    <svg
      className={cx('brand-mark', `brand-leaves-${tone}`, className)}
      viewBox={MARK_VIEW_BOX}
      fill="currentColor"
      aria-hidden="true"
      focusable="false"
    >
      <path className="brand-ribbon" d={RIBBON_PATH} />
      <path className="brand-leaf brand-leaf-left" d={LEFT_LEAF_PATH} />
      <path className="brand-leaf brand-leaf-right" d={RIGHT_LEAF_PATH} />
    </svg>
  );
}

/** The mark followed by the word "Fernhive". */
export function BrandLockup({ className }) {
  return (
    <span className={cx('brand-lockup', className)}>
      <BrandMark />
      Fernhive
    </span>
  );
}

/** A small tinted label; tone is ok, warn, bad, info or quiet. */
export function Chip({ tone, children }) {
  return <span className={cx('chip', tone)}>{children}</span>;
}

/** A state's word with its marker; a state outside the six shows only the pill. */
export function StatusPill({ state, title }) {
  return (
    <span className={cx('status-pill', state)} title={title}>
      {Object.hasOwn(STATUS_WORDS, state) ? STATUS_WORDS[state] : null}
    </span>
  );
}

/** The first letter of a role's name on its side's tint. */
export function Monogram({ side, name }) {
  const text = String(name ?? '');
  return (
    <span className={cx('monogram', side)} title={text} aria-hidden="true">
      {text.charAt(0).toUpperCase()}
    </span>
  );
}

/** A row of tabs; the selection follows the arrow keys, Home and End. */
export function TabStrip({ items, selected, onChange, label, panelId }) {
  const row = useRef(null);
  const onKeyDown = (event, index) => {
    const next = arrowStep(event.key, index, items.length);
    if (next === null) return;
    event.preventDefault();
    onChange(items[next].id);
    row.current?.querySelectorAll('[role="tab"]')[next]?.focus();
  };
  return (
    <div className="tabs" role="tablist" aria-label={label} ref={row}>
      {items.map((item, index) => {
        const isSelected = item.id === selected;
        const badge = item.badge;
        const showBadge = badge !== undefined && badge !== null && badge !== '' && Number(badge) !== 0;
        return (
          <button
            key={item.id}
            type="button"
            className="tab"
            role="tab"
            id={panelId ? `${panelId}-${item.id}` : undefined}
            aria-selected={isSelected}
            aria-controls={panelId && isSelected ? panelId : undefined}
            tabIndex={isSelected ? 0 : -1}
            onClick={() => onChange(item.id)}
            onKeyDown={(event) => onKeyDown(event, index)}
          >
            {item.label}
            {showBadge ? <span className="tab-badge">{badge}</span> : null}
          </button>
        );
      })}
    </div>
  );
}

/**
 * Key handler for a container with role radiogroup: arrow keys, Home and End click and focus the
 * neighbouring enabled radio. The owner keeps aria-checked and the single tab stop.
 */
export function radioGroupKeyDown(event) {
  const radios = [...event.currentTarget.querySelectorAll('[role="radio"]')].filter(
    (el) => !el.disabled && el.getAttribute('aria-disabled') !== 'true',
  );
  const index = radios.indexOf(event.target);
  if (index < 0) return;
  const next = arrowStep(event.key, index, radios.length);
  if (next === null) return;
  event.preventDefault();
  radios[next].click();
  radios[next].focus();
}

export function SectionIntro({ title, children }) {
  return (
    <header className="section-intro">
      <h2>{title}</h2>
      <p className="muted">{children}</p>
    </header>
  );
}

export function Panel({ title, help, aside, children }) {
  return (
    <section className="panel">
      <div className="panel-head">
        <div>
          <h2>{title}</h2>
          {help ? <p className="muted">{help}</p> : null}
        </div>
        {aside ?? null}
      </div>
      {children}
    </section>
  );
}

export function EmptyNote({ children }) {
  return <p className="empty">{children}</p>;
}

/** Placeholder bars while something loads, announced by its label. */
export function Skeleton({ label, lines = 3 }) {
  return (
    <div className="skeleton" role="status" aria-label={label}>
      {Array.from({ length: lines }, (_, i) => (
        <div key={i} className="skeleton-line" style={{ width: `${92 - 14 * i}%` }} />
      ))}
      <span className="meta">{label}</span>
    </div>
  );
}

const KNOB_TRAVEL = 18;

function drawKnob(knob, x, velocity) {
  if (!knob) return;
  const stretch = squashStretch(velocity, 0.006, 0.3).x;
  const overshoot = x < 0 ? -x : x > KNOB_TRAVEL ? x - KNOB_TRAVEL : 0;
  const press = 1 - Math.min(0.03 * overshoot, 0.2);
  const sx = stretch * press;
  const sy = 1 / stretch / press;
  knob.style.transform =
    sx === 1 && sy === 1 ? `translateX(${x}px)` : `translateX(${x}px) scale(${sx}, ${sy})`;
}

/** An on/off switch that shows the value it is given; its knob follows with a lively spring. */
export function ToggleSwitch({ checked, onChange, label, disabled = false }) {
  const knob = useRef(null);
  const follower = useRef(null);
  if (follower.current === null) {
    follower.current = createFollower({
      initial: checked ? KNOB_TRAVEL : 0,
      preset: LIVELY,
      tolerance: 0.01,
      onFrame: (x, v) => drawKnob(knob.current, x, v),
    });
  }
  useLayoutEffect(() => {
    drawKnob(knob.current, follower.current.position, 0);
    return () => follower.current.stop();
  }, []);
  useEffect(() => {
    follower.current.setTarget(checked ? KNOB_TRAVEL : 0);
  }, [checked]);
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={cx('liquid', checked && 'on')}
      onClick={() => onChange(!checked)}
    >
      <span className="liquid-knob" ref={knob} />
    </button>
  );
}

/**
 * A number that glides to `target` with the gentle spring (jumps under reduced motion); it starts
 * at `initial`, the target unless given.
 */
export function useAnimatedValue(target, initial = target) {
  const [value, setValue] = useState(initial);
  const animated = useRef(null);
  if (animated.current === null) animated.current = createAnimatedValue({ initial, onChange: setValue });
  useEffect(() => () => animated.current.stop(), []);
  useEffect(() => {
    animated.current.setTarget(target);
  }, [target]);
  return value;
}

/** The scale of a flag that pops when it turns on after the first display; 1 otherwise. */
export function usePopValue(flag) {
  const [value, setValue] = useState(1);
  const pop = useRef(null);
  if (pop.current === null) pop.current = createPopValue({ on: flag, onChange: setValue });
  useEffect(() => () => pop.current.stop(), []);
  useEffect(() => {
    pop.current.setFlag(flag);
  }, [flag]);
  return value;
}
