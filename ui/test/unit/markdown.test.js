import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import v8 from 'node:v8';
import vm from 'node:vm';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { Composer, composerBlock, composerKeyDown } from '../../src/composer.js';
import { MarkdownView, parseBlocks, parseInline } from '../../src/markdown.js';

const draw = (text, title) => renderToStaticMarkup(createElement(MarkdownView, { text, title }));
const inner = (html) => html.replace(/^<div class="doc-text">/, '').replace(/<\/div>$/, '');

describe('Markdown view', () => {
  // Each case: the text, an optional title to leave out, and the drawn inside of the view.
  const cases = [
    ['a level-1 heading is drawn one level down', '# Title', null, '<h2>Title</h2>'],
    ['a heading mark indented by two blanks is dropped', '  # Title', null, ''],
    ['trailing marks of a heading go', '### Plan ##  ', null, '<h4>Plan</h4>'],
    ['level 6 stays level 6', '###### Deep', null, '<h6>Deep</h6>'],
    ['a javascript link stays literal with its brackets', '[x](javascript:alert(1))', null, '<p>[x](javascript:alert(1))</p>'],
    ['a relative link stays literal', '[doc](notes.md)', null, '<p>[doc](notes.md)</p>'],
    ['a secure web link is a span with the address as tooltip', 'See [s](https://e.com) now', null, '<p>See <span class="ext" title="https://e.com">s</span> now</p>'],
    ['mailto in any case is a span', '[m](MAILTO:a@b.c)', null, '<p><span class="ext" title="MAILTO:a@b.c">m</span></p>'],
    [
      'delimiter cells --- and :--: make a table',
      '| A | B |\n|---|:--:|\n| 1 | 2 |\nc|d|e',
      null,
      '<div class="table-wrap"><table><thead><tr><th>A</th><th class="align-center">B</th></tr></thead><tbody><tr><td>1</td><td class="align-center">2</td></tr><tr><td>c</td><td class="align-center">d</td><td>e</td></tr></tbody></table></div>',
    ],
    [
      'a column marked ---: is right-aligned in its head and body, :-- stays at the left',
      'Item | Cost\n:--|---:\nTea | 4.50',
      null,
      '<div class="table-wrap"><table><thead><tr><th>Item</th><th class="align-right">Cost</th></tr></thead><tbody><tr><td>Tea</td><td class="align-right">4.50</td></tr></tbody></table></div>',
    ],
    ['single dashes make a paragraph', 'a|b\n-|-', null, '<p>a|b -|-</p>'],
    ['1. and 2. make one numbered list', '1. one\n2. two', null, '<ol><li><p>one</p></li><li><p>two</p></li></ol>'],
    [
      'a dash item indented under the first is a nested list',
      '1. one\n   - inner\n2. two',
      null,
      '<ol><li><p>one</p><ul><li><p>inner</p></li></ul></li><li><p>two</p></li></ol>',
    ],
    ['a blank line between items makes two lists', '1. one\n\n2. two', null, '<ol><li><p>one</p></li></ol><ol><li><p>two</p></li></ol>'],
    ['an unclosed fence takes the rest', 'before\n```js\nlet a = 1;\n\n# not a heading', null, '<p>before</p><pre class="code"><code>let a = 1;\n\n# not a heading</code></pre>'],
    ['a closed fence ends at its closing line', '```\ncode\n```\nafter', null, '<pre class="code"><code>code</code></pre><p>after</p>'],
    ['two asterisks alone stay text', '**', null, '<p>**</p>'],
    ['one asterisk alone stays text', '*', null, '<p>*</p>'],
    ['three asterisks alone are a rule', '***', null, '<hr/>'],
    ['script stays text', '<script>alert(1)</script>', null, '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['an image tag stays text', '<img src=x onerror=alert(1)>', null, '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['an h1 equal to the title in another case is left out', '# The Report\nBody', 'the report ', '<p>Body</p>'],
    ['an h1 that differs from the title stays', '# Another\nBody', 'The report', '<h2>Another</h2><p>Body</p>'],
    ['an h2 equal to the title stays', '## The report', 'The report', '<h3>The report</h3>'],
    ['a quote is parsed again as blocks', '> # Q\n> - a', null, '<blockquote><h2>Q</h2><ul><li><p>a</p></li></ul></blockquote>'],
    ['paragraph lines join with single spaces, CR LF and CR as breaks', 'one  \r\ntwo\rthree', null, '<p>one two three</p>'],
    ['inline code, strong and emphasis', 'a `x<y` **b _c_** *d* __e__', null, '<p>a <code>x&lt;y</code> <strong>b <em>c</em></strong> <em>d</em> <strong>e</strong></p>'],
    ['a heading mark after a paragraph line starts a heading', 'text\n# Head', null, '<p>text</p><h2>Head</h2>'],
  ];
  for (const [name, text, title, html] of cases) {
    test(name, () => assert.equal(inner(draw(text, title ?? undefined)), html));
  }

  test('no element from the text is ever a link or raw HTML', () => {
    const html = draw('[a](https://x.y) <a href="https://x.y">b</a> [c](http://z)');
    assert.doesNotMatch(html, /<a[\s>]/);
  });

  test('a nested list keeps its items in the last item; a list with a longer indent first adds nothing', () => {
    assert.deepEqual(
      parseBlocks('- a\n  - b\n  - c').map((b) => b.items.length),
      [1],
    );
    assert.equal(parseBlocks('- a\n  - b\n  - c')[0].items[0][1].items.length, 2);
  });

  test('deep quote nesting stays bounded', () => {
    const blocks = parseBlocks('>'.repeat(5000) + ' deep');
    assert.equal(blocks[0].type, 'quote');
  });

  test('unclosed marks and brackets in bulk stay text', () => {
    const text = `${'[a '.repeat(2000)}** \` *`;
    assert.deepEqual([...new Set(parseInline(text).map((i) => i.type))], ['text']);
  });
});

// Every block and inline rule on long runs of its own characters: reading a text 128 times as long
// once must cost about what reading the short text 128 times does (a rule that costs the square of a
// run costs tens of times that), and no more than a thousand times a plain paragraph of the same
// length. The cost is the processor time of this process (process.cpuUsage), not time on the clock:
// a process waiting for a core spends none, so load adds nothing while the parser waits. (The engine
// counts no steps of a regular expression, so a count of our own would miss the backtracking these
// runs are there to find.) Before each measurement the young generation is collected, so no
// measurement pays for another's garbage; a full collection would leave its sweeping to run on into
// the next one. The three measurements take turns over seven rounds and each keeps its least: what a
// busy machine can still add (caches emptied by a switch of process, a compiler or collector thread
// finishing late) only ever adds, and does not hit every round. The long text has 12,800 characters:
// long enough for a square to show, and short enough that its list of lines stays in the engine's
// ordinary heap and the processor's caches, so a linear rule costs the same per character at both
// lengths (32,000 blank lines already cost three to six times as much per character as short runs).
// The bound, ten times, lies about eight times above what a linear rule gives on a busy machine and
// four to ten times below what a rule that reads a run with a backtracking pattern gives.
describe('every rule of the Markdown view is linear', () => {
  const fill = (unit, n) => unit.repeat(Math.max(1, Math.floor(n / unit.length)));
  const lines = (n, line) => {
    let out = '';
    for (let i = 0; out.length < n; i += 1) out += line(i);
    return out;
  };
  const constructions = {
    'heading closed by spaces': (n) => `# a${' '.repeat(n)}b`,
    'heading closed by marks': (n) => `# a${'#'.repeat(n)}b`,
    'heading closed by wide spaces': (n) => `# a${'\u3000'.repeat(n)}b`,
    'heading of line separators': (n) => `#${' '.repeat(n)}\u2028`,
    'a line of marks': (n) => '#'.repeat(n),
    'item text before a line separator': (n) => `-${' '.repeat(n)}a\u2028`,
    'item number': (n) => `${'1'.repeat(n)}x`,
    'item indentation': (n) => `${' '.repeat(n)}-`,
    'item text and spaces': (n) => `- a${' '.repeat(n)}b`,
    'fence of backticks': (n) => '`'.repeat(n),
    'fence language and spaces': (n) => `\`\`\`a${' '.repeat(n)}b`,
    'fence indentation': (n) => `${' '.repeat(n)}\`\``,
    'rule of dashes': (n) => `${'-'.repeat(n)}x`,
    'rule of spaced dashes': (n) => `${fill('- ', n)}x`,
    'rule of spaced stars': (n) => `${fill('* ', n)}x`,
    'rule of spaced underscores': (n) => `${fill('_ ', n)}x`,
    'quote marks': (n) => '>'.repeat(n),
    'quote lines': (n) => fill('>\n', n),
    'pipes': (n) => '|'.repeat(n),
    'delimiter row': (n) => `a|b\n${fill('-|', n)}`,
    'delimiter cell': (n) => `a|b\n:${'-'.repeat(n)}x`,
    'rows of pipes': (n) => `a|b\n-|-\n${fill('|\n', n)}`,
    'tables': (n) => fill('a|b\n-|-\n', n),
    'paragraph stops': (n) => fill('a\n---x\n', n),
    'heading lines': (n) => fill('# a\n', n),
    'item lines': (n) => fill('- a\n', n),
    'items indented deeper and deeper': (n) => lines(n, (i) => `${' '.repeat(i)}- a\n`),
    'quotes around lists': (n) => lines(n, (i) => `${'> '.repeat(i % 40)}- a\n`),
    'fence lines': (n) => fill('```\n', n),
    'blank lines': (n) => '\n'.repeat(n),
    'carriage returns': (n) => '\r'.repeat(n),
    'stars': (n) => '*'.repeat(n),
    'stars and letters': (n) => fill('*a', n),
    'double stars': (n) => fill('**a', n),
    'underscores': (n) => '_'.repeat(n),
    'backticks': (n) => `a${'`'.repeat(n)}`,
    'backticks and letters': (n) => fill('`a', n),
    'open brackets': (n) => '['.repeat(n),
    'closed brackets': (n) => fill('[a]', n),
    'link openers': (n) => fill('[a](', n),
    'unclosed links': (n) => fill('[a](b', n),
    'links': (n) => fill('[a](https://e.com) ', n),
    'close brackets and parens': (n) => `a${fill('](', n)}`,
    'line separators': (n) => fill('a\u2028', n),
  };
  const paragraph = (n) => fill('The plan holds for the quarter and the team keeps to it. ', n);
  v8.setFlagsFromString('--expose-gc');
  const collect = vm.runInNewContext('gc');
  const cpuTime = () => {
    const { user, system } = process.cpuUsage();
    return user + system;
  };
  // The least processor time of each run over seven rounds, the runs taking turns in every round.
  const leastTimes = (runs) => {
    for (const run of runs) run();
    const best = runs.map(() => Infinity);
    for (let round = 0; round < 7; round += 1) {
      runs.forEach((run, i) => {
        collect({ type: 'minor' });
        const start = cpuTime();
        run();
        best[i] = Math.min(best[i], cpuTime() - start);
      });
    }
    return best;
  };
  const N = 100;
  const K = 128;
  for (const [name, make] of Object.entries(constructions)) {
    test(name, () => {
      const small = make(N);
      const large = make(N * K);
      const plain = paragraph(large.length);
      const [smallTimes, largeOnce, plainOnce] = leastTimes([
        () => {
          for (let i = 0; i < K; i += 1) parseBlocks(small);
        },
        () => parseBlocks(large),
        () => parseBlocks(plain),
      ]);
      assert.ok(largeOnce < 10 * smallTimes, `${K} times the text costs ${(largeOnce / smallTimes).toFixed(1)} times as much`);
      assert.ok(largeOnce < 1000 * plainOnce, `${(largeOnce / plainOnce).toFixed(0)} times a paragraph of its length`);
    });
  }
});

describe('message composer', () => {
  const cases = [
    ['three blanks', '   ', '', 'Type something to send.'],
    ['the caller\u2019s reason wins', '   ', 'Wait for the answer.', 'Wait for the answer.'],
    ['a reason also blocks a typed value', 'hi', 'Approve the plan first.', 'Approve the plan first.'],
    ['typed text sends', 'hi', '', ''],
  ];
  for (const [name, value, reason, want] of cases) {
    test(`blocking: ${name}`, () => {
      assert.equal(composerBlock(value, reason), want);
      const html = renderToStaticMarkup(
        createElement(Composer, { label: 'Ask', value, onChange() {}, onSend() {}, sendLabel: 'Send', blocked: reason }),
      );
      assert.match(html, new RegExp(`role="status">${want.replace('.', '\\.')}</span>`));
      assert.equal(/<button[^>]*disabled/.test(html), want !== '');
      assert.match(html, /id="c-Ask"/);
      assert.match(html, /Send <kbd>Ctrl\+<span class="key-sign">⏎<\/span><\/kbd>/);
    });
  }

  test('Ctrl+Enter sends only when nothing blocks', () => {
    const table = [
      [{ key: 'Enter', ctrlKey: true }, '', 1],
      [{ key: 'Enter', metaKey: true }, '', 1],
      [{ key: 'Enter', ctrlKey: true }, 'Type something to send.', 0],
      [{ key: 'Enter' }, '', 0],
      [{ key: 'a', ctrlKey: true }, '', 0],
    ];
    for (const [keys, blocked, sends] of table) {
      let sent = 0;
      let prevented = 0;
      composerKeyDown({ ...keys, preventDefault: () => (prevented += 1) }, blocked, () => (sent += 1));
      assert.deepEqual([sent, prevented], [sends, sends], JSON.stringify(keys));
    }
  });
});
