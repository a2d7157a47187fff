// The keyboard of a modal dialog, written once for every dialog that keeps the focus inside itself
// (the approval dialog, the approval board, the model picker).
import { useEffect, useLayoutEffect, useRef } from 'react';

/** What Tab and Shift+Tab cycle through: fields, selects and enabled buttons, disclosure summaries, and tab stops. */
const FOCUSABLE =
  'input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), summary, [tabindex="0"]';

/**
 * The elements inside `box` that the cycle visits, in document order: those laid out on the page (not
 * hidden, nor inside a closed disclosure), and the focused one whatever it is.
 */
function cycle(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null || el === document.activeElement);
}

/**
 * Keys and focus of the modal dialog whose outermost element `box` refers to, for as long as the calling
 * component is shown:
 *
 * - on showing, the focus moves to `focus` (a ref; the dialog itself when none), and on going away it
 *   returns to the element that had it before, when that is still on the page;
 * - Escape calls `onClose`, and the key goes no further;
 * - Enter with Control or Meta calls `onConfirm` unless `busy`, and goes no further (only where the
 *   dialog has a confirming action);
 * - Tab on the last element of the cycle goes to the first, Shift+Tab on the first (or on the dialog
 *   itself) to the last, and either key from anywhere else outside the cycle to its near end.
 *
 * The handlers are read when a key arrives, so they may change on every render.
 */
export function useDialogKeys(box, { onClose, onConfirm = null, busy = false, focus = null }) {
  const latest = useRef(null);
  latest.current = { onClose, onConfirm, busy };

  useLayoutEffect(() => {
    const opener = document.activeElement;
    (focus?.current ?? box.current)?.focus();
    return () => {
      if (opener && typeof opener.focus === 'function' && opener.isConnected) opener.focus();
    };
    // The focus moves once, when the dialog shows, and once more when it goes.
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const onKey = (event) => {
      const now = latest.current;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        now.onClose();
      } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && now.onConfirm) {
        event.preventDefault();
        event.stopPropagation();
        if (!now.busy) now.onConfirm();
      } else if (event.key === 'Tab') {
        const items = cycle(el);
        if (items.length === 0) return;
        const first = items[0];
        const last = items.at(-1);
        const at = document.activeElement;
        if (event.shiftKey && (at === first || at === el)) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && at === last) {
          event.preventDefault();
          first.focus();
        } else if (!items.includes(at)) {
          event.preventDefault();
          (event.shiftKey ? last : first).focus();
        }
      }
    };
    el.addEventListener('keydown', onKey);
    return () => el.removeEventListener('keydown', onKey);
  }, [box]);
}
