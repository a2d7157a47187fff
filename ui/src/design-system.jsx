// The brand showcase page (/design-system.html): the identity, the foundations and the shared widgets.
// It calls no command and stores nothing.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/design-system.css';
import { Splash, SplashIdentity } from './splash.jsx';
import {
  BrandLockup,
  BrandMark,
  Chip,
  EmptyNote,
  Monogram,
  Panel,
  SectionIntro,
  Skeleton,
  StatusPill,
  TabStrip,
  ToggleSwitch,
} from './widgets.jsx';
import { STATUS_WORDS } from './wording.js';

const LEAF_TONES = [
  ['blue', 'Blue'],
  ['apricot', 'Apricot'],
  ['green', 'Eucalyptus green'],
];

const SWATCHES = [
  ['Ink blue', '#233F80', 'Confidence & identity'],
  ['Warm apricot', '#F0A76A', 'Primary actions'],
  ['Cream', '#F7F3EC', 'Breathing room'],
];

const TYPE_SCALE = [
  ['Display', '40–64 px', 'display'],
  ['Page title', '30 px', 'title'],
  ['Heading', '22 px', 'head'],
  ['Subheading', '18 px', 'sub'],
  ['Reading', '16 px / 1.6', 'reading'],
  ['Interface', '14 px / 1.5', 'interface'],
  ['Metadata', '12 px', 'metadata'],
];

const SAMPLE_TABS = [
  { id: 'plan', label: 'Plan & work' },
  { id: 'sources', label: 'Sources', badge: '2' },
  { id: 'crew', label: 'Your crew' },
  { id: 'results', label: 'Results & sharing' },
  { id: 'usage', label: 'Usage & limits' },
];

const Arrow = () => <span aria-hidden="true">↗</span>;

function Head({ theme, onTheme }) {
  return (
    <header className="ds-head">
      <a className="ds-home" href="#overview">
        <BrandLockup />
      </a>
      <nav className="ds-nav" aria-label="Design system">
        <a href="#foundations">Foundations</a>
        <a href="#components">Components</a>
        <div className="seg" role="group" aria-label="Preview theme">
          {[
            ['light', 'Light'],
            ['dark', 'Dark'],
          ].map(([value, name]) => (
            <button key={value} type="button" aria-pressed={theme === value} onClick={() => onTheme(value)}>
              {name}
            </button>
          ))}
        </div>
      </nav>
    </header>
  );
}

function Overview({ onPlay }) {
  return (
    <section className="ds-overview" id="overview">
      <div>
        <p className="eyebrow">Fernhive / Design system / 01</p>
        <h1 className="ds-title">
          Good work.
          <br />
          Room to grow.
        </h1>
        <p className="ds-intro">
          A helpful team for the work on your mind. Research, think it through, and make something useful.
        </p>
        <div className="actions">
          <button type="button" className="primary" onClick={onPlay}>
            Play app splash <Arrow />
          </button>
          <a className="ds-download" href="/brand/fernhive-mark.svg" download>
            Download the mark
          </a>
        </div>
      </div>
      <aside className="ds-direction">
        <p className="eyebrow">The direction</p>
        <h2>Warm. Clear. Capable.</h2>
        <p className="muted">
          Ink blue builds confidence. Apricot makes the next step inviting. Cream gives the work breathing room.
        </p>
      </aside>
    </section>
  );
}

function Identity() {
  const [tone, setTone] = useState('apricot');
  const [reduced, setReduced] = useState(false);
  const [replays, setReplays] = useState(0);
  return (
    <section className="ds-section" aria-labelledby="ds-identity">
      <p className="eyebrow">01 / Identity &amp; motion</p>
      <h2 className="ds-heading" id="ds-identity">
        One brief. A little momentum.
      </h2>
      <div className="ds-controls">
        <label>
          Leaf color
          <select value={tone} onChange={(event) => setTone(event.target.value)}>
            {LEAF_TONES.map(([value, name]) => (
              <option key={value} value={value}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label className="check">
          <input type="checkbox" checked={reduced} onChange={(event) => setReduced(event.target.checked)} />
          Reduced motion
        </label>
        <button type="button" className="ghost" onClick={() => setReplays((n) => n + 1)}>
          Replay animation
        </button>
      </div>
      <div className="ds-stage" key={replays}>
        <SplashIdentity tone={tone} reducedMotion={reduced} />
        <p className="meta ds-stage-note">2.6 seconds · silent · skippable in the app</p>
      </div>
    </section>
  );
}

function Foundations() {
  return (
    <section className="ds-section" id="foundations" aria-labelledby="ds-foundations">
      <p className="eyebrow">02 / Foundations</p>
      <h2 className="ds-heading" id="ds-foundations">
        A small, deliberate palette.
      </h2>
      <p className="muted ds-sub">Shared tokens. Light and dark themes.</p>
      <div className="ds-swatches">
        {SWATCHES.map(([name, hex, role]) => (
          <div className="ds-swatch" key={hex}>
            <div className="ds-swatch-colour" style={{ background: hex }} aria-hidden="true" />
            <strong>{name}</strong>
            <span className="mono meta">{hex}</span>
            <span className="muted">{role}</span>
          </div>
        ))}
      </div>
      <div className="ds-type">
        <div>
          <p className="eyebrow">Typography / DM Sans</p>
          <h2 className="ds-type-heading">
            Clear thinking starts
            <br />
            with a little space.
          </h2>
          <p className="muted">
            Locally bundled, with system fallbacks. The concept image did not name a font; DM Sans is the production
            interpretation of its humanist lettering.
          </p>
        </div>
        <dl className="ds-scale">
          {TYPE_SCALE.map(([name, size, key]) => (
            <div className={`ds-scale-row ds-scale-${key}`} key={key}>
              <dt>{name}</dt>
              <dd className="mono">{size}</dd>
            </div>
          ))}
        </dl>
      </div>
    </section>
  );
}

function Components() {
  const [ready, setReady] = useState(false);
  const [tab, setTab] = useState('plan');
  const [notify, setNotify] = useState(true);
  return (
    <section className="ds-section" id="components" aria-labelledby="ds-components">
      <p className="eyebrow">03 / Components</p>
      <h2 className="ds-heading" id="ds-components">
        Useful by default.
      </h2>
      <p className="muted ds-sub">Existing app controls, using the new tokens.</p>
      <div className="ds-cards">
        <div className="ds-card">
          <h3 className="ds-card-title">Actions</h3>
          <div className="actions">
            <button type="button" className="primary" onClick={() => setReady((r) => !r)}>
              {ready ? 'Brief ready ✓' : 'Start a brief'}
            </button>
            <button type="button" className="ghost">
              Review plan
            </button>
            <button type="button" className="quiet">
              Save for later
            </button>
            <button type="button" disabled>
              Working…
            </button>
          </div>
          <p className="meta ds-note">
            One primary action. Blue focus rings stay visible against cream and apricot.
          </p>
          <label htmlFor="ds-brief">What would you like to work on?</label>
          <textarea
            id="ds-brief"
            rows={3}
            defaultValue="Compare three options for our next product launch, and prepare a recommendation."
          />
          <p className="meta ds-note">A clear outcome, relevant context, and your constraints.</p>
        </div>
        <div className="ds-card">
          <h3 className="ds-card-title">Honest status</h3>
          <div className="ds-pills">
            {Object.keys(STATUS_WORDS).map((state) => (
              <StatusPill key={state} state={state} />
            ))}
          </div>
          <p className="meta ds-note">
            Words and shape accompany color. Apricot is an action accent, never a substitute for warning text.
          </p>
          <div className="notice warn">
            <p>
              <strong>A decision needs your review.</strong>
            </p>
            <p>The team found two reasonable approaches. Choose before work continues.</p>
          </div>
          <div className="ds-pills">
            <Chip tone="info">Researcher</Chip>
            <Chip tone="quiet">Reviewer</Chip>
            <Chip tone="ok">Sources checked</Chip>
          </div>
        </div>
      </div>
      <div className="ds-work">
        <div className="ds-file" aria-hidden="true">
          ↗
        </div>
        <div className="ds-work-text">
          <p className="eyebrow">Example work card</p>
          <h3 className="ds-work-title">Where should we launch next?</h3>
          <p className="muted">A market comparison, supporting evidence, and a recommendation.</p>
        </div>
        <StatusPill state="approval" />
      </div>
      <div className="ds-card ds-pieces">
        <h3 className="ds-card-title">Shared pieces</h3>
        <TabStrip items={SAMPLE_TABS} selected={tab} onChange={setTab} label="Project sections" />
        <div className="ds-pieces-grid">
          <div>
            <SectionIntro title="Your crew">Writers make the work; checkers review it before you see it.</SectionIntro>
            <ul className="plain ds-crew">
              <li>
                <Monogram side="writing" name="Writer" />
                <span>Writer</span>
                <span className="side writing">writing</span>
              </li>
              <li>
                <Monogram side="checking" name="Reviewer" />
                <span>Reviewer</span>
                <span className="side checking">checking</span>
              </li>
            </ul>
            <label className="toggle-row ds-toggle">
              <ToggleSwitch checked={notify} onChange={setNotify} label="Notify me when a step finishes" />
              Notify me when a step finishes
            </label>
          </div>
          <div>
            <Panel title="Results" help="Finished files appear here." aside={<Chip tone="quiet">0 files</Chip>}>
              <EmptyNote>Nothing finished yet.</EmptyNote>
              <Skeleton label="Loading results" />
            </Panel>
            <div className="ds-marks" aria-hidden="true">
              <BrandMark tone="apricot" />
              <BrandMark tone="green" />
              <BrandMark tone="blue" />
            </div>
          </div>
        </div>
      </div>
    </section>
  );
}

function DesignSystem() {
  const [theme, setTheme] = useState('light');
  const [splash, setSplash] = useState(false);
  const chooseTheme = (value) => {
    document.documentElement.setAttribute('data-theme', value);
    setTheme(value);
  };
  if (splash) return <Splash onComplete={() => setSplash(false)} />;
  return (
    <div className="ds-wrap">
      <Head theme={theme} onTheme={chooseTheme} />
      <main>
        <Overview onPlay={() => setSplash(true)} />
        <Identity />
        <Foundations />
        <Components />
      </main>
      <footer className="ds-foot">
        <BrandLockup />
        <p className="meta">Component preview only. No models or external actions are invoked.</p>
      </footer>
    </div>
  );
}

document.documentElement.setAttribute('data-theme', 'light');
createRoot(document.getElementById('root')).render(<DesignSystem />);
