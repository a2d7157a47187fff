// The page's Markdown reader in Node on the constructions that once cost the square of their length:
// a heading closed by a long run of spaces (40 KB, 80 KB and 1 MB), the same closed by "#" marks or
// by wide spaces, and a list item whose text ends in a line separator, each beside a paragraph of the
// same length. Node's V8 runs every pattern by backtracking, as the desktop window's JavaScriptCore
// does; Chromium falls back to a linear engine when a pattern backtracks too much, so
// bench/ui_markdown.mjs, which runs there, does not show this class. Prints the least of `rounds`
// parse times of each text, and its ratio to the paragraph's.
//   node bench/ui_markdown_rules.mjs [rounds] [reader module]   (from the repository root)
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const rounds = Number(process.argv[2] || 3);
const module = resolve(process.argv[3] || 'ui/src/markdown.js');
const { parseBlocks } = await import(pathToFileURL(module).href);

const paragraph = (bytes) => 'The plan holds for the quarter and the team keeps to it. '.repeat(Math.ceil(bytes / 57)).slice(0, bytes);
const constructions = [];
// The headings' sizes in bytes (FERNHIVE_BENCH_HEADINGS, comma-separated): a reader from before the
// loops takes about an hour on 1 MB.
const sizes = (process.env.FERNHIVE_BENCH_HEADINGS || '40000,80000,1000000').split(',').map(Number);
for (const bytes of sizes) {
  constructions.push([`${bytes / 1000} KB heading closed by spaces`, `# a${' '.repeat(bytes - 4)}b`]);
}
constructions.push(['80 KB heading closed by marks', `# a${'#'.repeat(80_000 - 4)}b`]);
constructions.push(['80 KB heading closed by wide spaces', `# a${'\u3000'.repeat(80_000 - 4)}b`]);
constructions.push(['80 KB item ending in a line separator', `-${' '.repeat(80_000 - 3)}a\u2028`]);

const least = (text) => {
  let best = Infinity;
  for (let r = 0; r < rounds; r += 1) {
    const start = performance.now();
    parseBlocks(text);
    best = Math.min(best, performance.now() - start);
  }
  return best;
};
for (const [name, text] of constructions) {
  const took = least(text);
  const plain = least(paragraph(text.length));
  console.log(`${name}: ${took.toFixed(1)} ms, a paragraph of its length ${plain.toFixed(2)} ms (${(took / plain).toFixed(0)}x)`);
}
