// Home: the person's projects with their progress, search, archive and restore, what all projects
// have cost, and how each crew has done.
import { useEffect, useState } from 'react';
import {
  acrossProjectsLine,
  modelShortName,
  projectStatus,
  relativeTime,
  searchProjects,
  shortBrief,
} from './navigation.js';
import { Toolbar } from './toolbar.jsx';
import { BrandMark, Skeleton, StatusPill } from './widgets.jsx';

export function StatusMark({ state }) {
  return <span className={`mark ${state}`} aria-hidden="true" />;
}

function ProjectRow({ row, position, running, onOpen, onArchive }) {
  const { state, word } = projectStatus(row);
  const hasPlan = row.steps_total > 0;
  const outcome = row.outcome ?? (hasPlan ? 'Your own plan' : '');
  const meta = [outcome, relativeTime(row.last_at, Date.now())].filter(Boolean).join(' · ');
  const tooltip = position <= 9 ? `Open ${row.name} (Ctrl+${position})` : `Open ${row.name}`;
  return (
    <li className="project-row">
      <button type="button" className="run-row wide" title={tooltip} onClick={() => onOpen(row.name)}>
        <StatusMark state={state} />
        <span className="run-text">
          <strong>{row.name}</strong>
          {meta ? <span className="meta">{meta}</span> : null}
        </span>
        <span className="home-state">
          <StatusPill state={state} title={word} />
          <span className="run-count">{hasPlan ? `${row.steps_done} of ${row.steps_total} steps` : 'No plan yet'}</span>
        </span>
      </button>
      <details className="row-menu">
        <summary title="More" aria-label={`More for ${row.name}`}>
          ⋯
        </summary>
        <div className="row-menu-items">
          <button
            type="button"
            disabled={running}
            title={running ? 'Finish or stop the current work first' : undefined}
            onClick={(event) => {
              event.currentTarget.closest('details').open = false;
              onArchive(row.name);
            }}
          >
            Archive <span className="meta">Hidden here; work is kept</span>
          </button>
        </div>
      </details>
    </li>
  );
}

function CrewRecord({ rows }) {
  const projects = rows.reduce((sum, r) => sum + r.projects, 0);
  return (
    <details className="sheet crew-record">
      <summary>
        <strong>How your crews have done</strong> <span className="muted">{`from ${projects} ${projects === 1 ? 'project' : 'projects'} on this computer`}</span>
      </summary>
      <p className="muted">
        Finished means every step has a result and none failed; a project still in progress counts as not finished.
        Safety stops are pauses such as a charge that could not be confirmed. Nothing here leaves your computer.
      </p>
      <table className="table">
        <thead>
          <tr>
            <th>Outcome</th>
            <th>Writer · Checker</th>
            <th className="num">Projects</th>
            <th className="num">Finished</th>
            <th className="num">Safety stops</th>
            <th className="num">Findings accepted</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              <td>{r.outcome}</td>
              <td>
                {modelShortName(r.writer)} · {modelShortName(r.checker)}
              </td>
              <td className="num">{r.projects}</td>
              <td className="num">
                {r.finished} of {r.projects}
              </td>
              <td className="num">{r.stopped}</td>
              <td className="num">
                {r.accepted} of {r.findings}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </details>
  );
}

/**
 * Home. `active` is null until the first project list arrives. The screen fetches the crew record
 * and the usage of all projects once each time it is shown; a failure hides that section.
 */
export function Home({ transport, active, archived, listError, note, appInfo, running, onNew, onOpen, onArchive, onRestore }) {
  const [query, setQuery] = useState('');
  const [record, setRecord] = useState(null);
  const [usage, setUsage] = useState(null);

  useEffect(() => {
    let live = true;
    transport.call('reliability', {}).then(
      (rows) => live && setRecord(rows),
      () => {},
    );
    transport.call('usage_everywhere', {}).then(
      (answer) => live && setUsage(answer),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [transport]);

  const shown = active ? searchProjects(active, query) : [];
  const costLine = usage ? acrossProjectsLine(usage, Date.now()) : null;
  const swept = appInfo?.swept_orphans ?? 0;
  const folderGone = appInfo?.data_folder_gone ?? null;

  return (
    <div className="content-inner home">
      <Toolbar title="All projects" />
      {transport.mocked ? (
        <p className="notice preview-note">Design preview · Sample projects and results. No real AI calls.</p>
      ) : null}
      {folderGone ? (
        <p className="notice error" role="alert">
          {folderGone}
        </p>
      ) : null}
      {swept > 0 ? <p className="muted">Ended {swept} leftover process(es) from a previous session.</p> : null}
      {listError ? (
        <p className="notice error" role="alert">
          {listError}
        </p>
      ) : null}
      {note ? (
        <p className="notice" role="status">
          {note}
        </p>
      ) : null}
      {!active && !listError ? <Skeleton label="Loading projects" lines={3} /> : null}
      {active && active.length === 0 ? (
        <section className="hero">
          <BrandMark className="welcome-mark" />
          <h2 className="hero-title">The review board for your AI agents.</h2>
          <p className="lede">For people who already run agents — and are tired of babysitting them.</p>
          <ul className="hero-points">
            <li>A second AI checks the work before you see it.</li>
            <li>Nothing is posted, deleted or installed without asking you first.</li>
            <li>You see the plan, the models and the cost limit before anything runs.</li>
          </ul>
          <div className="actions">
            <button type="button" className="primary" onClick={onNew}>
              Start a project <kbd>Ctrl+N</kbd>
            </button>
          </div>
        </section>
      ) : null}
      {active && active.length > 0 ? (
        <>
          {costLine ? <p className="muted all-projects-cost">{costLine}</p> : null}
          <div className="project-list-heading">
            <h2>
              Your projects <span className="count">{active.length}</span>
            </h2>
            <label className="project-search">
              Find a project
              <input
                type="search"
                placeholder="Search names or briefs"
                value={query}
                onChange={(event) => setQuery(event.target.value)}
              />
            </label>
          </div>
          <ul className="project-list" aria-label="Projects">
            {shown.map((row) => (
              <ProjectRow
                key={row.name}
                row={row}
                position={active.indexOf(row) + 1}
                running={running}
                onOpen={onOpen}
                onArchive={onArchive}
              />
            ))}
          </ul>
          {shown.length === 0 ? (
            <div className="empty-state">
              <h2>No projects match “{query.trim()}”</h2>
              <button type="button" className="link" onClick={() => setQuery('')}>
                Clear search
              </button>
            </div>
          ) : null}
        </>
      ) : null}
      {record && record.length > 0 ? <CrewRecord rows={record} /> : null}
      {archived.length > 0 ? (
        <details className="archived-projects">
          <summary>Archived {archived.length}</summary>
          <ul className="plain">
            {archived.map((row) => (
              <li key={row.name} className="archived-row">
                <strong>{row.name}</strong>{' '}
                <span className="muted">{row.brief ? shortBrief(row.brief) : 'No brief'}</span>{' '}
                <button type="button" className="ghost" aria-label={`Restore ${row.name}`} onClick={() => onRestore(row.name)}>
                  Restore
                </button>
              </li>
            ))}
          </ul>
        </details>
      ) : null}
    </div>
  );
}
