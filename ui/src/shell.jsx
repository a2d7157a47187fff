// The root of the page: the splash, then the shell with its sidebar, routes, attention polling,
// shortcuts and command palette. It reaches the core only through the transport and keeps no project
// data beyond the project list.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from './wording.js';
import { Home, StatusMark } from './home.jsx';
import { KeyCap } from './keycap.js';
import { DecisionInbox } from './inbox.jsx';
import { MemoryScreen } from './memory.jsx';
import { Toolbar } from './toolbar.jsx';
import {
  SIDEBAR_HIDDEN_KEY,
  SIDEBAR_WIDTH_KEY,
  attentionStripText,
  clampSidebarWidth,
  isShortcut,
  paletteResults,
  projectStatus,
  storedSidebarWidth,
  suggestedName,
} from './navigation.js';
import { DECISION_KEY } from './plan-work.jsx';
import { ProjectFrame } from './project-frame.jsx';
import { PROJECT_TABS, TAB_KEY } from './project-view.js';
import { createCoreProject, createWorkRegistry } from './project-work.js';
import { SettingsScreen } from './settings.jsx';
import { Splash } from './splash.jsx';
import { local, readItem, session, writeItem } from './storage.js';
import { StressView } from './stress.jsx';
import { BrandMark, DRAG_REGION_ATTRIBUTE } from './widgets.jsx';
import { Wizard } from './wizard.jsx';

export const POLL_MS = 3000;
const POLL_ERROR = 'Decision alerts could not be checked. Open the inbox to review pending work.';
const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' };

export { PROJECT_TABS };

const TITLES = {
  home: 'All projects',
  decisions: 'Decision inbox',
  new: 'New project',
  restart: 'Start over',
  memory: 'Memory',
  settings: 'Settings',
};

function Sidebar({ route, active, running, attention, onRoute, onHide }) {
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

function Sash({ width, onWidth }) {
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

function Palette({ items, onClose }) {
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

/** How many Settings screens lie under this route through their Back: each opening is a fresh screen. */
function settingsDepth(route) {
  let depth = 0;
  for (let r = route; r?.kind === 'settings'; r = r.back) depth += 1;
  return depth;
}

/** Shown when the page is served by the application but its bridge to the core is missing. */
function Unreachable() {
  return (
    <div className="shell no-sidebar">
      <main className="content">
        <div className="content-inner">
          <Toolbar title="Fernhive cannot reach its core" />
          <p className="notice error" role="alert">
            This window opened without its connection to Fernhive, so nothing can be shown or saved. Quit Fernhive and
            open it again.
          </p>
        </div>
      </main>
    </div>
  );
}

// A browser-mode tab that outlived the program that served it (it quit or was started again): only
// what to do, since nothing else on the page can work.
function Lost({ sentence }) {
  return (
    <div className="shell no-sidebar">
      <main className="content">
        <div className="content-inner">
          <p className="notice error" role="alert">
            {sentence}
          </p>
        </div>
      </main>
    </div>
  );
}

const stressAsked = () => {
  try {
    return new URLSearchParams(window.location.search).has('stress');
  } catch {
    return false;
  }
};

export function Shell({ transport, showSplash = true }) {
  const [stress, setStress] = useState(stressAsked);
  // What to do once this browser-mode tab has lost the program; null while it has not.
  const [lost, setLost] = useState(null);
  const lostRef = useRef(false);
  const [splash, setSplash] = useState(() => showSplash && !stressAsked());
  const [route, setRoute] = useState({ kind: 'home' });
  const [projects, setProjects] = useState(null);
  const [listError, setListError] = useState(null);
  const [note, setNote] = useState(null);
  const [appInfo, setAppInfo] = useState(null);
  const [presentation, setPresentation] = useState(false);
  // The work of each project (busy text, error, run-all loop) by name, and the project open in the core.
  const registry = useRef(null);
  registry.current ??= createWorkRegistry();
  const core = useRef(null);
  core.current ??= createCoreProject();
  const [openError, setOpenError] = useState(null);
  const [running, setRunning] = useState(false);
  const [attention, setAttention] = useState(null);
  const [pollError, setPollError] = useState(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [sidebarWidth, setSidebarWidth] = useState(() => storedSidebarWidth(readItem(local, SIDEBAR_WIDTH_KEY)));
  const [sidebarHidden, setSidebarHidden] = useState(() => readItem(local, SIDEBAR_HIDDEN_KEY) === '1');
  const content = useRef(null);

  const active = projects ? projects.filter((p) => !p.archived) : null;
  const archived = projects ? projects.filter((p) => p.archived) : [];

  const refreshProjects = useCallback(
    () =>
      transport.call('projects_overview', {}).then(
        (rows) => {
          setProjects(rows);
          setListError(null);
        },
        (error) => setListError(errorText(error)),
      ),
    [transport],
  );

  useEffect(
    () =>
      transport.onLost?.((sentence) => {
        lostRef.current = true;
        setLost(sentence);
      }),
    [transport],
  );

  // Start-up calls and polling run behind the splash too.
  useEffect(() => {
    if (transport.unreachable) return undefined;
    transport.call('app_info', {}).then(
      (info) => {
        setAppInfo(info);
        if (info?.stress_mode === true) setStress(true);
      },
      () => {},
    );
    let pending = false;
    const poll = () => {
      if (pending || lostRef.current) return;
      pending = true;
      transport.call('attention_status', { takeOpen: true }).then(
        (answer) => {
          pending = false;
          setAttention(answer);
          setPollError(null);
          if (answer?.open_inbox) setRoute({ kind: 'decisions' });
        },
        () => {
          pending = false;
          setPollError(POLL_ERROR);
        },
      );
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => clearInterval(timer);
  }, [transport]);

  useEffect(() => {
    if (transport.unreachable) return;
    setNote(null);
    refreshProjects();
  }, [route.kind, refreshProjects, transport]);

  useEffect(() => {
    content.current?.scrollTo?.(0, 0);
    setOpenError(null);
  }, [route]);

  const changeWidth = useCallback((width) => {
    setSidebarWidth(width);
    writeItem(local, SIDEBAR_WIDTH_KEY, String(width));
  }, []);
  const setHidden = useCallback((hidden) => {
    setSidebarHidden(hidden);
    writeItem(local, SIDEBAR_HIDDEN_KEY, hidden ? '1' : '0');
  }, []);
  const sidebarHiddenRef = useRef(sidebarHidden);
  sidebarHiddenRef.current = sidebarHidden;

  // Routes to a project only once the core has opened it; a refusal keeps the person where they were.
  // Resolves true when the project opened.
  const openProject = useCallback(
    (name) =>
      core.current.open(name, () => transport.call('open_project', { name })).then(
        () => {
          setOpenError(null);
          setRoute({ kind: 'project', name });
          return true;
        },
        (error) => {
          setOpenError(errorText(error));
          return false;
        },
      ),
    [transport],
  );

  // Whether work runs in the project on show: its busy text or its run-all loop.
  const shownProject = route.kind === 'project' ? route.name : null;
  useEffect(() => {
    if (shownProject === null) {
      setRunning(false);
      return undefined;
    }
    const follow = (state) => setRunning(state.busy !== '' || state.autoRun);
    follow(registry.current.state(shownProject));
    return registry.current.subscribe(shownProject, follow);
  }, [shownProject]);
  useEffect(() => {
    if (!running && shownProject !== null) refreshProjects();
  }, [running, shownProject, refreshProjects]);

  // Continue from a project's results, and Start over: the wizard's routes with their suggested names.
  const continueFrom = useCallback(
    (next) =>
      setRoute({
        kind: 'new',
        next,
        nextName: suggestedName(
          next.from,
          next.kind === 'app_development' ? 'app' : 'next',
          (projects ?? []).filter((p) => !p.archived).map((p) => p.name),
        ),
      }),
    [projects],
  );
  const startOver = useCallback(
    (from, view) =>
      setRoute({
        kind: 'restart',
        seed: {
          from,
          name: suggestedName(from, 'restart', (projects ?? []).map((p) => p.name)),
          brief: view?.brief ?? '',
          sources: view?.sources ?? [],
        },
      }),
    [projects],
  );

  // The preview lets tests enter the continuation before the results screen offers it.
  useEffect(() => {
    if (!transport.mocked) return undefined;
    const onContinue = (event) => continueFrom(event.detail);
    window.addEventListener('fernhive-preview:continue', onContinue);
    return () => window.removeEventListener('fernhive-preview:continue', onContinue);
  }, [transport, continueFrom]);

  const archiveOrRestore = (command, name, sentence) =>
    transport.call(command, { name }).then(
      () => {
        setNote(sentence);
        refreshProjects();
      },
      (error) => {
        setNote(null);
        setListError(errorText(error));
      },
    );

  const paletteItems = useMemo(() => {
    const items = [
      { group: 'Actions', label: 'New project', hint: 'Ctrl+N', action: () => setRoute({ kind: 'new' }) },
      { group: 'Actions', label: 'Open settings', action: () => setRoute({ kind: 'settings', back: route }) },
      ...(active ?? []).map((row, i) => ({
        group: 'Projects',
        label: row.name,
        hint: i < 9 ? `Ctrl+${i + 1}` : undefined,
        action: () => openProject(row.name),
      })),
    ];
    if (route.kind === 'project') {
      for (const tab of PROJECT_TABS) {
        items.push({
          group: 'Sections',
          label: `${tab.label} of ${route.name}`,
          action: () => window.dispatchEvent(new CustomEvent('noxel:tab', { detail: tab.id })),
        });
      }
    }
    return items;
  }, [active, route, openProject]);

  // Global shortcuts: Ctrl or Meta.
  const stressAllowedRef = useRef(false);
  stressAllowedRef.current = appInfo?.stress_mode === true;
  const activeRef = useRef(active);
  activeRef.current = active;
  useEffect(() => {
    const onKey = (event) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
      if (key === '\\') {
        event.preventDefault();
        setHidden(!sidebarHiddenRef.current);
        return;
      }
      // The stress view opens by its shortcut only where the application offers it, or in the preview.
      if (key === 's' && event.shiftKey && (stressAllowedRef.current || transport.mocked)) {
        event.preventDefault();
        setSplash(false);
        setStress(true);
        return;
      }
      if (!isShortcut(event) || event.shiftKey) return;
      if (key === 'k') {
        event.preventDefault();
        setPaletteOpen((open) => !open);
      } else if (key === 'n') {
        event.preventDefault();
        setRoute({ kind: 'new' });
      } else if (/^[1-9]$/.test(key)) {
        const row = activeRef.current?.[Number(key) - 1];
        if (!row) return;
        event.preventDefault();
        openProject(row.name);
      }
    };
    const onSidebar = () => setHidden(!sidebarHiddenRef.current);
    const onHome = () => setRoute({ kind: 'home' });
    window.addEventListener('keydown', onKey);
    window.addEventListener('noxel:sidebar', onSidebar);
    window.addEventListener('noxel:home', onHome);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('noxel:sidebar', onSidebar);
      window.removeEventListener('noxel:home', onHome);
    };
  }, [openProject, setHidden, transport]);

  if (lost !== null) return <Lost sentence={lost} />;
  if (stress) {
    return (
      <StressView
        transport={transport}
        onLeave={() => {
          setStress(false);
          setSplash(false);
        }}
      />
    );
  }
  if (splash) return <Splash onComplete={() => setSplash(false)} />;
  if (transport.unreachable) return <Unreachable />;

  const strip = attentionStripText({ route: route.kind, pollError, attention, sidebarHidden });
  let screen;
  if (route.kind === 'home') {
    screen = (
        <Home
          transport={transport}
          active={active}
          archived={archived}
          listError={listError}
          note={note}
          appInfo={appInfo}
          running={running}
          onNew={() => setRoute({ kind: 'new' })}
          onOpen={openProject}
          onArchive={(name) =>
            archiveOrRestore('archive_project', name, `${name} is archived. Its work is kept, and you can restore it below.`)
          }
          onRestore={(name) => archiveOrRestore('restore_project', name, `${name} is back in your projects.`)}
        />
    );
  } else if (route.kind === 'project') {
    screen = (
      <ProjectFrame
        key={route.name}
        transport={transport}
        name={route.name}
        registry={registry.current}
        core={core.current}
        contentRef={content}
        openProject={openProject}
        onStartOver={(view) => startOver(route.name, view)}
        onContinue={continueFrom}
      />
    );
  } else if (route.kind === 'new' || route.kind === 'restart') {
    const restart = route.kind === 'restart';
    const from = restart ? route.seed.from : route.next?.from ?? null;
    screen = (
      <div className="content-inner">
        <Toolbar title={TITLES[route.kind]} />
        <Wizard
          key={restart ? `restart:${from}` : from === null ? 'new' : `next:${from}`}
          transport={transport}
          mode={restart ? 'restart' : from === null ? 'new' : 'continue'}
          next={route.next ?? null}
          nextName={route.nextName ?? ''}
          seed={route.seed ?? null}
          core={core.current}
          openProject={openProject}
          onBack={() => (from === null ? setRoute({ kind: 'home' }) : openProject(from))}
        />
      </div>
    );
  } else if (route.kind === 'decisions') {
    screen = (
      <div className="content-inner">
        <Toolbar title={TITLES.decisions} />
        <DecisionInbox
          transport={transport}
          busy={running}
          onHome={() => setRoute({ kind: 'home' })}
          onOpenItem={(item) => {
            writeItem(session, DECISION_KEY, JSON.stringify(item));
            openProject(item.project);
          }}
        />
      </div>
    );
  } else if (route.kind === 'memory') {
    const back = route.back ?? { kind: 'home' };
    screen = (
      <div className="content-inner">
        <Toolbar title={TITLES.memory} />
        <MemoryScreen
          transport={transport}
          projectName={back.kind === 'project' ? back.name : null}
          onOpenProjectMemory={() => {
            writeItem(session, TAB_KEY, 'material');
            setRoute(back);
          }}
        />
      </div>
    );
  } else {
    screen = (
      <div className="content-inner">
        <Toolbar title={TITLES.settings} />
        <SettingsScreen
          key={settingsDepth(route)}
          transport={transport}
          presentation={presentation}
          onPresentation={setPresentation}
          onBack={() => setRoute(route.back ?? { kind: 'home' })}
        />
      </div>
    );
  }

  return (
    <div
      className={sidebarHidden ? 'shell no-sidebar' : 'shell'}
      style={{ '--sidebar-w': `${sidebarWidth}px` }}
    >
      {sidebarHidden ? null : (
        <>
          <Sidebar
            route={route}
            active={active}
            running={running}
            attention={attention}
            onRoute={setRoute}
            onHide={() => setHidden(true)}
          />
          <Sash width={sidebarWidth} onWidth={changeWidth} />
        </>
      )}
      <main className="content" id="main-content" tabIndex={-1} ref={content}>
        {strip ? (
          <div className="attention-strip" role="status">
            <span>{strip}</span>
            <button type="button" className="ghost" onClick={() => setRoute({ kind: 'decisions' })}>
              Review decisions
            </button>
          </div>
        ) : null}
        {openError ? (
          <div className="notice error" role="alert">
            <span>{openError}</span>
            <button type="button" className="quiet dismiss" onClick={() => setOpenError(null)}>
              Dismiss
            </button>
          </div>
        ) : null}
        {screen}
      </main>
      {paletteOpen ? <Palette items={paletteItems} onClose={() => setPaletteOpen(false)} /> : null}
    </div>
  );
}
