// The skills and tools panel of the open project's plan: recommended skills, web research, polishing
// and everything found on this computer. Each change runs through the project context's guard.
import { useEffect, useState } from 'react';
import { Chip } from './widgets.jsx';
import { roleLabel } from './wording.js';

export const WEB_RESEARCH_TEXT =
  "A first step searches the public web using only your brief, never your files, and the pages it cites are kept as sources for the rest of the crew. It needs an OpenRouter, Anthropic or OpenAI key. On OpenRouter each search costs about $0.007 plus the model's tokens, even with a free model, so it runs on a paid one.";
export const POLISH_TEXT =
  'One more step at the end rewrites the finished text so it reads as written by a careful person: plainer words, no filler. It changes wording only. If it changes a number, a heading, or the length by much, the app keeps the unpolished text. It adds one request.';
function UseButton({ on, disabled, onClick, label = 'Use it' }) {
  return on ? (
    <button type="button" aria-pressed="true" disabled={disabled} onClick={onClick}>
      In use
    </button>
  ) : (
    <button type="button" className="ghost" aria-pressed="false" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
}

/** Chooses skills, web research and polishing for the open project's plan. */
export function SkillsPanel({ context }) {
  const { transport, view } = context;
  const [tools, setTools] = useState(null);
  const read = () =>
    transport.call('discover_tools', {}).then(
      (answer) => setTools(answer ?? null),
      () => setTools(null),
    );
  useEffect(() => {
    read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transport]);
  const busy = context.busy !== '';
  if (!tools) return <p className="empty-note">Not read yet.</p>;
  const chosen = new Set((tools.selected?.skills ?? []).map((s) => s.name));
  const toggle = (name) =>
    context.guard(async () => {
      if (chosen.has(name)) await transport.call('deselect_tool', { name });
      else await transport.call('select_tool', { kind: 'skill', name });
      await read();
    });
  const recommended = tools.recommended ?? [];
  return (
    <div className="skills-panel">
      {(tools.drift ?? []).length > 0 ? (
        <p>
          <Chip tone="warn">Changed</Chip> {tools.drift.join('; ')}
        </p>
      ) : null}
      <h3>Recommended for your crew</h3>
      <p className="muted">
        A skill is written guidance. It goes to the steps it suits, as the text saved when you chose it, and gives no
        access to anything.
      </p>
      {recommended.length === 0 ? (
        <p className="empty-note">Nothing is recommended for this crew yet.</p>
      ) : (
        recommended.map((r) => (
          <div key={r.skill} className="tool">
            <div>
              <strong>{r.label || r.skill}</strong>
              <p className="muted">{`${r.why} For ${(r.roles ?? []).map(roleLabel).join(', ')}.`}</p>
            </div>
            <UseButton on={chosen.has(r.skill)} disabled={busy} onClick={() => toggle(r.skill)} />
          </div>
        ))
      )}
      <h3>Web research</h3>
      <div className="tool">
        <div>
          <strong>Web research step</strong>
          <p className="muted">{WEB_RESEARCH_TEXT}</p>
        </div>
        <UseButton
          on={Boolean(view?.web_research)}
          disabled={busy || !view?.plan}
          label="Add it"
          onClick={() => context.guard(() => transport.call('set_web_research', { on: !view?.web_research }))}
        />
      </div>
      {view?.can_humanise ? (
        <>
          <h3>Polish the finished text</h3>
          <div className="tool">
            <div>
              <strong>Remove the signs of machine writing</strong>
              <p className="muted">{POLISH_TEXT}</p>
            </div>
            <UseButton
              on={Boolean(view.humaniser)}
              disabled={busy}
              label="Add it"
              onClick={() => context.guard(() => transport.call('set_humaniser', { on: !view.humaniser }))}
            />
          </div>
        </>
      ) : null}
      <details className="all-tools">
        <summary>Everything found on this computer</summary>
        <p className="muted">
          Found without changing anything. A skill you choose here goes to the writing steps. MCP servers stay off for every
          step, because a step that reads your files should not also hold your accounts.
        </p>
        <h3>Skills</h3>
        {(tools.skills ?? []).length === 0 ? (
          <p className="empty-note">No skills found.</p>
        ) : (
          tools.skills.map((s) => (
            <div key={s.name} className="tool">
              <div>
                <strong>{s.name}</strong>
                <p className="muted">{`${s.description || 'No description'} (${s.source})`}</p>
              </div>
              <UseButton on={chosen.has(s.name)} disabled={busy} onClick={() => toggle(s.name)} />
            </div>
          ))
        )}
        <h3>MCP servers</h3>
        {(tools.mcp ?? []).length === 0 ? (
          <p className="empty-note">No servers found.</p>
        ) : (
          tools.mcp.map((m) => (
            <div key={m.name} className="tool">
              <div>
                <strong>{m.name}</strong>
                <p className="muted">{`${m.source}, ${m.transport}. Names only: addresses, arguments, and keys are not read.`}</p>
              </div>
            </div>
          ))
        )}
      </details>
    </div>
  );
}
