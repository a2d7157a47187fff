// Templates of a project: the template panel of the Sources tab (take one from a file, a starter or a
// saved template; edit its sections and style; share or remove it) and the saved-templates sheet.
import { useCallback, useEffect, useState } from 'react';
import { lookSummary, templateFiles } from './look.js';
import { ErrorLine } from './widgets.jsx';
import { errorText } from './wording.js';

const STYLE_MAX = 2000;

function Swatch({ accent }) {
  return accent ? <span className="swatch" style={{ background: `#${accent}` }} aria-hidden="true" /> : null;
}

function useTemplateLists(transport) {
  const [lists, setLists] = useState({ starters: [], shared: [] });
  const reload = useCallback(
    () =>
      transport.call('templates', {}).then(
        (answer) => setLists({ starters: answer?.starters ?? [], shared: answer?.shared ?? [] }),
        () => {},
      ),
    [transport],
  );
  useEffect(() => {
    reload();
  }, [reload]);
  return [lists, reload];
}

function EditForm({ template, busy, onSave, onCancel }) {
  const [name, setName] = useState(template.name ?? '');
  const [sections, setSections] = useState((template.outline ?? []).join('\n'));
  const [style, setStyle] = useState(template.style ?? '');
  return (
    <div className="template-edit">
      <label>
        Name
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        Sections, one per line
        <textarea rows={6} value={sections} onChange={(e) => setSections(e.target.value)} />
      </label>
      <label>
        Writing style
        <textarea rows={3} maxLength={STYLE_MAX} value={style} onChange={(e) => setStyle(e.target.value.slice(0, STYLE_MAX))} />
      </label>
      <div className="actions">
        <button type="button" className="primary" disabled={busy} onClick={() => onSave({ name, outline: sections.split('\n'), style })}>
          Save changes
        </button>
        <button type="button" className="ghost" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function Preview({ preview, keep, setKeep }) {
  const parts = [
    ['look', 'Look', preview.look ? lookSummary(preview) : null, 'Not in this file'],
    ['outline', 'Sections', (preview.outline ?? []).length > 0 ? preview.outline.join(' · ') : null, 'None found'],
    ['style', 'Writing style', preview.style ? preview.style : null, 'Too little text'],
  ];
  return (
    <fieldset className="template-keep">
      <legend>What to keep</legend>
      {parts.map(([key, label, text, missing]) => (
        <label key={key} className="check">
          <input
            type="checkbox"
            disabled={text === null}
            checked={text !== null && keep[key]}
            onChange={(e) => setKeep({ ...keep, [key]: e.target.checked })}
          />
          {label} <span className="muted">{text ?? missing}</span>
        </label>
      ))}
      <p className="meta">Sections and style are worked out from the file and may need a tidy; you can edit them after.</p>
    </fieldset>
  );
}

/** The template panel of the Sources tab. */
export function TemplatePanel({ context }) {
  const { view, busy, transport, guard } = context;
  const template = view?.look ?? null;
  const [lists, reload] = useTemplateLists(transport);
  const [file, setFile] = useState('');
  const [preview, setPreview] = useState(null);
  const [keep, setKeep] = useState({ look: false, outline: false, style: false });
  const [editing, setEditing] = useState(false);
  const [status, setStatus] = useState('');
  const [error, setError] = useState(null);
  const files = templateFiles(view?.sources);
  const held = busy !== '';

  // A refusal shows on the panel's own error line, and there alone (not in the project's notice).
  const act = (work, done) =>
    guard(async () => {
      try {
        await work();
        setError(null);
        setStatus(done);
        reload();
      } catch (failure) {
        setError(errorText(failure));
        setStatus('');
      }
    });
  const seePreview = async () => {
    setPreview(null);
    try {
      const answer = await transport.call('template_preview', { sourceId: file });
      setPreview(answer);
      setKeep({ look: Boolean(answer?.look), outline: (answer?.outline ?? []).length > 0, style: Boolean(answer?.style) });
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const hasKeep =
    preview && ((keep.look && preview.look) || (keep.outline && (preview.outline ?? []).length > 0) || (keep.style && preview.style));

  return (
    <section className="sheet template-panel" aria-label="Template">
      <div className="sheet-head">
        <div>
          <h2>Template</h2>
          <p className="muted">
            Make the work look and read like your organisation&apos;s: the look of the files, the sections, and the writing
            style. Each part is yours to change. The steps are told the sections and the style on their next run; the
            plan&apos;s approval is not affected.
          </p>
        </div>
      </div>
      {template === null ? (
        <p className="muted">No template. The files use Fernhive&apos;s look, and the steps choose their own sections.</p>
      ) : (
        <>
          <p>
            <strong>{template.name || template.from_name}</strong>{' '}
            <span className="muted">from {template.from_id === 'starter' ? 'a starter' : template.from_name}</span>
          </p>
          <dl className="template-parts">
            <dt>Look of the files</dt>
            <dd>
              {template.look ? <Swatch accent={template.look.accent} /> : null}
              {lookSummary(template)}
            </dd>
            <dt>Sections</dt>
            <dd>
              {(template.outline ?? []).length > 0 ? template.outline.join(' · ') : <span className="muted">Left to the steps</span>}
            </dd>
            <dt>Writing style</dt>
            <dd>{template.style ? template.style : <span className="muted">None</span>}</dd>
          </dl>
          {editing ? (
            <EditForm
              template={template}
              busy={held}
              onCancel={() => setEditing(false)}
              onSave={(edit) => {
                setEditing(false);
                act(() => transport.call('edit_template', { ...edit, keepLook: Boolean(template.look) }), 'Saved.');
              }}
            />
          ) : (
            <div className="actions">
              <button type="button" className="quiet" onClick={() => setEditing(true)}>
                Edit sections and style
              </button>
              {template.look ? (
                <button
                  type="button"
                  className="quiet"
                  disabled={held}
                  onClick={() =>
                    act(
                      () =>
                        transport.call('edit_template', {
                          name: template.name ?? '',
                          outline: template.outline ?? [],
                          style: template.style ?? '',
                          keepLook: false,
                        }),
                      "The files use Fernhive's look again.",
                    )
                  }
                >
                  Use Fernhive&apos;s look
                </button>
              ) : null}
              <button
                type="button"
                className="quiet"
                disabled={held}
                onClick={() => act(() => transport.call('share_template', {}), 'Saved for all your projects. Find it under Memory.')}
              >
                Save for all projects
              </button>
              <button
                type="button"
                className="quiet"
                disabled={held}
                onClick={() => act(() => transport.call('clear_template_look', {}), 'No template now.')}
              >
                Remove
              </button>
            </div>
          )}
        </>
      )}
      <h3>Take one from your file</h3>
      {files.length === 0 ? (
        <p className="muted">
          Add a Word, PowerPoint or PDF file in Your sources below first. A Word or PowerPoint file gives the look and logo
          too; a PDF gives the sections and style only.
        </p>
      ) : (
        <div className="actions">
          <label>
            File to use as a template
            <select
              value={file}
              onChange={(e) => {
                setFile(e.target.value);
                setPreview(null);
              }}
            >
              <option value="">Choose a file</option>
              {files.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.title || s.name}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="quiet" disabled={file === ''} onClick={seePreview}>
            See what it offers
          </button>
        </div>
      )}
      {preview ? (
        <>
          <Preview preview={preview} keep={keep} setKeep={setKeep} />
          <div className="actions">
            <button
              type="button"
              className="primary"
              disabled={held || !hasKeep}
              onClick={() => {
                const sent = { sourceId: file, look: keep.look, outline: keep.outline, style: keep.style };
                setPreview(null);
                setFile('');
                act(() => transport.call('use_template', sent), 'Kept.');
              }}
            >
              Keep these
            </button>
          </div>
        </>
      ) : null}
      <h3>Or start from one</h3>
      <div className="actions">
        {lists.starters.map(({ id, template: t }) => (
          <button
            key={`starter-${id}`}
            type="button"
            className="quiet"
            disabled={held}
            onClick={() => act(() => transport.call('use_starter', { id }), `Using the ${t.name} starter.`)}
          >
            {t.name}
          </button>
        ))}
        {lists.shared.map(({ id, template: t }) => (
          <button
            key={`shared-${id}`}
            type="button"
            className="quiet"
            disabled={held}
            onClick={() => act(() => transport.call('use_shared_template', { id }), `Using ${t.name}.`)}
          >
            {t.name} <small className="muted">saved</small>
          </button>
        ))}
      </div>
      {status ? <p className="muted">{status}</p> : null}
      <ErrorLine text={error} />
    </section>
  );
}

/** The saved templates of every project, as the Memory screen shows them. */
export function SharedTemplates({ transport }) {
  const [shared, setShared] = useState(null);
  const [error, setError] = useState(null);
  const reload = useCallback(
    () =>
      transport.call('templates', {}).then(
        (answer) => setShared(answer?.shared ?? []),
        (failure) => setError(errorText(failure)),
      ),
    [transport],
  );
  useEffect(() => {
    reload();
  }, [reload]);
  const remove = async (id) => {
    try {
      await transport.call('delete_shared_template', { id });
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
    reload();
  };
  return (
    <section className="sheet" aria-label="Saved templates">
      <div className="sheet-head">
        <div>
          <h2>Templates for every project</h2>
          <p className="muted">
            Saved from a project with &quot;Save for all projects&quot;. Use one from any project under Sources, Template.
          </p>
        </div>
      </div>
      {shared === null ? null : shared.length === 0 ? (
        <p className="muted">None saved yet.</p>
      ) : (
        <ul className="shared-templates">
          {shared.map(({ id, template: t }) => (
            <li key={id}>
              <strong>{t.name}</strong>{' '}
              <span className="muted">
                {lookSummary(t)}; {(t.outline ?? []).length} sections{t.style ? '; a style note' : ''}
              </span>{' '}
              <button type="button" className="quiet" onClick={() => remove(id)}>
                Delete
              </button>
            </li>
          ))}
        </ul>
      )}
      <ErrorLine text={error} />
    </section>
  );
}
