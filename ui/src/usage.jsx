// Progress, spending and token use of an open project: the two meters above the project tabs, and
// the Usage & limits tab with its stats, plan windows, cost-and-tokens table, the application-wide
// spending caps and the project's own limits. An amount nobody reported is shown as unknown, never 0.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { dollarLimitApplies } from './approval-wording.js';
import { GENTLE, createFollower } from './motion.js';
import { guardedInSheet } from './project-work.js';
import { groupUsage, moneyWithUnknowns, projectCostWording, usageTotals } from './money.js';
import { Chip, EmptyNote, ErrorLine, SectionIntro, TabStrip } from './widgets.jsx';
import { errorText, formatDuration, formatNumber, roleLabel, routeLabel } from './wording.js';
import {
  fieldNumber,
  parsePlanWindows,
  progressOf,
  spendWording,
  stepNameOf,
  tokenFigure,
  unknownTail,
} from './usage-wording.js';

const clamp01 = (x) => (Number.isFinite(x) ? Math.min(1, Math.max(0, x)) : 0);
const pct = (x) => `${clamp01(x) * 100}%`;

/**
 * A fill whose width follows `fraction` (0..1) with the gentle spring, drawn straight into the element's
 * style so that many bars cost no re-render while they move; it jumps under reduced motion.
 */
let reducedQuery = null;
const reducedNow = () => {
  reducedQuery ??= globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? { matches: false };
  return reducedQuery.matches;
};

function useAnimatedWidth(fraction) {
  const fill = useRef(null);
  const follower = useRef(null);
  if (follower.current === null) {
    follower.current = createFollower({
      initial: 0,
      preset: GENTLE,
      tolerance: 0.001,
      reduced: reducedNow,
      onFrame: (x) => {
        if (fill.current) fill.current.style.width = pct(x);
      },
    });
  }
  useLayoutEffect(() => () => follower.current.stop(), []);
  useLayoutEffect(() => {
    follower.current.setTarget(clamp01(fraction));
  }, [fraction]);
  return fill;
}

/** A meter button: label, centre figure, an animated fill with an optional tick, an optional line. */
export function Meter({ fraction, centre, label, line, threshold = 0.8, tick, unknown = false, tone, onClick }) {
  const fill = useAnimatedWidth(fraction);
  const toneName = unknown ? 'quiet' : (tone ?? (fraction >= 1 ? 'bad' : fraction >= threshold ? 'warn' : 'ok'));
  const figure = unknown ? 'unknown' : centre;
  const name = `${label}: ${figure}${line ? `. ${line}` : ''}`;
  return (
    <button type="button" className={`meter ${toneName}`} aria-label={name} onClick={onClick}>
      <span className="meter-label">{label}</span>
      <span className="meter-num">{figure}</span>
      <span className="meter-track" aria-hidden="true">
        <span className={`meter-fill ${toneName}`} ref={fill} style={{ width: '0%' }} />
        {tick !== undefined && tick !== null ? <span className="meter-tick" style={{ left: pct(tick) }} /> : null}
      </span>
      {line ? <span className="meter-sub">{line}</span> : null}
    </button>
  );
}

/** A horizontal bar with an animated fill and an optional mark; hidden from assistive technology. */
export function Bar({ value, tone = 'ok', mark }) {
  const fill = useAnimatedWidth(value);
  return (
    <div className={`hbar ${tone}`} aria-hidden="true">
      <div className={`hbar-fill ${tone}`} ref={fill} style={{ width: '0%' }} />
      {mark !== undefined ? <div className="hbar-mark" style={{ left: pct(mark) }} /> : null}
    </div>
  );
}

/** The "Progress and use" group above the project tabs. */
export function ProgressAndUse({ view, onOpen }) {
  const progress = progressOf(view);
  const costText = view?.meters?.api_dollars ?? 'unknown';
  let cost;
  // Nothing has run until a request has left: a step refused before sending is no run.
  if ((view?.artifacts ?? []).length === 0 && (view?.usage_rows ?? []).length === 0 && costText === 'unknown') {
    cost = <Meter fraction={0} centre="–" label="Cost" line="No runs yet" tone="quiet" onClick={onOpen} />;
  } else if (costText === 'unknown') {
    cost = <Meter fraction={0} centre="unknown" label="Cost" line="Not reported or priced yet" unknown onClick={onOpen} />;
  } else {
    const { centre, sub } = projectCostWording(costText);
    cost = <Meter fraction={0} centre={centre} label="Cost" line={sub} tone="ok" onClick={onOpen} />;
  }
  return (
    <div className="hud" role="group" aria-label="Progress and use">
      <Meter
        fraction={progress.fraction}
        centre={progress.centre}
        label="Progress"
        tone="info"
        line={progress.line}
        unknown={progress.total === 0}
        onClick={onOpen}
      />
      {cost}
    </div>
  );
}

function TokenStat({ view }) {
  // While no request has left, no token was used, which is known.
  const figure = tokenFigure(view?.meters?.tokens);
  const { big, unknown } = figure.unknown && (view?.usage_rows ?? []).length === 0 ? { big: '0', unknown: false } : figure;
  const models = view?.tokens_by_model ?? [];
  let line = 'No step has run yet.';
  if (models.length > 0) {
    const count = models.filter((m) => m.model !== 'planning').length || 1;
    line = `across ${count} ${models.length === 1 ? 'model' : 'models'}`;
  }
  return (
    <div className="stat">
      <p className="muted">Tokens in this project</p>
      <p className={unknown ? 'big-number unknown' : 'big-number'}>{big}</p>
      <p className="muted">{line}</p>
    </div>
  );
}

function PaidModelsStat({ context, limit }) {
  const [text, setText] = useState('');
  const [error, setError] = useState(null);
  const used = (limit.spent ?? 0) + (limit.held ?? 0);
  const cap = limit.cap ?? 0;
  const reached = used >= cap;
  const fraction = cap === 0 ? 0 : used / cap;
  const tone = reached ? 'bad' : fraction >= 0.8 ? 'warn' : 'ok';
  let line = limit.locked
    ? "The record of this project's spending could not be read, so nothing paid runs until it is fixed."
    : reached
      ? 'The limit is reached. Paid steps pause until you raise it.'
      : 'Steps on paid OpenRouter models pause when this limit is reached. Free models do not count.';
  const n = limit.unknown_charges ?? 0;
  if (n === 1) line += ' 1 request was never priced, so it counts at the most it could have cost.';
  else if (n > 1) line += ` ${n} requests were never priced, so they count at the most they could have cost.`;
  const raise = () =>
    guardedInSheet(context.guard, setError, async () => {
      await context.transport.call('raise_project_limit', { dollars: fieldNumber(text) });
      setText('');
    });
  return (
    <div className="stat">
      <p className="muted">Paid models in this project</p>
      <p className="big-number">
        ${used.toFixed(2)} <span className="muted">of ${cap.toFixed(2)}</span>
      </p>
      <Bar value={fraction} tone={tone} />
      <p className="muted">{line}</p>
      <div className="actions">
        <input aria-label="New limit in dollars" inputMode="decimal" placeholder="New limit, such as 10" value={text} onChange={(e) => setText(e.target.value)} />
        <button type="button" disabled={text === '' || context.busy !== ''} onClick={raise}>
          Raise the limit
        </button>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

function PlanWindows({ text }) {
  const windows = parsePlanWindows(text);
  return (
    <section className="sheet">
      <div className="sheet-head">
        <div>
          <h2>Connected plan usage</h2>
          <p className="muted">
            The latest usage windows reported by your providers. Fernhive stops new work when a reported window reaches 50
            percent.
          </p>
        </div>
      </div>
      {windows.length === 0 ? (
        <p className="empty-note">Unknown until a step has run on a plan login.</p>
      ) : (
        <ul className="bars">
          {windows.map((w) => (
            <li key={w.name} className="hbar-row">
              <span>{w.name}</span>
              <Bar value={w.percent / 100} mark={0.5} tone={w.percent >= 50 ? 'bad' : w.percent >= 40 ? 'warn' : 'ok'} />
              <span className="bars-num">{Math.round(w.percent)}%</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

const GROUPINGS = [
  { id: 'day', label: 'Day' },
  { id: 'month', label: 'Month' },
  { id: 'role', label: 'Role' },
  { id: 'model', label: 'Model' },
];

/** The usage table of `rows` grouped by `grouping`. */
export function UsageTable({ rows, grouping }) {
  const groups = useMemo(() => groupUsage(rows, grouping, roleLabel), [rows, grouping]);
  const head = GROUPINGS.find((g) => g.id === grouping)?.label ?? 'Day';
  return (
    <table className="table usage-table" role="tabpanel" id="usage-groups" aria-labelledby={`usage-groups-${grouping}`}>
      <thead>
        <tr>
          <th>{head}</th>
          <th className="num">Requests</th>
          <th className="num">Tokens</th>
          <th className="num">Cost</th>
        </tr>
      </thead>
      <tbody>
        {groups.map((g) => {
          const noTokens = g.unknownTokens >= g.requests;
          const noDollars = g.unknownDollars >= g.requests;
          return (
            <tr key={g.key}>
              <td>{g.label}</td>
              <td className="num">{formatNumber(g.requests)}</td>
              <td className={noTokens ? 'num unknown' : 'num'}>
                {noTokens ? 'unknown' : `${formatNumber(g.tokens)}${unknownTail(g.unknownTokens)}`}
              </td>
              <td className={noDollars ? 'num unknown' : 'num'}>
                {moneyWithUnknowns(g.dollars, g.unknownDollars, g.requests)}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function CostAndTokens({ context, rows }) {
  const [grouping, setGrouping] = useState('day');
  const [path, setPath] = useState(null);
  const [error, setError] = useState(null);
  const totals = usageTotals(rows);
  const line =
    rows.length === 0
      ? 'Nothing has run yet.'
      : `${formatNumber(rows.length)} ${rows.length === 1 ? 'request' : 'requests'}, ${moneyWithUnknowns(
          totals.dollars,
          totals.unknownDollars,
          totals.requests,
        )} as reported by the providers. A request with no reported figure is counted as unknown, never as zero.`;
  const exportCsv = () =>
    guardedInSheet(context.guard, setError, async () => {
      setPath(await context.transport.call('export_usage_csv', {}));
    });
  return (
    <section className="sheet">
      <div className="sheet-head">
        <div>
          <h2>Cost and tokens</h2>
          <p className="muted">{line}</p>
        </div>
        {rows.length > 0 ? (
          <button type="button" className="ghost" disabled={context.busy !== ''} onClick={exportCsv}>
            Export as CSV
          </button>
        ) : null}
      </div>
      {path ? (
        <p className="muted" role="status">
          Saved to the project&apos;s exports folder.{' '}
          <button
            type="button"
            className="link"
            onClick={() => {
              setError(null);
              context.transport.call('reveal_export', { path }).catch((refusal) => setError(errorText(refusal)));
            }}
          >
            Show in Files
          </button>
        </p>
      ) : null}
      <ErrorLine text={error} />
      {rows.length > 0 ? (
        <>
          <TabStrip items={GROUPINGS} selected={grouping} onChange={setGrouping} label="Group usage by" panelId="usage-groups" />
          <UsageTable rows={rows} grouping={grouping} />
        </>
      ) : null}
    </section>
  );
}

const STEP = { tokens: 500000, dollars: 5 };

function CapMeter({ unit, book, busy, raise }) {
  const [text, setText] = useState('');
  const used = (book.spent ?? 0) + (book.held ?? 0);
  const cap = book.cap ?? 0;
  const percent = cap > 0 ? Math.min(100, Math.round((used / cap) * 100)) : 100;
  const capped = (book.available ?? 0) <= 0;
  const tone = capped ? 'bad' : percent >= 80 ? 'warn' : 'ok';
  const say = (n) => spendWording(unit, n);
  return (
    <div className="cap-meter">
      <Bar value={cap > 0 ? used / cap : 1} tone={tone} />
      <p className="budget-line">
        <span>
          <strong>{say(book.spent ?? 0)}</strong>
          {unit === 'tokens' ? ' used' : ' spent'} of {say(cap)}, {say(book.available ?? 0)} left
          {(book.held ?? 0) > 0 ? `, ${say(book.held)} held for requests in flight` : ''}
        </span>
        {capped ? <Chip tone="bad">Cap reached</Chip> : null}
        {(book.unknown_charges ?? 0) > 0 ? (
          <Chip tone="quiet">{book.unknown_charges} charged at their worst case</Chip>
        ) : null}
      </p>
      <div className="actions">
        <button type="button" disabled={busy} onClick={() => raise(unit, cap + STEP[unit])}>
          Approve {say(STEP[unit])} more (cap {say(cap + STEP[unit])})
        </button>
        <input aria-label={`New ${unit} cap`}
            inputMode="decimal"
            placeholder={`Or a new cap in ${unit}`}
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        <button
          type="button"
          disabled={busy || text === ''}
          onClick={() => {
            const asked = fieldNumber(text);
            setText('');
            raise(unit, asked);
          }}
        >
          Set the cap
        </button>
      </div>
    </div>
  );
}

function SpendingLimits({ context }) {
  const [books, setBooks] = useState(null);
  const [error, setError] = useState(null);
  const { transport, busy } = context;
  useEffect(() => {
    let live = true;
    transport.call('spend_status', {}).then(
      (answer) => live && setBooks(answer ?? null),
      () => live && setBooks(null),
    );
    return () => {
      live = false;
    };
  }, [transport, busy]);
  if (!books?.tokens) return null;
  const raise = async (unit, newCap) => {
    try {
      setBooks(await transport.call('spend_raise', { unit, newCap }));
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  return (
    <section className="sheet">
      <div className="sheet-head">
        <div>
          <h2>API spending limits</h2>
          <p className="muted">
            Applies across all projects. Tokens measure the text AI reads and writes. Requests that could exceed the limit
            are blocked until you approve a higher limit. Token-only connections do not estimate or cap dollar charges;
            your provider’s billing controls still apply.
          </p>
        </div>
      </div>
      <CapMeter unit="tokens" book={books.tokens} busy={busy !== ''} raise={raise} />
      {books.dollars ? (
        <>
          <h3 className="cap-sub">Dollars</h3>
          <CapMeter unit="dollars" book={books.dollars} busy={busy !== ''} raise={raise} />
        </>
      ) : null}
      <ErrorLine text={error} />
    </section>
  );
}

function TokensByModel({ entries }) {
  if (entries.length === 0) return null;
  const largest = Math.max(...entries.map((e) => e.tokens ?? 0));
  return (
    <section className="sheet">
      <div className="sheet-head">
        <div>
          <h2>Tokens by model</h2>
          <p className="muted">A step the provider did not report is counted as unknown, never as zero.</p>
        </div>
      </div>
      <ul className="bars">
        {entries.map((e, i) => (
          <li key={`${e.route}-${e.model}-${i}`} className="hbar-row">
            <span>
              {e.model === 'planning' ? 'Coordinator plan' : e.model}
              {e.route ? <span className="muted"> {routeLabel(e.route)}</span> : null}
            </span>
            <Bar value={largest > 0 ? (e.tokens ?? 0) / largest : 0} tone="info" />
            {e.tokens == null ? (
              <span className="bars-num unknown">unknown</span>
            ) : (
              <span className="bars-num">
                {formatNumber(e.tokens)}
                {unknownTail(e.unknown_token_steps ?? 0)}
              </span>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

function ByStep({ view }) {
  const steps = view?.steps ?? [];
  if (steps.length === 0) return <EmptyNote>No step has run yet.</EmptyNote>;
  return (
    <table className="table">
      <thead>
        <tr>
          <th>Step</th>
          <th>Provider</th>
          <th>Time</th>
          <th>Tokens</th>
          <th>Plan quota after</th>
        </tr>
      </thead>
      <tbody>
        {steps.map((s, i) => {
          const timing = view?.timings?.[s.step];
          return (
            <tr key={`${s.step}-${i}`}>
              <td>{stepNameOf(view, s.step)}</td>
              <td>{timing ? routeLabel(timing.route) : ''}</td>
              <td>{timing ? formatDuration(timing.seconds) : ''}</td>
              <td className={s.tokens === 'unknown' ? 'unknown' : undefined}>{s.tokens}</td>
              <td className={s.plan_window === 'unknown' ? 'unknown' : undefined}>{s.plan_window}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function ProjectTokenLimit({ context, budget }) {
  const [error, setError] = useState(null);
  const [raiseText, setRaiseText] = useState('');
  const [limitText, setLimitText] = useState('300000');
  const [perTaskText, setPerTaskText] = useState('100000');
  const { transport, busy } = context;
  let body;
  if (budget) {
    const fraction = budget.limit > 0 ? budget.spent / budget.limit : 1;
    const percent = Math.min(100, Math.round(fraction * 100));
    body = (
      <>
        <Bar value={fraction} tone={budget.paused ? 'bad' : 'ok'} />
        <p className="budget-line">
          <span>
            <strong>{formatNumber(budget.spent)}</strong> of {formatNumber(budget.limit)} tokens used,{' '}
            {formatNumber(budget.available)} left
          </span>
          {budget.paused ? <Chip tone="bad">Paused</Chip> : null}
          {(budget.unknown_charges ?? 0) > 0 ? (
            <Chip tone="quiet">{budget.unknown_charges} charged at their reservation</Chip>
          ) : null}
          <span>{percent}%</span>
        </p>
        <div className="actions">
          <input aria-label="New limit"
              inputMode="numeric"
              placeholder="New, higher limit in tokens"
              value={raiseText}
              onChange={(e) => setRaiseText(e.target.value)}
            />
          <button
            type="button"
            disabled={raiseText === '' || busy !== ''}
            onClick={() =>
              guardedInSheet(context.guard, setError, async () => {
                await transport.call('raise_budget', { newLimit: fieldNumber(raiseText) });
                setRaiseText('');
              })
            }
          >
            Raise the limit
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <div className="grid-row budget">
        <label>
          Limit in tokens
          <input inputMode="numeric" value={limitText} onChange={(e) => setLimitText(e.target.value)} />
        </label>
        <label>
          Held back per step
          <input inputMode="numeric" value={perTaskText} onChange={(e) => setPerTaskText(e.target.value)} />
        </label>
        <button
          type="button"
          className="primary"
          disabled={busy !== ''}
          onClick={() =>
            guardedInSheet(context.guard, setError, () =>
              transport.call('set_budget', { limit: fieldNumber(limitText), perTask: fieldNumber(perTaskText) }),
            )
          }
        >
          Set the limit
        </button>
      </div>
    );
  }
  return (
    <>
      <p className="muted">
        Each step holds back its share before it starts, so two steps cannot spend the same allowance. When the limit is
        reached, steps pause until you raise it.
      </p>
      {body}
      <ErrorLine text={error} />
    </>
  );
}

/**
 * Whether the project's limit for paid models is shown: it holds only requests to paid OpenRouter
 * models, so it shows while a step of the plan uses one, or once anything counts against it.
 */
function paidLimitShown(view) {
  const limit = view.project_limit;
  const counted = (limit.spent ?? 0) + (limit.held ?? 0) > 0 || (limit.unknown_charges ?? 0) > 0;
  return dollarLimitApplies(view.plan) || counted || limit.locked === true;
}

/** The Usage & limits tab. */
export function UsageLimits({ context }) {
  const { view } = context;
  return (
    <div className="usage-limits">
      <SectionIntro title="Stay in control of usage">
        Review what is known, check your limits, and decide when to allow more. An unknown amount is never counted as
        zero.
      </SectionIntro>
      <div className="stat-row">
        <TokenStat view={view} />
        {view?.project_limit && paidLimitShown(view) ? (
          <PaidModelsStat context={context} limit={view.project_limit} />
        ) : (
          <div className="stat">
            <p className="muted">Total project cost</p>
            <p className="big-number unknown">Not available</p>
            <p className="muted">
              Usage counts are not a complete billing total. Check your API limits and provider billing.
            </p>
          </div>
        )}
      </div>
      <PlanWindows text={view?.meters?.plan_window} />
      <CostAndTokens context={context} rows={view?.usage_rows ?? []} />
      <SpendingLimits context={context} />
      <TokensByModel entries={view?.tokens_by_model ?? []} />
      <section className="sheet">
        <details>
          <summary>By step</summary>
          <ByStep view={view} />
        </details>
        <details id="project-limit">
          <summary>A limit for this project</summary>
          <ProjectTokenLimit context={context} budget={view?.budget ?? null} />
        </details>
      </section>
    </div>
  );
}
