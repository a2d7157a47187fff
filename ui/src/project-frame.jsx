// The project screen: loads the open project's state view and frames its tabs with the header
// (Start over, Stop), the busy line, the error notice and the tab bar. Every tab gets one project
// context through which it runs work; the work itself (busy text, error, run-all loop) is kept by
// project name in the shell's work registry, so it outlives this screen.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { GuardStrip } from './action-requests.jsx';
import { CrewTab } from './crew.jsx';
import { ApprovalDialog } from './approval-dialog.jsx';
import { PlanWork } from './plan-work.jsx';
import { LinkedLine, ResultsTab } from './results.jsx';
import { session, storageOf } from './storage.js';
import { Toolbar } from './toolbar.jsx';
import { SourcesTab } from './sources.jsx';
import { ProgressAndUse, UsageLimits } from './usage.jsx';
import { focusFell, revealElement } from './focus.js';
import { sourcesLocked, tooLongAdvice, tooLongOf, tooLongRecord } from './picker-wording.js';
import { guard, progressHandler, runAll } from './project-work.js';
import { useProgramWork } from './program-work.js';
import {
  anotherProjectOpen,
  draftAfterFetch,
  isProjectTab,
  planIsDirty,
  startOverLine,
  tabsWithBadges,
  takeStartTab,
} from './project-view.js';
import { Skeleton, TabStrip } from './widgets.jsx';
import { setRoleLabels } from './wording.js';

const ENGINE = 'live';
const PANEL_ID = 'project-section';

/** Subscribes to the page's stop event; gives back the unsubscribe. */
export function listenStop(onStop) {
  window.addEventListener('noxel:stop', onStop);
  return () => window.removeEventListener('noxel:stop', onStop);
}

const dispatchStop = () => window.dispatchEvent(new Event('noxel:stop'));

/** The project's error notice: a refusal for length told in full after what the run said first. */
function noticeText(error, view) {
  const tooLong = tooLongRecord(view, error) ?? tooLongOf(error);
  if (tooLong === null) return error;
  const lead = String(error).split(/[Rr]efused: /)[0];
  return `${lead}${tooLongAdvice(tooLong, view?.sources, sourcesLocked(view)).join(' ')}`;
}

/** The body of a tab that is not built into this screen yet. */
function TabPlaceholder({ label }) {
  return (
    <div className="panel tab-placeholder">
      <p className="muted">{label} opens here.</p>
    </div>
  );
}

/** The busy text, error notice and running flag of project `name`, following the registry. */
function useWork(registry, name) {
  const subscribe = useCallback((listener) => registry.subscribe(name, listener), [registry, name]);
  return useSyncExternalStore(subscribe, () => registry.state(name));
}

/** The project's busy line while a code draft is applied. */
export const APPLYING_BUSY = 'Applying the approved code draft…';

export function ProjectFrame({ transport, name, registry, core, onStartOver, onContinue, openProject, contentRef }) {
  const [view, setView] = useState(null);
  // The hand-edited plan of Your crew: kept over refreshes until it is saved or discarded.
  const [draft, setDraftState] = useState(() => draftAfterFetch(null, null));
  const draftRef = useRef(draft);
  const storedPlan = useRef(null);
  const keepDraft = useCallback((next) => {
    draftRef.current = next;
    setDraftState(next);
  }, []);
  const [tokens, setTokens] = useState(null);
  const [tab, setTab] = useState(() => takeStartTab(storageOf(session)));
  const [confirming, setConfirming] = useState(false);
  const work = useWork(registry, name);
  const scrolls = useRef({});
  const tabRef = useRef(tab);
  tabRef.current = tab;
  const bar = useRef(null);
  const body = useRef(null);
  const title = useRef(null);
  // A place on another tab to bring into view and focus once that tab shows it (its element id).
  const [reveal, setReveal] = useState(null);
  const showOnTab = useCallback((id, target = null) => {
    if (!isProjectTab(id)) return;
    setTab(id);
    setReveal(target);
  }, []);

  const refresh = useCallback(async () => {
    const next = await transport.call('get_state', { engine: ENGINE });
    setRoleLabels(next?.role_info);
    setView(next);
    transport.call('spend_status', {}).then(
      (answer) => setTokens(answer?.tokens ?? null),
      () => setTokens(null),
    );
    storedPlan.current = next?.plan ?? null;
    keepDraft(draftAfterFetch(draftRef.current, storedPlan.current));
    return next;
  }, [transport, keepDraft]);

  const setDraft = useCallback(
    (plan) => {
      const start = draftRef.current.start ?? structuredClone(storedPlan.current);
      keepDraft({ plan, start, stale: draftRef.current.stale && draftRef.current.start !== null });
    },
    [keepDraft],
  );
  // Ends the draft: the stored plan is taken now and at the next fetch.
  const endDraft = useCallback(() => keepDraft(draftAfterFetch(null, storedPlan.current)), [keepDraft]);

  useEffect(() => registry.setRefresh(name, refresh), [registry, name, refresh]);
  useEffect(() => {
    refresh().catch(() => {});
  }, [refresh]);

  // Page events: another screen's tab request, Stop (also by Ctrl+. or Meta+.).
  useEffect(() => {
    const onTab = (event) => {
      if (isProjectTab(event.detail)) setTab(event.detail);
    };
    const onStop = () => {
      transport.call('stop_run', {}).catch(() => {});
    };
    const onKey = (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === '.') {
        event.preventDefault();
        dispatchStop();
      }
    };
    window.addEventListener('noxel:tab', onTab);
    window.addEventListener('noxel:stop', onStop);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('noxel:tab', onTab);
      window.removeEventListener('noxel:stop', onStop);
      window.removeEventListener('keydown', onKey);
    };
  }, [transport]);

  // Scroll memory: each tab keeps where the content area was scrolled.
  useEffect(() => {
    const area = contentRef?.current;
    if (!area) return undefined;
    const onScroll = () => {
      scrolls.current[tabRef.current] = area.scrollTop;
    };
    area.addEventListener('scroll', onScroll);
    return () => area.removeEventListener('scroll', onScroll);
  }, [contentRef]);
  const firstTab = useRef(true);
  useLayoutEffect(() => {
    if (firstTab.current) {
      firstTab.current = false;
      return;
    }
    const area = contentRef?.current;
    if (!area) return;
    const kept = scrolls.current[tab];
    if (kept !== undefined) {
      area.scrollTop = kept;
      return;
    }
    if (!body.current || !bar.current) return;
    const areaTop = area.getBoundingClientRect().top;
    const bodyTop = body.current.getBoundingClientRect().top - areaTop + area.scrollTop;
    const barBottom = bar.current.getBoundingClientRect().bottom - areaTop;
    const wanted = Math.max(0, bodyTop - barBottom);
    if (area.scrollTop > wanted) area.scrollTop = wanted;
  }, [tab, contentRef]);

  // A code draft applied as the program's work holds the project's other work while it runs, from
  // whichever screen or tab it was approved; once it ends, the view is read again.
  const applying = useProgramWork(transport, name, 'apply_code');
  const wasApplying = useRef(false);
  useEffect(() => {
    if (wasApplying.current && !applying.working) refresh().catch(() => {});
    wasApplying.current = applying.working;
  }, [applying.working, refresh]);
  const busy = work.busy !== '' ? work.busy : applying.working ? APPLYING_BUSY : '';
  const held = busy !== '' || work.autoRun;
  const looping = registry.looping(name) || work.autoRun;
  const context = useMemo(
    () => ({
      view,
      name,
      engine: ENGINE,
      busy,
      looping,
      guard: (piece) => guard(registry, name, piece),
      track: progressHandler(registry, name, transport.call),
      refresh,
      dirty: planIsDirty(draft.plan, draft.start ?? view?.plan),
      draft: draft.plan,
      draftStale: draft.stale,
      setDraft,
      endDraft,
      goTo: showOnTab,
      onContinue,
      openProject,
      transport,
      runAll: () => runAll({ transport, registry, core, name, engine: ENGINE, listenStop }),
    }),
    [view, name, busy, looping, registry, transport, refresh, draft, setDraft, endDraft, showOnTab, onContinue, openProject, core],
  );

  // Focus that fell to the page as the project opened (the button that opened it is gone) goes to
  // the project's title.
  const shown = view !== null;
  useEffect(() => {
    if (shown && focusFell()) title.current?.focus();
  }, [shown]);
  useEffect(() => {
    if (reveal === null) return;
    const element = document.getElementById(reveal);
    if (!element) return;
    setReveal(null);
    revealElement(element);
  }, [reveal, tab, view]);

  const other = view !== null && view.name !== name;
  const stopButton =
    busy !== '' ? (
      <button key="stop" type="button" className="ghost" title="Stop the run (Ctrl+.)" onClick={dispatchStop}>
        Stop <kbd>Ctrl+.</kbd>
      </button>
    ) : null;
  const actions =
    view === null
      ? null
      : [
          other ? null : (
            <button
              key="restart"
              type="button"
              className="quiet"
              disabled={held}
              title={held ? 'Finish or stop the current work before starting over' : 'Return to setup with your brief and sources'}
              onClick={() => setConfirming(true)}
            >
              Start over
            </button>
          ),
          stopButton,
        ];

  let main;
  if (view === null) {
    main = <Skeleton label="Opening the project" lines={4} />;
  } else if (other) {
    main = (
      <p className="notice warn" role="alert">
        <span>{anotherProjectOpen(name)}</span>
      </p>
    );
  } else {
    const tabs = tabsWithBadges(view);
    const current = tabs.find((t) => t.id === tab) ?? tabs[0];
    main = (
      <>
        <GuardStrip view={view} onDetails={() => showOnTab('work', 'plan-approval')} />
        <ProgressAndUse view={view} onOpen={() => setTab('usage')} />
        <LinkedLine links={view.links} openProject={openProject} />
        <div ref={bar}>
          <TabStrip items={tabs} selected={current.id} onChange={setTab} label="Project sections" panelId={PANEL_ID} />
        </div>
        <div
          className="tab-body"
          role="tabpanel"
          id={PANEL_ID}
          aria-labelledby={`${PANEL_ID}-${current.id}`}
          tabIndex={0}
          ref={body}
        >
          {current.id === 'work' ? (
            <PlanWork context={context} />
          ) : current.id === 'team' ? (
            <CrewTab context={context} />
          ) : current.id === 'material' ? (
            <SourcesTab context={context} />
          ) : current.id === 'share' ? (
            <ResultsTab context={context} />
          ) : current.id === 'usage' ? (
            <UsageLimits context={context} />
          ) : (
            <TabPlaceholder label={current.label} />
          )}
        </div>
      </>
    );
  }

  return (
    <div className="content-inner project-frame">
      <Toolbar title={view === null ? 'Opening project' : name} actions={actions} titleRef={title} />
      {busy !== '' ? (
        <div className="busy-block" role="status" aria-live="polite">
          <p className="busy">
            <span className="spinner" aria-hidden="true" />
            <span>Working: {busy}</span>
          </p>
          <div className="stream-strip" aria-hidden="true" />
        </div>
      ) : null}
      {work.error ? (
        <div className="notice error" role="alert">
          <span className="notice-text">{noticeText(work.error, view)}</span>
          <button type="button" className="quiet dismiss" onClick={() => registry.update(name, { error: null })}>
            Dismiss
          </button>
        </div>
      ) : null}
      {main}
      {confirming ? (
        <ApprovalDialog
          title="Start over with this brief?"
          approveLabel="Open fresh setup"
          rejectLabel="Keep working"
          busy={held}
          what={
            <>
              <p>{startOverLine((view?.sources ?? []).length)}</p>
              <p>
                Your original project and all its results stay available. The fresh project has no previous results or
                approvals. Shared API usage and limits still apply; AI-assisted planning also uses provider allowance.
              </p>
              <p className="muted">Nothing is created until you finish setup. Cancelling leaves the original project unchanged.</p>
            </>
          }
          onReject={() => setConfirming(false)}
          onApprove={() => {
            setConfirming(false);
            onStartOver?.(view);
          }}
        />
      ) : null}
    </div>
  );
}
