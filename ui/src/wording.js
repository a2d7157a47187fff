// The words every screen shares: status words, route, effort and role names, and the number, duration
// and error wordings; plus the arrow-key step rule of tab rows and radio groups. Screens take them from
// here and never spell them on their own.

export const STATUS_WORDS = {
  queued: 'Queued',
  running: 'Running',
  approval: 'Needs approval',
  done: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

/** Routes in picker order, as [id, name] pairs. */
export const ROUTES = [
  ['R1', 'Codex'],
  ['R2', 'Claude'],
  ['R3', 'Anthropic API'],
  ['R5', 'OpenAI API'],
  ['R8', 'xAI API'],
  ['R9', 'Gemini API'],
  ['R10', 'DeepSeek API'],
  ['R11', 'Kimi API'],
  ['R12', 'OpenRouter API'],
  ['R13', 'Your own AI service'],
];
const ROUTE_NAMES = new Map(ROUTES);

/** Effort levels in order, as [level, name] pairs. */
export const EFFORTS = [
  ['low', 'Quick'],
  ['medium', 'Balanced'],
  ['high', 'Thorough'],
];
const EFFORT_NAMES = new Map(EFFORTS);

export function routeLabel(id) {
  return ROUTE_NAMES.get(id) ?? id;
}

export function effortLabel(level) {
  return EFFORT_NAMES.get(level) ?? level;
}

// Page-wide role names, replaced whenever a project's state view arrives; never cleared on close.
let roleNames = new Map();
const FALLBACK_ROLE_NAMES = new Map([
  ['author', 'Writer'],
  ['builder', 'Builder'],
  ['reviewer', 'Reviewer'],
  ['writer', 'Writer'],
]);

/** Replaces the role names from a state view's `role_info` (role id → { label }). */
export function setRoleLabels(roleInfo) {
  roleNames = new Map();
  for (const [id, info] of Object.entries(roleInfo || {})) {
    if (info && typeof info.label === 'string' && info.label !== '') roleNames.set(id, info.label);
  }
}

export function roleLabel(id) {
  const text = String(id ?? '');
  return roleNames.get(text) ?? FALLBACK_ROLE_NAMES.get(text) ?? text.charAt(0).toUpperCase() + text.slice(1);
}

const NUMBER = new Intl.NumberFormat('en-US', { maximumFractionDigits: 3 });

/** 1234567.891 → "1,234,567.891". */
export function formatNumber(n) {
  return NUMBER.format(n);
}

/** 4.24 → "4.2s", 59.7 → "60s", 185 → "3m 05s" (minutes are never split into hours). */
export function formatDuration(seconds) {
  if (seconds < 10) return `${seconds.toFixed(1)}s`;
  if (seconds < 60) return `${Math.round(seconds)}s`;
  const total = Math.round(seconds);
  return `${Math.floor(total / 60)}m ${String(total % 60).padStart(2, '0')}s`;
}

/** The text of anything thrown: a string unchanged, an error's message, anything else as JSON. */
export function errorText(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

/**
 * The index a navigation key moves to among `count` items, or null for no move. Home and End go to the
 * ends; the arrows step and wrap around.
 */
export function arrowStep(key, index, count) {
  if (count < 1 || index < 0 || index > count - 1) return null;
  switch (key) {
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    default:
      return null;
  }
}
