// The one modal dialog through which the page asks for an approval. It shows what the approval
// covers, traps the keyboard focus while open, and gives the focus back to where it was.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { KeyCap } from './keycap.js';
import { useAnimatedValue } from './widgets.jsx';

const FOCUSABLE = 'button:not([disabled]), summary, [tabindex="0"]';

/** The elements that Tab and Shift+Tab cycle through inside `box`. */
function focusables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => !el.closest('[hidden]'));
}

export function ApprovalDialog({
  title,
  what,
  payload,
  approveLabel,
  rejectLabel = 'Cancel',
  onApprove,
  onReject,
  busy = false,
  children,
}) {
  const box = useRef(null);
  const opener = useRef(null);
  const shown = useAnimatedValue(1, 0);
  const busyRef = useRef(busy);
  busyRef.current = busy;

  useLayoutEffect(() => {
    opener.current = document.activeElement;
    box.current?.focus();
    return () => {
      const back = opener.current;
      if (back && typeof back.focus === 'function' && back.isConnected) back.focus();
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        onReject();
      } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        event.stopPropagation();
        if (!busyRef.current) onApprove();
      } else if (event.key === 'Tab') {
        const items = focusables(el);
        if (items.length === 0) return;
        const first = items[0];
        const last = items.at(-1);
        if (event.shiftKey && (document.activeElement === first || document.activeElement === el)) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && document.activeElement === last) {
          event.preventDefault();
          first.focus();
        } else if (!items.includes(document.activeElement)) {
          event.preventDefault();
          (event.shiftKey ? last : first).focus();
        }
      }
    };
    el.addEventListener('keydown', onKey);
    return () => el.removeEventListener('keydown', onKey);
  }, [onApprove, onReject]);

  const d = Math.min(shown, 1);
  const still = d >= 1;
  return (
    <div className="scrim" style={still ? undefined : { opacity: d }}>
      <div
        className="gate"
        role="dialog"
        aria-modal="true"
        aria-labelledby="gate-title"
        tabIndex={-1}
        ref={box}
        style={still ? undefined : { opacity: d, transform: `translateY(${(1 - d) * -12}px) scale(${0.98 + 0.02 * d})` }}
      >
        <p className="eyebrow">Your approval is needed</p>
        <h2 id="gate-title">{title}</h2>
        <div className="gate-what">{what}</div>
        {payload !== undefined && payload !== null ? (
          <pre className="payload" tabIndex={0} aria-label="Exactly what will be sent">
            {payload}
          </pre>
        ) : null}
        {children}
        <div className="gate-actions">
          <button type="button" className="ghost" onClick={onReject}>
            {rejectLabel} <kbd>Esc</kbd>
          </button>
          <button type="button" className="primary" disabled={busy} onClick={onApprove}>
            {approveLabel} <KeyCap keys="Ctrl+⏎" />
          </button>
        </div>
      </div>
    </div>
  );
}
