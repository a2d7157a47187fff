// The root of the page: the splash, then the shell with its sidebar, routes, attention polling,
// shortcuts and command palette. It reaches the core only through the transport and keeps no project
// data beyond the project list.
import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import { errorText } from './wording.js';
import { focusFell, focusFirstShown } from './focus.js';
import { Home } from './home.jsx';
import { DecisionInbox } from './inbox.jsx';
import { MemoryScreen } from './memory.jsx';
import { Toolbar } from './toolbar.jsx';
import {
  SIDEBAR_HIDDEN_KEY,
  SIDEBAR_WIDTH_KEY,
  attentionStripText,
  isShortcut,
  storedSidebarWidth,
  suggestedName,
} from './navigation.js';
import { Palette } from './palette.jsx';
import { DECISION_KEY } from './plan-work.jsx';
import { ProjectFrame } from './project-frame.jsx';
import { PROJECT_TABS, TAB_KEY } from './project-view.js';
import { createCoreProject, createWorkRegistry } from './project-work.js';
import { SettingsScreen } from './settings.jsx';
import { shellReducer, shellStart } from './shell-state.js';
import { Sash, Sidebar } from './sidebar.jsx';
import { Splash } from './splash.jsx';
import { local, readItem, session, writeItem } from './storage.js';
import { StressView } from './stress.jsx';
import { adoptKeptLook } from './theme.js';
import { Wizard } from './wizard.jsx';

export const POLL_MS = 3000;

export { PROJECT_TABS };

const TITLES = {
  home: 'All projects',
  decisions: 'Decision inbox',
  new: 'New project',
  restart: 'Start over',
  memory: 'Memory',
  settings: 'Settings',
};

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
  const [state, dispatch] = useReducer(shellReducer, showSplash, (splash) =>
    shellStart({
      splash,
      stress: stressAsked(),
      sidebarWidth: storedSidebarWidth(readItem(local, SIDEBAR_WIDTH_KEY)),
      sidebarHidden: readItem(local, SIDEBAR_HIDDEN_KEY) === '1',
    }),
  );
  const {
    stress,
    lost,
    splash,
    route,
    projects,
    listError,
    note,
    appInfo,
    presentation,
    openError,
    running,
    attention,
    pollError,
    paletteOpen,
    sidebarWidth,
    sidebarHidden,
  } = state;
  const go = useCallback((to) => dispatch({ type: 'go', route: to }), []);
  const lostRef = useRef(false);
  // The work of each project (busy text, error, run-all loop) by name, and the project open in the core.
  const registry = useRef(null);
  registry.current ??= createWorkRegistry();
  const core = useRef(null);
  core.current ??= createCoreProject();
  const content = useRef(null);

  const active = projects ? projects.filter((p) => !p.archived) : null;
  const archived = projects ? projects.filter((p) => p.archived) : [];

  const refreshProjects = useCallback(
    () =>
      transport.call('projects_overview', {}).then(
        (rows) => dispatch({ type: 'listed', rows }),
        (error) => dispatch({ type: 'listRefused', error: errorText(error) }),
      ),
    [transport],
  );

  useEffect(
    () =>
      transport.onLost?.((sentence) => {
        lostRef.current = true;
        dispatch({ type: 'lost', sentence });
      }),
    [transport],
  );

  // Start-up calls and polling run behind the splash too.
  useEffect(() => {
    if (transport.unreachable) return undefined;
    transport.call('app_info', {}).then(
      (info) => {
        // The look the program keeps wins over this address's storage, which a new port starts empty.
        adoptKeptLook(info?.appearance, (choice) => transport.call('set_appearance', choice).catch(() => {}));
        dispatch({ type: 'appInfo', info });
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
          dispatch({ type: 'polled', answer });
        },
        () => {
          pending = false;
          dispatch({ type: 'pollFailed' });
        },
      );
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => clearInterval(timer);
  }, [transport]);

  useEffect(() => {
    if (transport.unreachable) return;
    dispatch({ type: 'clearNote' });
    refreshProjects();
  }, [route.kind, refreshProjects, transport]);

  useEffect(() => {
    content.current?.scrollTo?.(0, 0);
    dispatch({ type: 'clearOpenError' });
  }, [route]);

  const changeWidth = useCallback((width) => {
    dispatch({ type: 'sidebarWidth', width });
    writeItem(local, SIDEBAR_WIDTH_KEY, String(width));
  }, []);
  const setHidden = useCallback((hidden) => {
    dispatch({ type: 'sidebarHidden', hidden });
    writeItem(local, SIDEBAR_HIDDEN_KEY, hidden ? '1' : '0');
  }, []);
  const sidebarHiddenRef = useRef(sidebarHidden);
  sidebarHiddenRef.current = sidebarHidden;
  // Hiding the sidebar takes away the control that hid it, and showing it hides "Show sidebar": the
  // focus goes to the button that does the opposite, else to the content.
  const sidebarWasHidden = useRef(sidebarHidden);
  useEffect(() => {
    if (sidebarWasHidden.current === sidebarHidden) return;
    sidebarWasHidden.current = sidebarHidden;
    if (!focusFell()) return;
    const opposite = sidebarHidden
      ? document.querySelector('.toolbar .show-sidebar')
      : document.querySelector('nav.sidebar button[aria-label="Hide the sidebar"]');
    focusFirstShown([opposite, content.current]);
  }, [sidebarHidden]);

  // Routes to a project only once the core has opened it; a refusal keeps the person where they were.
  // Resolves true when the project opened.
  const openProject = useCallback(
    (name) =>
      core.current.open(name, () => transport.call('open_project', { name })).then(
        () => {
          dispatch({ type: 'opened', name });
          return true;
        },
        (error) => {
          dispatch({ type: 'openRefused', error: errorText(error) });
          return false;
        },
      ),
    [transport],
  );

  // Whether work runs in the project on show: its busy text or its run-all loop.
  const shownProject = route.kind === 'project' ? route.name : null;
  useEffect(() => {
    if (shownProject === null) {
      dispatch({ type: 'running', on: false });
      return undefined;
    }
    const follow = (work) => dispatch({ type: 'running', on: work.busy !== '' || work.autoRun });
    follow(registry.current.state(shownProject));
    return registry.current.subscribe(shownProject, follow);
  }, [shownProject]);
  useEffect(() => {
    if (!running && shownProject !== null) refreshProjects();
  }, [running, shownProject, refreshProjects]);

  // Continue from a project's results, and Start over: the wizard's routes with their suggested names.
  const continueFrom = useCallback(
    (next) =>
      go({
        kind: 'new',
        next,
        nextName: suggestedName(
          next.from,
          next.kind === 'app_development' ? 'app' : 'next',
          (projects ?? []).filter((p) => !p.archived).map((p) => p.name),
        ),
      }),
    [projects, go],
  );
  const startOver = useCallback(
    (from, view) =>
      go({
        kind: 'restart',
        seed: {
          from,
          name: suggestedName(from, 'restart', (projects ?? []).map((p) => p.name)),
          brief: view?.brief ?? '',
          sources: view?.sources ?? [],
        },
      }),
    [projects, go],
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
        dispatch({ type: 'archived', sentence });
        refreshProjects();
      },
      (error) => dispatch({ type: 'archiveRefused', error: errorText(error) }),
    );

  const paletteItems = useMemo(() => {
    const items = [
      { group: 'Actions', label: 'New project', hint: 'Ctrl+N', action: () => go({ kind: 'new' }) },
      { group: 'Actions', label: 'Open settings', action: () => go({ kind: 'settings', back: route }) },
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
  }, [active, route, openProject, go]);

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
        dispatch({ type: 'openStress' });
        return;
      }
      if (!isShortcut(event) || event.shiftKey) return;
      if (key === 'k') {
        event.preventDefault();
        dispatch({ type: 'togglePalette' });
      } else if (key === 'n') {
        event.preventDefault();
        go({ kind: 'new' });
      } else if (/^[1-9]$/.test(key)) {
        const row = activeRef.current?.[Number(key) - 1];
        if (!row) return;
        event.preventDefault();
        openProject(row.name);
      }
    };
    const onSidebar = () => setHidden(!sidebarHiddenRef.current);
    const onHome = () => go({ kind: 'home' });
    window.addEventListener('keydown', onKey);
    window.addEventListener('noxel:sidebar', onSidebar);
    window.addEventListener('noxel:home', onHome);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('noxel:sidebar', onSidebar);
      window.removeEventListener('noxel:home', onHome);
    };
  }, [openProject, setHidden, transport, go]);

  if (lost !== null) return <Lost sentence={lost} />;
  if (stress) return <StressView transport={transport} onLeave={() => dispatch({ type: 'leaveStress' })} />;
  if (splash) return <Splash onComplete={() => dispatch({ type: 'splashDone' })} />;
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
          onNew={() => go({ kind: 'new' })}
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
          onBack={() => (from === null ? go({ kind: 'home' }) : openProject(from))}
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
          onHome={() => go({ kind: 'home' })}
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
            go(back);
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
          onPresentation={(on) => dispatch({ type: 'presentation', on })}
          onBack={() => go(route.back ?? { kind: 'home' })}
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
            onRoute={go}
            onHide={() => setHidden(true)}
          />
          <Sash width={sidebarWidth} onWidth={changeWidth} />
        </>
      )}
      <main className="content" id="main-content" tabIndex={-1} ref={content}>
        {strip ? (
          <div className="attention-strip" role="status">
            <span>{strip}</span>
            <button type="button" className="ghost" onClick={() => go({ kind: 'decisions' })}>
              Review decisions
            </button>
          </div>
        ) : null}
        {openError ? (
          <div className="notice error" role="alert">
            <span>{openError}</span>
            <button type="button" className="quiet dismiss" onClick={() => dispatch({ type: 'clearOpenError' })}>
              Dismiss
            </button>
          </div>
        ) : null}
        {screen}
      </main>
      {paletteOpen ? <Palette items={paletteItems} onClose={() => dispatch({ type: 'closePalette' })} /> : null}
    </div>
  );
}
