// Usage grouping and money wording: request rows grouped by day, month, role or model, and the
// amounts written the way the window shows them, never as $0 when something was spent.
// Pure functions on plain values; nothing here calls the core or keeps state.

const pad2 = (n) => String(n).padStart(2, '0');

const DAY_NAME = new Intl.DateTimeFormat('en-US', { weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' });
const MONTH_NAME = new Intl.DateTimeFormat('en-US', { month: 'long', year: 'numeric' });

/** The key of a row's group and a way to name it; the name is made once per group, not per row. */
function groupOf(row, grouping, roleLabel) {
  if (grouping === 'day' || grouping === 'month') {
    const d = new Date(row.at * 1000);
    if (grouping === 'day') {
      return { key: `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`, name: () => DAY_NAME.format(d) };
    }
    return { key: `${d.getFullYear()}-${pad2(d.getMonth() + 1)}`, name: () => MONTH_NAME.format(d) };
  }
  if (grouping === 'role') {
    if (row.task === 'plan') return { key: '~plan', name: () => 'Coordinator plan' };
    if (row.role) return { key: row.role, name: () => (roleLabel ? roleLabel(row.role) : row.role) };
    return { key: '~none', name: () => 'Role not recorded' };
  }
  if (row.model) return { key: row.model, name: () => row.model };
  return { key: '~none', name: () => 'Model not recorded' };
}

function emptyGroup(key, label) {
  return { key, label, requests: 0, tokens: 0, unknownTokens: 0, dollars: 0, unknownDollars: 0 };
}

function addRow(group, row) {
  group.requests += 1;
  if (row.tokens == null) group.unknownTokens += 1;
  else group.tokens += row.tokens;
  if (row.dollars == null) group.unknownDollars += 1;
  else group.dollars += row.dollars;
}

/** Groups usage rows by "day", "month", "role" or "model" and sorts the groups. */
export function groupUsage(rows, grouping, roleLabel) {
  const groups = new Map();
  for (const row of rows) {
    const { key, name } = groupOf(row, grouping, roleLabel);
    if (!groups.has(key)) groups.set(key, emptyGroup(key, name()));
    addRow(groups.get(key), row);
  }
  const list = [...groups.values()];
  if (grouping === 'day' || grouping === 'month') {
    return list.sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
  }
  return list.sort(
    (a, b) => b.dollars - a.dollars || b.tokens - a.tokens || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0),
  );
}

/** One group over all rows; all zero for no rows. */
export function usageTotals(rows) {
  const total = emptyGroup('total', 'Total');
  for (const row of rows) addRow(total, row);
  return total;
}

function amountWording(dollars) {
  if (dollars === 0) return '$0';
  if (dollars < 0.01) return 'under $0.01';
  return `$${dollars.toFixed(2)}`;
}

/** "$1.50", "under $0.01", "$1.50 + 1 unknown", or "unknown" when every request is unpriced. */
export function moneyWithUnknowns(dollars, unpriced, requests) {
  if (requests > 0 && unpriced >= requests) return 'unknown';
  const amount = amountWording(dollars);
  return unpriced > 0 ? `${amount} + ${unpriced} unknown` : amount;
}

/**
 * Small amounts with up to three decimals ($0.05, $0.125), larger ones with two ($2.00). A positive amount
 * too small for three decimals reads "under $0.001", never "$0".
 */
export function moneyThreeDecimals(dollars) {
  if (typeof dollars !== 'number' || !Number.isFinite(dollars) || dollars < 0) return 'unknown';
  if (dollars === 0) return '$0';
  if (dollars < 0.0005) return 'under $0.001';
  if (dollars < 0.1) return `$${dollars.toFixed(3).replace(/0+$/, '').replace(/\.$/, '')}`;
  return `$${dollars.toFixed(2)}`;
}

/** The centre text and sub-line for a project's cost text ("$0.25 (1 entry unknown)"). */
export function projectCostWording(text) {
  const trimmed = String(text ?? '').trim();
  const m = /^\$(\d+(?:\.\d+)?)(?:\s*\((\d+) (?:entry|entries) unknown\))?$/.exec(trimmed);
  if (!m) return { centre: trimmed, sub: 'Not reported or priced yet' };
  const n = m[2] === undefined ? 0 : Number(m[2]);
  const sub =
    n === 0
      ? 'As reported by the provider'
      : n === 1
        ? `Plus ${n} request whose cost is not known`
        : `Plus ${n} requests whose cost is not known`;
  return { centre: amountWording(Number(m[1])), sub };
}
