// The one modal dialog through which the page asks for an approval. It shows what the approval
// covers, traps the keyboard focus while open, and gives the focus back to where it was. Its title and
// its buttons stay in view; what lies between them scrolls when the window is short.
import { useRef } from 'react';
import { useDialogKeys } from './dialog-keys.js';
import { KeyCap } from './keycap.js';
import { useAnimatedValue } from './widgets.jsx';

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
  const shown = useAnimatedValue(1, 0);
  useDialogKeys(box, { onClose: onReject, onConfirm: onApprove, busy });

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
        <header>
          <p className="eyebrow">Your approval is needed</p>
          <h2 id="gate-title">{title}</h2>
        </header>
        <div className="gate-body">
          <div className="gate-what">{what}</div>
          {payload !== undefined && payload !== null ? (
            <pre className="payload" tabIndex={0} aria-label="Exactly what will be sent">
              {payload}
            </pre>
          ) : null}
          {children}
        </div>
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
