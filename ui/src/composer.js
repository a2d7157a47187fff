// The message composer: a labelled text box with a send button, used for questions about a step,
// notes and coordinator messages. It says in words why sending is blocked, and sends on Ctrl+Enter.
import { createElement as h } from 'react';
import { KeyCap } from './keycap.js';

/** Why sending is blocked: the caller's reason, else a note for a blank value, else empty. */
export function composerBlock(value, reason) {
  if (reason) return reason;
  return String(value ?? '').trim() === '' ? 'Type something to send.' : '';
}

/** Ctrl+Enter (or Cmd+Enter) sends when nothing blocks; gives back whether the key was taken. */
export function composerKeyDown(event, blocked, send) {
  if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || blocked !== '') return false;
  event.preventDefault();
  send();
  return true;
}

export function Composer({
  label,
  value,
  onChange,
  onSend,
  sendLabel,
  placeholder,
  menu = null,
  extra = null,
  blocked: reason = '',
  maxLength = 2000,
  rows = 3,
}) {
  const blocked = composerBlock(value, reason);
  const id = `c-${label}`;
  return h(
    'div',
    { className: 'composer' },
    h('label', { className: 'composer-label', htmlFor: id }, label),
    h('textarea', {
      id,
      rows,
      maxLength,
      spellCheck: false,
      placeholder,
      value,
      onChange: (event) => onChange(event.target.value),
      onKeyDown: (event) => composerKeyDown(event, blocked, onSend),
    }),
    h(
      'div',
      { className: 'composer-bar' },
      menu ? h('div', { className: 'composer-menu' }, menu) : null,
      h('span', { className: 'meta composer-why', role: 'status' }, blocked),
      extra,
      h(
        'button',
        { type: 'button', className: 'primary', disabled: blocked !== '', onClick: onSend },
        sendLabel,
        ' ',
        h(KeyCap, { keys: 'Ctrl+⏎' }),
      ),
    ),
  );
}
