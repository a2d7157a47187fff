// The Settings screen: "AI connections" and "Your workspace" in one tab strip, the footer with the
// version, and the workspace panels (appearance, notices, running code, Google Docs, privacy while
// recording, About). Every panel calls its own commands when shown; nothing is stored by the page.
import { useCallback, useEffect, useState } from 'react';
import { AppearanceSection } from './appearance.jsx';
import { ConnectionsSection, useLive, usePanelCall } from './settings-connections.jsx';
import { Chip, ErrorLine, Panel, SectionIntro, TabStrip, ToggleSwitch } from './widgets.jsx';
import { errorText } from './wording.js';

export const SETTINGS_SECTIONS = [
  { id: 'general', label: 'Your workspace' },
  { id: 'connections', label: 'AI connections' },
];
export const PRODUCT_SITE = 'https://fernhive.app';

const NOTICES_UNREAD = 'Notification settings could not be read.';

/** "Fernhive 2.0.0. This copy was built on …" from the `app_info` answer (null when unknown). */
export function footerLine(info) {
  const version = typeof info?.version === 'string' && info.version !== '' ? ` ${info.version}` : '';
  const built = typeof info?.built_at === 'number' ? info.built_at : null;
  const date =
    built === null
      ? ''
      : ` This copy was built on ${new Date(built * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}.`;
  return `Fernhive${version}.${date}`;
}

function NoticesPanel({ transport }) {
  const bridged = transport.mode === 'desktop';
  const [status, setStatus] = useState(null);
  const [note, setNote] = useState(null);
  const { working, error, setError, run, live } = usePanelCall(transport);

  useEffect(() => {
    transport.call('attention_status', {}).then(
      (answer) => live.current && setStatus(answer ?? null),
      () => live.current && setError(NOTICES_UNREAD),
    );
  }, [transport, live, setError]);

  const act = (command, args, { clear, after }) => {
    if (clear) setNote(null);
    return run(command, args, after, { keepError: !clear });
  };
  const enabled = status?.enabled === true;
  const namesOff = working || !enabled || !bridged;
  const shownError = error ?? status?.last_error ?? null;
  return (
    <Panel
      title="When your crew needs you"
      help="The Decision inbox keeps approvals, action requests, findings and stopped steps together. Its count updates while the app is open."
    >
      <div className="toggle-row">
        <ToggleSwitch
          checked={enabled}
          label="Notify me when input is needed"
          disabled={working || status === null || !bridged}
          onChange={(on) => act('set_notifications', { on }, { clear: true, after: setStatus })}
        />
        <span>Notify me when input is needed</span>
      </div>
      <p className="muted">
        Desktop alerts are optional and off until you enable them. New items are grouped while Fernhive is in the
        background, and you are also told when a run finishes, stops, or waits for a provider&apos;s rate limit. Document
        text and keys never appear in these alerts, and project names only if you allow it below. Clicking one opens
        Fernhive; it never approves work.
      </p>
      <div className="toggle-row">
        <ToggleSwitch
          checked={status?.names === true}
          label="Name the project in run alerts"
          disabled={namesOff}
          onChange={(on) => act('set_notification_names', { on }, { clear: false, after: setStatus })}
        />
        <span>Name the project in run alerts</span>
      </div>
      <p className="muted">
        Keep Fernhive open or minimized. No alerts are sent after you quit. Your desktop&apos;s notification settings and
        Do Not Disturb control delivery, so a requested alert may be silenced. If a test does not appear, check your
        desktop&apos;s notification settings for Fernhive.
      </p>
      <div className="actions">
        <button
          type="button"
          className="ghost"
          disabled={namesOff}
          onClick={() =>
            act('test_notification', {}, {
              clear: true,
              after: () =>
                setNote(
                  'Test requested. Check for the Fernhive notification; your desktop controls whether it appears.',
                ),
            })
          }
        >
          Send a test notification
        </button>
      </div>
      {note ? (
        <p className="muted" role="status">
          {note}
        </p>
      ) : null}
      {bridged ? null : <p className="notice preview-note">Browser preview. Test desktop alerts in the native app.</p>}
      <ErrorLine text={shownError} />
    </Panel>
  );
}

function RunningCodePanel({ transport }) {
  const [on, setOn] = useState(false);
  const { working, error, run, live } = usePanelCall(transport);
  useEffect(() => {
    transport.call('running_code_allowed', {}).then(
      (answer) => live.current && setOn(answer === true),
      () => live.current && setOn(false),
    );
  }, [transport, live]);
  const change = (next) => run('set_running_code', { on: next }, (answer) => setOn(answer === true));
  return (
    <Panel
      title="Projects that write running code"
      help="App building, and a clickable prototype at the end of a brainstorm or proposal. Off unless you turn it on."
    >
      <div className="toggle-row">
        <ToggleSwitch checked={on} label="Allow projects that write running code" disabled={working} onChange={change} />
        <span>Allow projects that write running code</span>
      </div>
      <p className="muted">
        When this is on, New project offers App development, and brainstorms and proposals can end with a few clickable
        screens. Code is shown to you for review before any later step uses it. Prototypes open only in Fernhive’s own
        preview, which loads nothing from the internet. Fernhive never runs commands on this computer, and the guardrails
        on the review board still apply.
      </p>
      <ErrorLine text={error} />
    </Panel>
  );
}

function GoogleDocsPanel({ transport }) {
  const [status, setStatus] = useState(null);
  const { working, error, run, live } = usePanelCall(transport);
  useEffect(() => {
    transport.call('google_docs_status', {}).then(
      (answer) => live.current && setStatus(answer ?? null),
      () => {},
    );
  }, [transport, live]);
  const act = (command) => run(command, {}, (answer) => setStatus(answer ?? null));
  const connected = status?.connected === true;
  return (
    <Panel
      title="Google Docs"
      help="Read a Google Doc into a project's sources. Fernhive can only view documents, never edit them."
    >
      {status?.available === false ? (
        <p className="muted">Not available in this version yet.</p>
      ) : (
        <>
          <div className="actions">
            {connected ? <Chip tone="ok">Connected</Chip> : <Chip tone="quiet">Not connected</Chip>}
          </div>
          <ErrorLine text={status?.key_error} />
          {connected ? (
            <>
              <p className="muted">
                Your Google sign-in is kept in this computer’s keyring. Disconnecting forgets it here; you can also
                remove Fernhive’s access in your Google account.
              </p>
              <div className="actions">
                <button type="button" className="ghost" disabled={working} onClick={() => act('disconnect_google_docs')}>
                  Disconnect
                </button>
              </div>
            </>
          ) : (
            <>
              <p className="muted">
                Connect opens Google’s sign-in page in your browser. Choose your account and allow viewing your documents,
                then come back here. It waits up to three minutes.
              </p>
              <div className="actions">
                <button
                  type="button"
                  className="primary"
                  disabled={working || status === null}
                  onClick={() => act('connect_google_docs')}
                >
                  {working ? 'Waiting for Google…' : 'Connect Google Docs'}
                </button>
              </div>
            </>
          )}
        </>
      )}
      <ErrorLine text={error} />
    </Panel>
  );
}

function PrivacyPanel({ transport, guard, presentation, onPresentation }) {
  return (
    <Panel
      title="Privacy while recording"
      help="Hide your email address, home folder, and text that looks like a secret key from the app display. Stored data stays unchanged."
    >
      <div className="toggle-row">
        <ToggleSwitch
          checked={presentation}
          label="Hide personal details while I record"
          onChange={(on) =>
            guard(async () => {
              await transport.call('set_presentation', { on });
              onPresentation(on);
            })
          }
        />
        <span>Hide personal details while I record</span>
      </div>
    </Panel>
  );
}

function UpdateLine({ transport }) {
  const [info, setInfo] = useState(null);
  const [phase, setPhase] = useState('idle');
  const [error, setError] = useState(null);
  const live = useLive();
  const check = useCallback(() => {
    setPhase('checking');
    setError(null);
    transport.call('check_update', {}).then(
      (answer) => {
        if (!live.current) return;
        setInfo(answer ?? null);
        setPhase('idle');
      },
      (failure) => {
        if (!live.current) return;
        setError(errorText(failure));
        setPhase('idle');
      },
    );
  }, [transport, live]);
  useEffect(() => {
    check();
  }, [check]);
  const install = () => {
    setPhase('installing');
    setError(null);
    // On success the program restarts, so the line stays in its installing state.
    transport.call('install_update', {}).catch((failure) => {
      if (!live.current) return;
      setError(errorText(failure));
      setPhase('idle');
    });
  };
  const busy = phase !== 'idle';
  let line = null;
  if (info && info.set_up === false) {
    line = (
      <p className="muted">
        This build does not update itself. Download new versions from <span className="address">{PRODUCT_SITE}</span>.
      </p>
    );
  } else if (info && info.available === true) {
    line = (
      <>
        <span>{`Version ${info.version} is ready.`}</span>
        <button type="button" className="primary" disabled={busy} onClick={install}>
          {phase === 'installing' ? 'Installing' : 'Install and restart'}
        </button>
      </>
    );
  } else if (info) {
    line = (
      <>
        <span>Fernhive is up to date.</span>
        <button type="button" className="ghost" disabled={busy} onClick={check}>
          {phase === 'checking' ? 'Checking' : 'Check for updates'}
        </button>
      </>
    );
  }
  return (
    <>
      <div className="update-line">{line}</div>
      <ErrorLine text={error} />
    </>
  );
}

const ABOUT_LINKS = [
  ['Privacy', 'privacy'],
  ['Terms', 'terms'],
  ['Website', 'home'],
  ['Open-source licenses', 'licenses'],
];

function AboutPanel({ transport }) {
  const [logNote, setLogNote] = useState(null);
  const [exporting, setExporting] = useState(false);
  const live = useLive();
  const exportLog = async () => {
    setExporting(true);
    try {
      await transport.call('export_log', {});
      if (live.current) setLogNote('Saved and shown in the file manager. Attach it to your email.');
    } catch (failure) {
      if (live.current) setLogNote(errorText(failure));
    } finally {
      if (live.current) setExporting(false);
    }
  };
  return (
    <Panel
      title="About Fernhive"
      help="Fernhive is free and runs on this computer. Project files and results are stored on this computer. The selected API service receives the context needed for each request; OpenRouter also sends it to its inference provider."
    >
      <p>
        Fern Hive is a desktop app that runs a crew of AI agents — Claude, Codex, and others — under supervision. You
        approve the plan, and the approval is a hash: change anything material and it invalidates itself. Agents review
        each other&apos;s work across providers, untrusted content is kept separate from action authority, and every run
        carries an honest, three-meter cost ledger that reserves budget before it spends. It exists because the
        documented failure mode of agents isn&apos;t weakness — it&apos;s irreversibility without a checkpoint. Fern Hive
        is the checkpoint.
      </p>
      <p className="muted">
        API keys only in this build. Source fencing reduces steering risk; it does not guarantee model immunity.
        Token-only limits do not cap provider bills.
      </p>
      <UpdateLine transport={transport} />
      <div className="actions about-links">
        {ABOUT_LINKS.map(([label, link]) => (
          <button key={link} type="button" className="link" onClick={() => transport.call('open_link', { link }).catch(() => {})}>
            {label}
          </button>
        ))}
      </div>
      <div className="actions">
        <button type="button" className="ghost" disabled={exporting} onClick={exportLog}>
          Export a log for a bug report
        </button>
      </div>
      {logNote ? (
        <p className="muted" role="status">
          {logNote}
        </p>
      ) : null}
      <p className="muted">
        The log holds app versions, which services are connected, and when steps stopped and why in one word. It never
        holds your briefs, results, file names or keys, and nothing is sent.
      </p>
      <p className="muted">
        Exported documents are made on this computer: Word files by a Word document writer, PowerPoint decks by
        PptxGenJS, and PDFs by the Typst program shipped with Fernhive. Conversion runs locally; their licenses and
        notices are under Open-source licenses.
      </p>
    </Panel>
  );
}

function WorkspaceSection({ transport, guard, presentation, onPresentation }) {
  return (
    <>
      <AppearanceSection save={(choice) => swallow(() => transport.call('set_appearance', choice))} />
      <NoticesPanel transport={transport} />
      <RunningCodePanel transport={transport} />
      <GoogleDocsPanel transport={transport} />
      <PrivacyPanel transport={transport} guard={guard} presentation={presentation} onPresentation={onPresentation} />
      <AboutPanel transport={transport} />
    </>
  );
}

/** A guard that runs an action and swallows its failure. */
const swallow = async (action) => {
  try {
    await action();
  } catch {
    // The action shows its own failure, or none is shown.
  }
};

export function SettingsScreen({ transport, presentation = false, onPresentation = () => {}, onBack }) {
  const [section, setSection] = useState('connections');
  const [info, setInfo] = useState(null);
  const live = useLive();
  useEffect(() => {
    transport.call('app_info', {}).then(
      (answer) => live.current && setInfo(answer ?? null),
      () => {},
    );
  }, [transport, live]);
  return (
    <div className="settings-page">
      <button type="button" className="link" onClick={onBack}>
        Back
      </button>
      <SectionIntro title="Make Fernhive feel like yours">
        Adjust your workspace, protect personal details while recording, or check your AI connections.
      </SectionIntro>
      <TabStrip
        items={SETTINGS_SECTIONS}
        selected={section}
        onChange={setSection}
        label="Settings sections"
        panelId="settings-section"
      />
      <div
        key={section}
        className="settings-sections"
        id="settings-section"
        role="tabpanel"
        aria-labelledby={`settings-section-${section}`}
        tabIndex={0}
      >
        {section === 'connections' ? (
          <ConnectionsSection transport={transport} guard={swallow} />
        ) : (
          <WorkspaceSection
            transport={transport}
            guard={swallow}
            presentation={presentation}
            onPresentation={onPresentation}
          />
        )}
      </div>
      <p className="muted settings-footer">{footerLine(info)}</p>
      {typeof info?.reader_confinement === 'string' && (
        <p className="muted settings-footer">{info.reader_confinement}</p>
      )}
    </div>
  );
}
