// Web Storage through one door. A page in a private window, or with storage turned off, throws on
// touching localStorage or sessionStorage, and a full store throws on a write: a read that cannot
// happen reads as nothing (null) and a write that cannot happen is dropped, so the value stays in
// force for this page load only. `kind` names the store as a function (`local` or `session`), so
// tests can hand in their own.

/** The page's lasting store. */
export const local = () => globalThis.localStorage;

/** The page's store for this tab's session. */
export const session = () => globalThis.sessionStorage;

/** The Storage object of `kind`, or null when the page may not use it. */
export function storageOf(kind) {
  try {
    return kind() ?? null;
  } catch {
    return null;
  }
}

/** The text stored under `key`, or null when there is none or the store cannot be read. */
export function readItem(kind, key) {
  try {
    return kind()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores `value` under `key`; does nothing when the store cannot be written. */
export function writeItem(kind, key, value) {
  try {
    kind()?.setItem(key, value);
  } catch {
    // The value stays in force for this page load only.
  }
}

/** Removes `key`; does nothing when the store cannot be written. */
export function removeItem(kind, key) {
  try {
    kind()?.removeItem(key);
  } catch {
    // Storage that cannot be written is ignored.
  }
}
