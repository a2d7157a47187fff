import assert from 'node:assert/strict';
import { test } from 'node:test';
import { lookSummary, templateFiles } from '../../src/look.js';

test('the look summary names the page and leaves out what is not set', () => {
  const look = { font: 'Source Sans 3', heading_font: 'Georgia', body_pt: 10.5, page_mm: [216, 279], margins_mm: [25, 25, 25, 25], accent: '1F6F43' };
  const cases = [
    [{ look, has_logo: true }, 'Georgia headings, Source Sans 3 text, 10.5 pt, US Letter, margins 25 mm, logo'],
    [{ look: { font: 'Inter', page_mm: [210, 297] }, has_logo: false }, 'Inter, A4'],
    [{ look: { font: 'Inter', body_pt: 11, page_mm: [200, 250], margins_mm: [] } }, 'Inter, 11 pt, 200 by 250 mm'],
    [{ look: null, has_logo: true }, "Fernhive's own look"],
    [null, "Fernhive's own look"],
  ];
  for (const [template, expected] of cases) assert.equal(lookSummary(template), expected);
});

test('template files are offered by their ending in any case', () => {
  const names = ['REPORT.DOCX', 'deck.pptx', 'a.pdf', 'notes.md', 'b.txt', 'sheet.xlsx', 'docx', 'page.html'];
  assert.deepEqual(templateFiles(names.map((name) => ({ name }))).map((s) => s.name), ['REPORT.DOCX', 'deck.pptx', 'a.pdf', 'notes.md', 'b.txt']);
});
