// Where the keyboard focus goes when an action takes away the control that held it, or shows a place
// elsewhere: a person who works with the keyboard goes on from there instead of from the top of the page.
import { useCallback, useEffect, useRef, useState } from 'react';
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

/** Text fields a panel's focus goes to when it is opened for typing. */
const TEXT_FIELD = 'textarea:not([disabled]), input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([disabled])';

/**
 * Brings a panel that a press has just opened into view and puts the focus in it: with `field`, in
 * its first text field; otherwise on the panel itself (given a tab index), so that the next Tab goes
 * on to its first control. A panel that fits in the window is scrolled only as far as it takes to
 * show it whole; of a taller one, its top (its heading and Close) with the text field below it when
 * the window has room for both, else the text field, or else its top. `.revealed` (CSS) keeps it
 * clear of the sticky bars above.
 */
export function revealPanel(element, { field = false } = {}) {
  element.classList.add('revealed');
  const input = field ? element.querySelector(TEXT_FIELD) : null;
  if (input) {
    input.focus({ preventScroll: true });
  } else {
    if (!element.hasAttribute('tabindex')) element.tabIndex = -1;
    element.focus({ preventScroll: true });
  }
  const behavior = prefersReducedMotion() ? 'auto' : 'smooth';
  const margin = parseFloat(getComputedStyle(element).scrollMarginTop) || 0;
  if (element.getBoundingClientRect().height <= window.innerHeight - margin) {
    element.scrollIntoView({ block: 'nearest', behavior });
  } else if (input && input.getBoundingClientRect().bottom - element.getBoundingClientRect().top + margin <= window.innerHeight) {
    element.scrollIntoView({ block: 'start', behavior });
  } else if (input) {
    input.scrollIntoView({ block: 'center', behavior });
  } else {
    element.scrollIntoView({ block: 'start', behavior });
  }
}

/**
 * For a component whose presses open a panel: returns `reveal`, which the opener calls on every press
 * that opens, or asks again for, the panel; after the page shows the change the panel `find()` gives
 * is revealed with `revealPanel`. Opening that no press asked for reveals nothing.
 */
export function useRevealOnPress(find, options = {}) {
  const [press, setPress] = useState(0);
  const latest = useRef(null);
  latest.current = { find, options };
  useEffect(() => {
    if (press === 0) return;
    const element = latest.current.find();
    if (element) revealPanel(element, latest.current.options);
  }, [press]);
  return useCallback(() => setPress((n) => n + 1), []);
}
