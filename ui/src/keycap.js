// A key cap as the page shows keyboard shortcuts ("Ctrl+⏎", "Esc"). The Return sign is drawn in a
// span of its own: the monospace faces draw it at about half the height of a capital, so it is set
// larger to read as well as the letters beside it, without making the cap taller.
import { createElement as h } from 'react';

const RETURN = '⏎';

/** The key cap of `keys`, with every Return sign in a `key-sign` span. */
export function KeyCap({ keys }) {
  const parts = String(keys).split(RETURN);
  const children = [];
  parts.forEach((part, i) => {
    if (i > 0) children.push(h('span', { key: `sign-${i}`, className: 'key-sign' }, RETURN));
    if (part !== '') children.push(part);
  });
  return h('kbd', null, ...children);
}
