// A test page that mounts shared widgets on their own. `?show=<name>` picks what to mount; what the
// widgets report is collected in window.events for the test to read.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { AppearanceSection } from '../../../src/appearance.jsx';
import { createResponder } from '../../../src/preview/responder.js';
import { ReaderPanel } from '../../../src/reader-panel.jsx';
import { Shell } from '../../../src/shell.jsx';
import { SkillsPanel } from '../../../src/skills-panel.jsx';
import { SourceList } from '../../../src/source-list.jsx';
import { BRIDGE_KEY, createTransport } from '../../../src/transport.js';
import { Splash } from '../../../src/splash.jsx';
import { applyStoredLook } from '../../../src/theme.js';
import {
  EmptyNote,
  Monogram,
  Panel,
  SectionIntro,
  Skeleton,
  StatusPill,
  TabStrip,
  ToggleSwitch,
  radioGroupKeyDown,
} from '../../../src/widgets.jsx';

const events = [];
window.events = events;

function Tabs() {
  const [selected, setSelected] = useState('plan');
  const items = [
    { id: 'plan', label: 'Plan & work' },
    { id: 'sources', label: 'Sources', badge: '2' },
    { id: 'crew', label: 'Your crew', badge: 0 },
    { id: 'results', label: 'Results & sharing', badge: '' },
  ];
  const change = (id) => {
    events.push(id);
    setSelected(id);
  };
  return (
    <>
      <TabStrip items={items} selected={selected} onChange={change} label="Project sections" panelId="tab-panel" />
      <div id="tab-panel" role="tabpanel">
        {selected}
      </div>
    </>
  );
}

function Radios() {
  const [value, setValue] = useState('one');
  const radios = [
    ['one', false],
    ['two', true],
    ['three', false],
  ];
  return (
    <div role="radiogroup" aria-label="Numbers" onKeyDown={radioGroupKeyDown}>
      {radios.map(([id, disabled]) => (
        <button
          key={id}
          type="button"
          role="radio"
          disabled={disabled}
          aria-checked={value === id}
          tabIndex={value === id ? 0 : -1}
          onClick={() => {
            events.push(id);
            setValue(id);
          }}
        >
          {id}
        </button>
      ))}
      <input aria-label="Not a radio" />
    </div>
  );
}

function Toggle() {
  const [on, setOn] = useState(false);
  return (
    <label className="toggle-row">
      <ToggleSwitch
        checked={on}
        label="Notify me"
        onChange={(next) => {
          events.push(next);
          setOn(next);
        }}
      />
      Notify me
    </label>
  );
}

function Pieces() {
  return (
    <div className="content-inner">
      <SectionIntro title="Sources">Files and pages the crew reads.</SectionIntro>
      <Panel title="Results" help="Finished files appear here." aside={<button type="button">Refresh</button>}>
        <EmptyNote>Nothing yet.</EmptyNote>
        <Skeleton label="Loading results" />
        <Skeleton label="Loading one" lines={1} />
      </Panel>
      <Panel title="Bare">
        <p>Content</p>
      </Panel>
      <StatusPill state="paused" title="Not a state" />
      <StatusPill state="done" title="Finished at noon" />
      <Monogram side="checking" name="reviewer" />
    </div>
  );
}

// A project screen's frame with a long step list, a review board and a model list, for the layout rules.
function Layout() {
  const steps = Array.from({ length: 6 }, (_, i) => `Step ${i + 1}`);
  const models = Array.from({ length: 30 }, (_, i) => `model-${i}`);
  return (
    <>
      <div className="shell">
        <aside className="sidebar">
          <div className="sidebar-top">Projects</div>
        </aside>
        <div className="sash" />
        <main className="content">
          <div className="content-inner">
            <header className="toolbar">
              <h1>Quarterly note</h1>
              <div className="toolbar-actions">
                <button type="button" className="quiet show-sidebar">Show sidebar</button>
                <button type="button" className="quiet mobile-home">Projects</button>
              </div>
            </header>
            <div className="project-tabs">
              <TabStrip items={[{ id: 'plan', label: 'Plan & work' }]} selected="plan" onChange={() => {}} label="Project" />
            </div>
            <div className="split">
              <ul className="crew">
                {steps.map((s) => (
                  <li key={s} className="node">
                    <button type="button" className="node-btn">
                      <span className="mark queued" />
                      <span className="node-text">
                        <span>{s}</span>
                      </span>
                      <span className="node-time">1.2s</span>
                    </button>
                  </li>
                ))}
              </ul>
              <section className="focus" style={{ height: 3000 }}>
                Step in focus
              </section>
            </div>
          </div>
        </main>
      </div>
      <div className="scrim" hidden={new URLSearchParams(location.search).get('board') === null}>
        <div className="gate review-board">
          <header>Review board</header>
          <div className="board-body">
            <div className="board-card">One</div>
            <div className="board-card">Two</div>
            <div className="board-card">Three</div>
          </div>
          <div className="board-footer">Foot</div>
        </div>
        <div className="picker-list" style={{ height: 200 }}>
          <h3>Recommended</h3>
          {models.map((m) => (
            <button key={m} type="button" className="model-row">
              {m}
            </button>
          ))}
        </div>
      </div>
    </>
  );
}

// Keys saved for the routes of `?keys=R3,R12`, and projects that write running code with `?code`.
async function seedResponder(responder, params) {
  for (const route of (params.get('keys') || '').split(',').filter(Boolean)) {
    await responder.call('save_key', { route, key: `k${route}`.padEnd(24, 'x') });
  }
  if (params.get('code') !== null) await responder.call('set_running_code', { on: true });
}

// The shell over the preview responder (seeded with `?seed=N` writing projects), or over a bridge
// whose answers the test sets in window.answers; window.calls lists what the page sent.
async function shellView(params) {
  window.calls = [];
  let responder = null;
  // With `fallback`, commands the test gives no answer for are answered by a preview responder.
  const fallback = params.get('fallback') !== null ? createResponder() : null;
  if (params.get('bridge') !== null) {
    window.answers = window.presetAnswers ?? {};
    window.held = null;
    window.holds = {};
    window.waiting = {};
    window.channels = {};
    window.release = (command, answer, rejected = false) => {
      const next = window.waiting[command]?.shift();
      if (!next) throw new Error(`nothing waits for ${command}`);
      if (rejected) next.reject(answer);
      else next.resolve(answer ?? null);
    };
    window.emit = (command, event) => window.channels[command].onmessage(event);
    window[BRIDGE_KEY] = {
      Channel: class {},
      invoke(command, args) {
        window.calls.push([command, args]);
        if (command === 'attention_status' && window.hold) {
          return new Promise((resolve) => {
            window.held = () => resolve({ enabled: true, count: 0, errors: 0, last_error: null, open_inbox: false });
          });
        }
        if (args && args.onEvent) window.channels[command] = args.onEvent;
        // A held command waits until the test settles it: window.release(command, answer, rejected).
        if (window.holds[command]) {
          return new Promise((resolve, reject) => {
            (window.waiting[command] ??= []).push({ resolve, reject });
          });
        }
        if (fallback && !Object.hasOwn(window.answers, command)) {
          if (args instanceof Uint8Array) return fallback.addFile({ name: 'file', size: args.length });
          return fallback.call(command, args);
        }
        let answer = window.answers[command];
        if (answer && Array.isArray(answer.sequence)) answer = answer.sequence.length > 1 ? answer.sequence.shift() : answer.sequence[0];
        if (typeof answer === 'function') answer = answer(args);
        if (answer && answer.reject) return Promise.reject(answer.reject);
        return Promise.resolve(answer === undefined ? null : answer);
      },
      // A test may stand in for the window's drag-and-drop: window.listenDragDrop(handler).
      listenDragDrop: (handler) => (window.listenDragDrop ? window.listenDragDrop(handler) : Promise.resolve(() => {})),
    };
    if (fallback) await seedResponder(fallback, params);
  } else {
    responder = createResponder();
    const answer = responder.call;
    responder.call = (command, args) => {
      window.calls.push([command, args]);
      return answer(command, args);
    };
    await seedResponder(responder, params);
    const count = Number(params.get('seed') || 0);
    for (let i = 1; i <= count; i += 1) {
      const name = i === 1 ? 'launch-notes' : `project-${i}`;
      await responder.call('create_project', { name, brief: `Brief of ${name}: pricing for the Q3 launch` });
      await responder.call('use_workflow', {
        name: 'writing',
        author: ['R12', 'anthropic/claude-haiku-5.5', 'medium'],
        reviewer: ['R12', 'mistralai/mistral-small-2603', 'high'],
      });
    }
    if (params.get('archived') !== null) await responder.call('create_project', { name: 'old-pitch', brief: '' });
    if (params.get('archived') !== null) await responder.call('archive_project', { name: 'old-pitch' });
    window.calls = [];
  }
  window.labResponder = responder;
  const transport = createTransport({ win: window, responder });
  return () => <Shell transport={transport} showSplash={false} />;
}

// The pickers that act on an open project, with a small project context over the page's transport:
// the source list with its role choice, the reader panel and the skills panel.
function ProjectPieces({ transport }) {
  const [view, setView] = useState(null);
  const [busy, setBusy] = useState('');
  const refresh = () => transport.call('get_state', { engine: 'live' }).then(setView, () => {});
  useEffect(() => {
    refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (!view) return null;
  const context = {
    transport,
    view,
    busy,
    guard: async (work) => {
      setBusy('working');
      try {
        await work();
      } catch (error) {
        events.push(['refused', String(error)]);
      }
      setBusy('');
      await refresh();
    },
  };
  return (
    <div className="content-inner">
      <SourceList
        sources={view.sources}
        onRemove={(id) => context.guard(() => transport.call('remove_source', { id }))}
        onRole={(id, role) => context.guard(() => transport.call('set_source_role', { id, role }))}
      />
      <ReaderPanel context={context} />
      <SkillsPanel context={context} />
    </div>
  );
}

async function piecesView(params) {
  const make = await shellView(params);
  void make;
  const transport = createTransport({ win: window, responder: window.labResponder ?? null });
  return () => <ProjectPieces transport={transport} />;
}

const params = new URLSearchParams(location.search);
const show = params.get('show');
const views = {
  tabs: Tabs,
  radios: Radios,
  toggle: Toggle,
  pieces: Pieces,
  layout: Layout,
  appearance: AppearanceSection,
  splash: () => <Splash onComplete={() => events.push('complete')} />,
};
if (show === 'appearance' || show === 'shell') applyStoredLook();
const View = show === 'shell' ? await shellView(params) : show === 'pickers' ? await piecesView(params) : views[show];
createRoot(document.getElementById('root')).render(<View />);
