// The shell's sidebar: the brand, the open project's row, the buttons of the shell's screens, and the
// sash that resizes it.
import { useState } from 'react';
import { StatusMark } from './home.jsx';
import { clampSidebarWidth, projectStatus } from './navigation.js';
import { BrandMark, DRAG_REGION_ATTRIBUTE } from './widgets.jsx';

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' };

/**
 * The sidebar for `route`: the open project's row among `active` (with `running` its work's state), the
 * screens' buttons, and the decision count of `attention`. `onRoute(route)` moves; `onHide` hides it.
 */
export function Sidebar({ route, active, running, attention, onRoute, onHide }) {
  const openRow = route.kind === 'project' ? active?.find((r) => r.name === route.name) : null;
  const status = openRow ? projectStatus(openRow, { open: true, running }) : null;
  const back = (kind) => (route.kind === kind ? { kind: 'home' } : route);
  // The button of the screen on show says so; a project's screen is marked by its row above.
  const current = (...kinds) => (kinds.includes(route.kind) ? 'page' : undefined);
  return (
    <nav className="sidebar" aria-label="Project">
      <div className="sidebar-top" {...dragRegion}>
        <span className="sidebar-title">
          <span className="brand-lockup">
            <BrandMark />
            Fernhive
          </span>
        </span>
        <button type="button" className="quiet" title="Hide the sidebar (Ctrl+\)" aria-label="Hide the sidebar" onClick={onHide}>
          Hide
        </button>
      </div>
      <div className="sidebar-list">
        {openRow ? (
          <>
            <p className="sidebar-head">Open project</p>
            <div className="run-row sel" role="group" aria-label={`Open project ${openRow.name}`} title={openRow.name}>
              <StatusMark state={status.state} />
              <span className="run-text">
                <strong>{openRow.name}</strong>
                <span className="meta">{status.word}</span>
              </span>
              <span className="run-count">
                {openRow.steps_total > 0 ? `${openRow.steps_done}/${openRow.steps_total}` : ''}
              </span>
            </div>
          </>
        ) : null}
      </div>
      <div className="sidebar-bottom">
        <button type="button" className="quiet start" aria-current={current('home')} onClick={() => onRoute({ kind: 'home' })}>
          All projects
        </button>
        <button type="button" className="quiet start" aria-current={current('decisions')} onClick={() => onRoute({ kind: 'decisions' })}>
          Decision inbox
          {attention ? (
            <span className="count" aria-live="polite" aria-label={`${attention.count} items need input`}>
              {attention.count}
            </span>
          ) : null}
        </button>
        <button type="button" className="quiet start" aria-current={current('new', 'restart')} onClick={() => onRoute({ kind: 'new' })}>
          New project <kbd>Ctrl+N</kbd>
        </button>
        <button type="button" className="quiet start" aria-current={current('memory')} onClick={() => onRoute({ kind: 'memory', back: back('memory') })}>
          Memory
        </button>
        <button type="button" className="quiet start" aria-current={current('settings')} onClick={() => onRoute({ kind: 'settings', back: back('settings') })}>
          Settings
        </button>
      </div>
    </nav>
  );
}

/** The separator whose drag or arrow keys give the sidebar a new width (`onWidth`), within 200 to 360 pixels. */
export function Sash({ width, onWidth }) {
  const [dragging, setDragging] = useState(false);
  const startDrag = (event) => {
    event.preventDefault();
    setDragging(true);
    const move = (e) => onWidth(clampSidebarWidth(e.clientX));
    const end = () => {
      setDragging(false);
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
  };
  return (
    <div
      className={dragging ? 'sash drag' : 'sash'}
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize the sidebar"
      aria-valuenow={width}
      aria-valuemin={200}
      aria-valuemax={360}
      tabIndex={0}
      onPointerDown={startDrag}
      onKeyDown={(event) => {
        if (event.key === 'ArrowLeft') onWidth(Math.max(200, width - 16));
        else if (event.key === 'ArrowRight') onWidth(Math.min(360, width + 16));
      }}
    />
  );
}
