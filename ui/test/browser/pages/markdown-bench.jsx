// A page that parses and draws one text in the Markdown view and reports how long each took.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { MarkdownView, parseBlocks } from '../../../src/markdown.js';

window.measure = (text) => {
  const t0 = performance.now();
  parseBlocks(text);
  const parsed = performance.now() - t0;
  const root = createRoot(document.getElementById('root'));
  const t1 = performance.now();
  flushSync(() => root.render(<MarkdownView text={text} />));
  const drawn = performance.now() - t1;
  const elements = document.querySelectorAll('#root *').length;
  root.unmount();
  return { parsed, drawn, elements };
};
