// The page's own reader for the small part of Markdown that models write: headings, paragraphs,
// fenced code, quotes, rules, lists and tables, with code, strong, emphasis and links inline. It
// builds elements only (never HTML from the text) and never a clickable link: a link shows its text
// with the address as a tooltip. Every rule runs in time linear in the text, so no input makes it slow:
// each pattern here is anchored at the start of its line, and where it steps back over a run of one
// character, each step fails at once; what a pattern could only find by trying every start in a run
// (the white space and marks that end a heading: /\s+$/ costs the square of the run) is read by plain
// loops. test/unit/markdown.test.js holds every rule to that on long runs of its own characters.
import { createElement as h, useEffect, useMemo, useState } from 'react';

const FENCE_OPEN = /^\s*```([^\s`]*)\s*$/;
const FENCE_CLOSE = /^\s*```\s*$/;
const RULE = /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/;
const QUOTE = /^\s*>/;
const DELIM_CELL = /^:?-{2,}:?$/;
// What stops a paragraph besides blank lines, item lines and tables.
const PARA_STOP = /^\s*(?:```|#{1,6}\s|>|-{3,}\s*$)/;
const SAFE_ADDRESS = /^(?:https?:\/\/|mailto:)/i;

// Quotes and lists nested deeper than this are kept as plain paragraphs, so no text recurses without end.
const MAX_DEPTH = 24;

const isBlank = (line) => line.trim() === '';
const leading = (line) => line.length - line.trimStart().length;
const isSpaceCode = (k) => k === 32 || (k >= 9 && k <= 13) || k === 160 || (k > 255 && /\s/.test(String.fromCharCode(k)));
const isSpaceAt = (text, i) => i < text.length && isSpaceCode(text.charCodeAt(i));

/** A heading line: one to six "#" and white space; its text without the white space and "#" that close it. */
function headingOf(line) {
  let level = 0;
  while (level < 7 && line[level] === '#') level += 1;
  if (level < 1 || level > 6 || !isSpaceAt(line, level)) return null;
  let text = line.slice(level).trimEnd();
  let end = text.length;
  while (end > 0 && text[end - 1] === '#') end -= 1;
  text = text.slice(0, end).trim();
  return { level, text };
}

/** A list item line: its indentation, its marker ("-", "*", "+", or digits and "." or ")"), white space and its text. */
function itemOf(line) {
  const indent = leading(line);
  let at = indent;
  if (line[at] === '-' || line[at] === '*' || line[at] === '+') {
    at += 1;
  } else {
    while (line[at] >= '0' && line[at] <= '9') at += 1;
    if (at === indent || (line[at] !== '.' && line[at] !== ')')) return null;
    at += 1;
  }
  if (!isSpaceAt(line, at)) return null;
  return { indent, marker: line.slice(indent, at), text: line.slice(at).trim() };
}

/** The cells of a table row: trimmed, one outer "|" dropped at each end, split at every "|". */
export function tableCells(line) {
  let text = line.trim();
  if (text.startsWith('|')) text = text.slice(1);
  if (text.endsWith('|')) text = text.slice(0, -1);
  return text.split('|').map((cell) => cell.trim());
}

function isDelimiterRow(line) {
  if (line === undefined || !line.includes('-')) return false;
  return tableCells(line).every((cell) => DELIM_CELL.test(cell));
}

const startsTable = (lines, i) => lines[i].includes('|') && isDelimiterRow(lines[i + 1]);

/** The alignment a delimiter cell asks of its column: "right" (---:), "center" (:--:) or none. */
function cellAlignment(cell) {
  const right = cell.endsWith(':');
  if (right && cell.startsWith(':')) return 'center';
  return right ? 'right' : null;
}

function parseLines(lines, depth = 0) {
  const blocks = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (isBlank(line)) {
      i += 1;
      continue;
    }
    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      const body = [];
      i += 1;
      while (i < lines.length && !FENCE_CLOSE.test(lines[i])) body.push(lines[i++]);
      i += 1;
      blocks.push({ type: 'code', text: body.join('\n'), lang: fence[1] });
      continue;
    }
    const heading = headingOf(line);
    if (heading) {
      blocks.push({ type: 'heading', level: heading.level, content: parseInline(heading.text) });
      i += 1;
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ type: 'rule' });
      i += 1;
      continue;
    }
    if (QUOTE.test(line)) {
      const taken = [];
      while (i < lines.length && QUOTE.test(lines[i])) taken.push(lines[i++].replace(/^\s*>\s?/, ''));
      blocks.push({ type: 'quote', blocks: nestedBlocks(taken, depth) });
      continue;
    }
    if (startsTable(lines, i)) {
      const header = tableCells(line).map(parseInline);
      const align = tableCells(lines[i + 1]).map(cellAlignment);
      const rows = [];
      i += 2;
      while (i < lines.length && lines[i].includes('|') && !isBlank(lines[i])) rows.push(tableCells(lines[i++]).map(parseInline));
      blocks.push({ type: 'table', header, rows, align });
      continue;
    }
    const first = itemOf(line);
    if (first) {
      const { indent } = first;
      const items = [];
      while (i < lines.length) {
        const item = itemOf(lines[i]);
        if (!item || item.indent < indent) break;
        if (item.indent === indent) {
          items.push([{ type: 'paragraph', content: parseInline(item.text) }]);
          i += 1;
          continue;
        }
        const nested = [];
        while (i < lines.length && !isBlank(lines[i]) && leading(lines[i]) > indent) nested.push(lines[i++]);
        if (items.length > 0) items[items.length - 1].push(...nestedBlocks(nested, depth));
      }
      blocks.push({ type: 'list', ordered: /\d/.test(first.marker), items });
      continue;
    }
    const taken = [];
    while (i < lines.length && !isBlank(lines[i]) && !PARA_STOP.test(lines[i]) && !itemOf(lines[i]) && !startsTable(lines, i)) {
      taken.push(lines[i++].trim());
    }
    if (taken.length === 0) i += 1;
    else blocks.push({ type: 'paragraph', content: parseInline(taken.join(' ')) });
  }
  return blocks;
}

function nestedBlocks(lines, depth) {
  if (depth < MAX_DEPTH) return parseLines(lines, depth + 1);
  return [{ type: 'paragraph', content: [{ type: 'text', text: lines.map((l) => l.trim()).join(' ') }] }];
}

/** The blocks of `text`: heading, paragraph, code, quote, rule, list and table. */
export function parseBlocks(text) {
  return parseLines(String(text ?? '').replace(/\r\n?/g, '\n').split('\n'));
}

const TICK = 96;
const STAR = 42;
const UNDER = 95;
const OPEN = 91;
const CLOSE = 93;
const PAREN = 40;
const END_PAREN = 41;

// Finds the next occurrence of what `find` looks for at or after a position (the text's length when
// none). The scan asks with positions that never go back, so a found place is reused until passed:
// each kind of mark is searched through once.
function forwardFinder(text, find) {
  let found = -1;
  return (from) => {
    if (found < from) {
      const at = find(from);
      found = at < 0 ? text.length : at;
    }
    return found;
  };
}

function inlineScanner(text) {
  const n = text.length;
  const addressEnd = /[)\s]/g;
  const lineEnd = forwardFinder(text, (from) => text.indexOf('\n', from));
  const ticks = forwardFinder(text, (from) => text.indexOf('`', from));
  const stars = forwardFinder(text, (from) => text.indexOf('*', from));
  const unders = forwardFinder(text, (from) => text.indexOf('_', from));
  const brackets = forwardFinder(text, (from) => text.indexOf(']', from));
  const address = forwardFinder(text, (from) => {
    addressEnd.lastIndex = from;
    return addressEnd.exec(text)?.index ?? -1;
  });
  // The end of the token that starts at p, or -1: code, "**", "__", "*", "_", then a link.
  return (p) => {
    const k = text.charCodeAt(p);
    if (k === TICK) {
      const q = ticks(p + 1);
      return q > p + 1 && q < n && q < lineEnd(p) ? q + 1 : -1;
    }
    if (k === STAR || k === UNDER) {
      const next = k === STAR ? stars : unders;
      const d = p + 1 < n ? text.charCodeAt(p + 1) : -1;
      if (d === k) {
        const q = next(p + 2);
        if (q > p + 2 && q < n && q < lineEnd(p) && text.charCodeAt(q + 1) === k) return q + 2;
      }
      if (d < 0 || d === k || isSpaceCode(d)) return -1;
      const q = next(p + 2);
      return q < n && q < lineEnd(p) ? q + 1 : -1;
    }
    if (k === OPEN) {
      const q = brackets(p + 1);
      if (q >= n || q > lineEnd(p) || text.charCodeAt(q + 1) !== PAREN) return -1;
      const r = address(q + 2);
      return r > q + 2 && r < n && text.charCodeAt(r) === END_PAREN ? r + 1 : -1;
    }
    return -1;
  };
}

function inlineItem(piece) {
  const len = piece.length;
  const first = piece[0];
  const last = piece[len - 1];
  if (first === '`' && last === '`' && len > 2) return { type: 'code', text: piece.slice(1, -1) };
  if ((piece.startsWith('**') && piece.endsWith('**')) || (piece.startsWith('__') && piece.endsWith('__'))) {
    if (len > 4) return { type: 'strong', content: parseInline(piece.slice(2, -2)) };
  }
  if ((first === '*' || first === '_') && last === first && len > 2) {
    return { type: 'em', content: parseInline(piece.slice(1, -1)) };
  }
  const link = /^\[([^\]\n]*)\]\(([^)\s]+)\)$/.exec(piece);
  if (link && SAFE_ADDRESS.test(link[2])) return { type: 'link', text: link[1], href: link[2] };
  return { type: 'text', text: piece };
}

/** The inline items of `text`: text, code, strong, em and link (safe addresses only). */
export function parseInline(text) {
  if (!/[`*_[]/.test(text)) return text === '' ? [] : [{ type: 'text', text }];
  const items = [];
  const tokenEnd = inlineScanner(text);
  let plain = 0;
  let p = 0;
  const push = (piece) => {
    if (piece !== '') items.push(inlineItem(piece));
  };
  while (p < text.length) {
    const k = text.charCodeAt(p);
    const end = k === TICK || k === STAR || k === UNDER || k === OPEN ? tokenEnd(p) : -1;
    if (end < 0) {
      p += 1;
      continue;
    }
    if (plain < p) items.push({ type: 'text', text: text.slice(plain, p) });
    push(text.slice(p, end));
    p = end;
    plain = end;
  }
  if (plain < text.length) items.push({ type: 'text', text: text.slice(plain) });
  return items;
}

/** The plain text of inline items, links by their link text. */
export function plainText(items) {
  return items.map((item) => (item.content ? plainText(item.content) : item.text)).join('');
}

/** The blocks of `text`, leaving out a first level-1 heading that equals `title` in any case. */
export function documentBlocks(text, title) {
  const blocks = parseBlocks(text);
  const head = blocks[0];
  if (title && head?.type === 'heading' && head.level === 1) {
    if (plainText(head.content).trim().toLowerCase() === String(title).trim().toLowerCase()) return blocks.slice(1);
  }
  return blocks;
}

function drawInline(items) {
  return items.map((item, i) => {
    switch (item.type) {
      case 'code':
        return h('code', { key: i }, item.text);
      case 'strong':
        return h('strong', { key: i }, drawInline(item.content));
      case 'em':
        return h('em', { key: i }, drawInline(item.content));
      case 'link':
        return h('span', { key: i, className: 'ext', title: item.href }, item.text);
      default:
        return item.text;
    }
  });
}

function drawBlocks(blocks) {
  return blocks.map((block, i) => {
    switch (block.type) {
      case 'heading':
        return h(`h${Math.min(block.level + 1, 6)}`, { key: i }, drawInline(block.content));
      case 'code':
        return h('pre', { key: i, className: 'code' }, h('code', null, block.text));
      case 'quote':
        return h('blockquote', { key: i }, drawBlocks(block.blocks));
      case 'rule':
        return h('hr', { key: i });
      case 'list':
        return h(
          block.ordered ? 'ol' : 'ul',
          { key: i },
          block.items.map((item, j) => h('li', { key: j }, drawBlocks(item))),
        );
      case 'table': {
        // A column keeps the alignment its delimiter cell asks for, header and body alike.
        const cellOf = (tag, cell, k) => {
          const align = block.align?.[k];
          return h(tag, { key: k, className: align ? `align-${align}` : undefined }, drawInline(cell));
        };
        return h(
          'div',
          { key: i, className: 'table-wrap' },
          h(
            'table',
            null,
            h('thead', null, h('tr', null, block.header.map((cell, k) => cellOf('th', cell, k)))),
            h(
              'tbody',
              null,
              block.rows.map((row, j) => h('tr', { key: j }, row.map((cell, k) => cellOf('td', cell, k)))),
            ),
          ),
        );
      }
      default:
        return h('p', { key: i }, drawInline(block.content));
    }
  });
}

// A long text is drawn in parts: the first blocks at once, the rest a part per animation frame.
const FIRST_BLOCKS = 120;
const MORE_BLOCKS = 400;

/** Model-written `text` as formatted text, leaving out a first heading equal to `title`. */
export function MarkdownView({ text, title }) {
  const blocks = useMemo(() => documentBlocks(text, title), [text, title]);
  const [drawn, setDrawn] = useState({ blocks, count: FIRST_BLOCKS });
  const count = drawn.blocks === blocks ? drawn.count : FIRST_BLOCKS;
  useEffect(() => {
    if (count >= blocks.length) return undefined;
    const frame = requestAnimationFrame(() => setDrawn({ blocks, count: count + MORE_BLOCKS }));
    return () => cancelAnimationFrame(frame);
  }, [blocks, count]);
  return h('div', { className: 'doc-text' }, drawBlocks(blocks.slice(0, count)));
}
