// The head of every screen: the sidebar and Projects buttons, the title, and the screen's actions.
import { DRAG_REGION_ATTRIBUTE } from './widgets.jsx';

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' };

/** The head of every screen; `titleRef`, when given, makes the title a place focus can be put on. */
export function Toolbar({ title, actions, titleRef = null }) {
  return (
    <header className="toolbar" {...dragRegion}>
      <button
        type="button"
        className="quiet show-sidebar"
        title="Show the sidebar (Ctrl+\)"
        aria-label="Show the sidebar"
        onClick={() => window.dispatchEvent(new Event('noxel:sidebar'))}
      >
        Show sidebar
      </button>
      <button type="button" className="quiet mobile-home" onClick={() => window.dispatchEvent(new Event('noxel:home'))}>
        Projects
      </button>
      <h1 {...dragRegion} ref={titleRef} tabIndex={titleRef ? -1 : undefined}>
        {title}
      </h1>
      {actions ? <div className="toolbar-actions">{actions}</div> : null}
    </header>
  );
}

