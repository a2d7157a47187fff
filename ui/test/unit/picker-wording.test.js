import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { forgetModelCatalog, loadModelCatalog } from '../../src/model-catalog.js';
import {
  contextText,
  injectionHead,
  modelGroups,
  NO_TEXT_NOTE,
  modelPriceText,
  priceText,
  readyRoutePairs,
  sizeText,
  SOURCE_CHARS,
  cutSourceNote,
  sourcesLocked,
  tooLongAdvice,
  tooLongOf,
  sourceFacts,
  typeTile,
  unreadReason,
  unreadSource,
} from '../../src/picker-wording.js';

describe('source wording', () => {
  test('sizes, page counts, origins and type tiles', () => {
    const cases = [
      [900, '1 KB'],
      [0, '1 KB'],
      [1048575, '1024 KB'],
      [1048576, '1.0 MB'],
      [1572864, '1.5 MB'],
    ];
    for (const [bytes, text] of cases) assert.equal(sizeText(bytes), text, String(bytes));
    assert.equal(sourceFacts({ id: 'src-1', bytes: 900, pages: 1, origin: '' }), 'src-1 · 1 KB');
    assert.equal(sourceFacts({ id: 'src-2', bytes: 2048, pages: 3, origin: 'https://a.com/' }), 'src-2 · 2 KB · 3 pages · https://a.com/');
    const tiles = [
      [{ name: 'x.pdf', origin: '' }, 'PDF'],
      [{ name: 'deck.final.pptx2', origin: '' }, 'PPTX'],
      [{ name: 'README', origin: '' }, ''],
      [{ name: 'a.md', origin: 'project old, step draft' }, 'Project'],
      [{ name: 'a-com-page.md', origin: 'https://a.com/' }, 'Web'],
    ];
    for (const [source, tile] of tiles) assert.equal(typeTile(source), tile, source.name);
  });

  test('the injection warning counts the sources that try to instruct the AI', () => {
    assert.equal(injectionHead([{ suspicious: [] }]), null);
    assert.equal(injectionHead([{ suspicious: ['x'] }, { suspicious: [] }]), '1 file contains');
    assert.equal(injectionHead([{ suspicious: ['x'] }, { suspicious: ['y'] }]), '2 files contain');
  });

  test("a source kept without text is unread, with the reader's own notes as the reason", () => {
    const pdfNote = 'the PDF could not be read as text; view the original';
    const cases = [
      [{ flags: [pdfNote, NO_TEXT_NOTE] }, true, pdfNote],
      [{ flags: [NO_TEXT_NOTE] }, true, NO_TEXT_NOTE],
      [{ flags: ['from a web page', '3 hidden characters were removed', NO_TEXT_NOTE] }, true, 'from a web page; 3 hidden characters were removed'],
      [{ flags: ['page 2 of the PDF has no text of its own'] }, false],
      [{ flags: [] }, false],
      [{}, false],
    ];
    for (const [source, unread, reason] of cases) {
      assert.equal(unreadSource(source), unread, JSON.stringify(source));
      if (unread) assert.equal(unreadReason(source), reason);
    }
  });

  test('ready routes in label order; only ready ones', () => {
    const states = [
      { route: 'R12', state: 'ready' },
      { route: 'R10', state: 'no_key' },
      { route: 'R3', state: 'ready' },
      { route: 'R13', state: 'ready' },
      { route: 'R1', state: 'ready' },
    ];
    assert.deepEqual(readyRoutePairs(states), [
      ['R3', 'Anthropic API'],
      ['R12', 'OpenRouter API'],
      ['R13', 'Your own AI service'],
    ]);
    assert.deepEqual(readyRoutePairs(null), []);
  });
});

describe('model wording', () => {
  test('prices, price texts and context texts', () => {
    const prices = [
      [0.1, '$0.10'],
      [0.075, '$0.075'],
      [0.05, '$0.05'],
      [2, '$2.00'],
      [0, '$0'],
      [0.0005, '$0.001'],
      [0.0002, 'under $0.001'],
      [null, 'unknown'],
      [-1, 'unknown'],
      [Number.NaN, 'unknown'],
    ];
    for (const [dollars, text] of prices) assert.equal(priceText(dollars), text, String(dollars));
    assert.equal(modelPriceText({ free: true, input_per_mtok: 0.1 }), 'Free');
    assert.equal(modelPriceText({ free: false, input_per_mtok: null, output_per_mtok: null }), 'Price unknown');
    assert.equal(modelPriceText({ free: false, input_per_mtok: 0.1, output_per_mtok: null }), '$0.10 in · unknown out per million tokens');
    const contexts = [
      [1048576, '1M context'],
      [1500000, '1.5M context'],
      [131072, '131K context'],
      [0, ''],
      [undefined, ''],
    ];
    for (const [tokens, text] of contexts) assert.equal(contextText(tokens), text, String(tokens));
  });

  test('search and groups: recommended in its order, then free, then the rest, empty groups left out', () => {
    const m = (id, name, free = false) => ({ id, name, maker: id.split('/')[0], free });
    const catalog = {
      recommended: { writing: ['b/two', 'a/claude-haiku'], checking: [] },
      models: [m('a/claude-haiku', 'Anthropic: Haiku'), m('b/two', 'Two'), m('c/free', 'Free one', true), m('d/other', 'Other')],
    };
    const titles = (groups) => groups.map(([t, list]) => [t, list.map((x) => x.id)]);
    assert.deepEqual(titles(modelGroups(catalog, 'writing', '', '')), [
      ['Recommended', ['b/two', 'a/claude-haiku']],
      ['Free', ['c/free']],
      ['All models', ['d/other']],
    ]);
    assert.deepEqual(titles(modelGroups(catalog, 'writing', 'claude  HAIKU', '')), [['Recommended', ['a/claude-haiku']]]);
    assert.deepEqual(titles(modelGroups(catalog, 'checking', '', 'd')), [['All models', ['d/other']]]);
    assert.deepEqual(modelGroups(catalog, 'writing', 'nothing', ''), []);
  });

  test('the catalog is asked once per page life, and again after a refusal', async () => {
    forgetModelCatalog();
    let asked = 0;
    let refuse = true;
    const call = async () => {
      asked += 1;
      if (refuse) throw 'offline';
      return { models: [] };
    };
    await assert.rejects(loadModelCatalog(call));
    refuse = false;
    const first = loadModelCatalog(call);
    const second = loadModelCatalog(call);
    assert.equal(first, second);
    await first;
    await loadModelCatalog(call);
    assert.equal(asked, 2);
    forgetModelCatalog();
  });
});

describe('a too-long step', () => {
  // What the core records: the refusal, then what the project's sources made up of it and what each added.
  const NOTE =
    "refused: what would be sent is too long: it counts 152,666 bytes of text against a limit of 120,000 for this service, 32,666 more than it takes. Leave out sources that add at least that much. The project's sources made up 90,330 of it: dump.txt (src-2) 30,104; Claims; 2025.pdf (src-3) 30,012; notes.md (src-4) 30,002; scan.pdf (src-1) 212, none of its text fits";
  const OLD =
    'Refused: what this step sends is too long: it counts 105197 against a limit of 100000 for this service. Remove a long source, or ask your coordinator to split the step';
  const sources = [
    { id: 'src-1', name: 'scan.pdf', bytes: 22 * 1048576 },
    { id: 'src-2', name: 'dump.txt', bytes: 23 * 1048576 },
    { id: 'src-3', name: 'Claims; 2025.pdf', title: 'Claims 2025', bytes: 2 * 1048576 },
    { id: 'src-4', name: 'notes.md', bytes: 40960 },
  ];
  const HEAD =
    'This step was not sent: what it would send is too long for its service. When it was tried it counted 152,666 bytes of text (one for each plain letter) against a limit of 120,000, so 32,666 had to go.';
  test('the refusal is read back, old and new, and nothing else is', () => {
    assert.deepEqual(tooLongOf(NOTE), {
      count: 152666,
      limit: 120000,
      sources: 90330,
      shares: [
        { name: 'dump.txt', id: 'src-2', bytes: 30104, fits: true },
        { name: 'Claims; 2025.pdf', id: 'src-3', bytes: 30012, fits: true },
        { name: 'notes.md', id: 'src-4', bytes: 30002, fits: true },
        { name: 'scan.pdf', id: 'src-1', bytes: 212, fits: false },
      ],
    });
    assert.deepEqual(tooLongOf(OLD), { count: 105197, limit: 100000, sources: null, shares: null });
    for (const other of ['The service did not answer in time.', null, 'what would be sent is too long, somehow']) assert.equal(tooLongOf(other), null);
  });
  test('the advice ranks by what each source adds, not by file size, and says what must go and what to do', () => {
    const cases = [
      // sources now, locked, the paragraphs after the first
      [
        sources,
        false,
        [
          'A source adds at most 30,000 characters to a step, whatever the size of its file. What each adds, in bytes, the most first: dump.txt 30,104; Claims 2025 30,012; notes.md 30,002; scan.pdf 212 (none of its text fits).',
          'Remove dump.txt and Claims 2025 in Sources (together they add 60,116; 32,666 must go), then approve the plan again and try again.',
        ],
      ],
      [
        sources,
        true,
        [
          'A source adds at most 30,000 characters to a step, whatever the size of its file. What each adds, in bytes, the most first: dump.txt 30,104; Claims 2025 30,012; notes.md 30,002; scan.pdf 212 (none of its text fits).',
          'A step of this project already has results, so its sources can no longer be removed. Use Start over to set up a new project from the same brief, and leave out dump.txt and Claims 2025 there.',
        ],
      ],
      // After a removal the count is set beside the sources as they are now.
      [
        sources.filter((s) => s.id !== 'src-2'),
        false,
        [
          'Since then dump.txt was removed, which added 30,104: with the sources as they are now it would count about 122,562, still 2,562 over the limit.',
          'A source adds at most 30,000 characters to a step, whatever the size of its file. What each adds, in bytes, the most first: Claims 2025 30,012; notes.md 30,002; scan.pdf 212 (none of its text fits).',
          'Remove Claims 2025 in Sources (it adds 30,012; 2,562 must go), then approve the plan again and try again.',
        ],
      ],
      [
        [sources[0], sources[3], { id: 'src-5', name: 'new.md' }],
        false,
        [
          'Since then dump.txt and Claims; 2025.pdf were removed, which added 60,116: with the sources as they are now it would count about 92,550, within the limit.',
          'new.md was added since, and is not counted here.',
          'A source adds at most 30,000 characters to a step, whatever the size of its file. What each adds, in bytes, the most first: notes.md 30,002; scan.pdf 212 (none of its text fits).',
          'Approve the plan again, then try the step again.',
        ],
      ],
    ];
    for (const [now, locked, rest] of cases) assert.deepEqual(tooLongAdvice(tooLongOf(NOTE), now, locked), [HEAD, ...rest]);
  });
  test('an older note without the shares names no source by its size', () => {
    const lines = tooLongAdvice(tooLongOf(OLD), sources, false);
    assert.equal(lines[0].includes('counted 105,197 bytes of text (one for each plain letter) against a limit of 100,000, so 5,197 had to go'), true);
    assert.equal(lines.some((l) => l.includes('dump.txt') || l.includes('MB')), false, lines.join(' '));
    assert.equal(lines.at(-1), 'Remove sources that add 5,197 or more together in Sources, then approve the plan again and try again.');
  });
  test('a source added whose text is longer than a step takes says how much never reaches one', () => {
    assert.equal(SOURCE_CHARS, 30000);
    assert.equal(
      cutSourceNote({ chars: 23068672 }),
      'Only the first 30,000 of its 23,068,672 characters reach a step; no step is ever given the other 23,038,672.',
    );
    for (const source of [{ chars: 30000 }, { chars: 12 }, {}, null]) assert.equal(cutSourceNote(source), null, JSON.stringify(source));
  });
  test('the sources are locked once a step has a result', () => {
    for (const view of [null, {}, { artifacts: [] }]) assert.equal(sourcesLocked(view), false, JSON.stringify(view));
    assert.equal(sourcesLocked({ artifacts: [{ id: 'a1' }] }), true);
  });
});
