// Where the keyboard focus goes when an action takes away the control that held it, or shows a place
// elsewhere: a person who works with the keyboard goes on from there instead of from the top of the page.
import { prefersReducedMotion } from './motion.js';

/** True when no control on the page holds the focus any more: it was removed, or hidden. */
export function focusFell() {
  const active = document.activeElement;
  if (active === null || active === document.body || active === document.documentElement) return true;
  return !active.isConnected || active.getClientRects().length === 0;
}

/** Focuses the first of `candidates` that is on the page, shown and enabled; returns whether one took it. */
export function focusFirstShown(candidates) {
  for (const element of candidates) {
    if (element && element.isConnected && !element.disabled && element.getClientRects().length > 0) {
      element.focus();
      return true;
    }
  }
  return false;
}

/**
 * Brings `element` into view and puts the focus there: a fold (`details`) is opened and its first
 * control takes the focus; anything else takes it itself (it needs a tab index when it is no control).
 */
export function revealElement(element) {
  let target = element;
  if (element.tagName === 'DETAILS') {
    element.open = true;
    target = element.querySelector('input, select, textarea, button') ?? element.querySelector('summary');
  }
  target?.focus({ preventScroll: true });
  element.scrollIntoView({ block: 'center', behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
}
