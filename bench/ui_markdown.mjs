// Measures the Markdown view on large texts in headless Chromium with the production build of React:
// a 1 MB result of headings, tables, lists, quotes and code, and 200 KB of unclosed "**" and "["
// tokens, a table of K columns over K one-character rows (14 KB and 140 KB) and quotes and list
// items nested 70,000 deep. Run after the build:   node bench/ui_markdown.mjs [rounds]   (from the repository root)
// For each it reports the parse time and the first draw (parse, build and commit of the elements).
// Target: parse under 50 ms and first draw under 200 ms for each text.
import { join } from 'node:path';
import { UI_ROOT, buildTestPage, openBrowser, startServer } from '../ui/test/browser/harness.js';

const rounds = Number(process.argv[2] || 3);

function report() {
  const parts = [];
  let size = 0;
  for (let i = 0; size < 1_000_000; i += 1) {
    const part =
      `# Section ${i}\n\nThe figures of **quarter ${i}** read *well*, see [the sheet](https://example.com/${i}) and \`code ${i}\`.\n` +
      `Second line of the paragraph with _some_ __words__ in it.\n\n` +
      `| Item | Q1 | Q2 |\n|---|:--:|--:|\n| Sales ${i} | 12 | 14 |\n| Costs | 7 | 9 |\n\n` +
      `1. First point\n   - nested detail\n2. Second point\n\n> A quoted line ${i}\n\n` +
      '```js\nconst x = ' + i + ';\n```\n\n---\n\n';
    parts.push(part);
    size += part.length;
  }
  return parts.join('');
}

// A header of K columns over K one-character rows, and quotes and list items nested thousands deep:
// what makes a reader that pads rows or recurses per level grow faster than the text.
function squareTable(bytes) {
  const k = Math.floor(bytes / 7);
  return `|${'a|'.repeat(k)}\n|${'--|'.repeat(k)}\n${'x\n'.repeat(k)}`;
}

function unclosed() {
  const unit = '** [link text without an end ';
  return unit.repeat(Math.ceil(200_000 / unit.length));
}

const pages = await buildTestPage('markdown-bench', join(UI_ROOT, 'test', 'browser', 'pages', 'markdown-bench.jsx'));
const server = await startServer({ extraRoots: [pages] });
const browser = await openBrowser();
try {
  const page = await browser.newPage({ fakeClock: false });
  await page.goto(`${server.url}/markdown-bench.html`);
  await page.waitForFunction(() => typeof window.measure === 'function');
  for (const [name, text] of [
    ['1 MB result', report()],
    ['200 KB unclosed tokens', unclosed()],
    ['14 KB square table', squareTable(14_000)],
    ['140 KB square table', squareTable(140_000)],
    ['140 KB nested quotes', `${'>'.repeat(140_000)} a\n`],
    ['140 KB nested list items', `${'- '.repeat(70_000)}a\n`],
  ]) {
    const runs = [];
    for (let r = 0; r < rounds; r += 1) runs.push(await page.evaluate((t) => window.measure(t), text));
    const best = (key) => Math.min(...runs.map((x) => x[key])).toFixed(1);
    console.log(
      `${name} (${(text.length / 1000).toFixed(0)} kB): parse ${best('parsed')} ms, first draw ${best('drawn')} ms, ` +
        `${runs[0].elements} elements (best of ${rounds}; target: parse < 50 ms, draw < 200 ms)`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
