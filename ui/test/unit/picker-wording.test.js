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
  tooLongRecord,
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
  const NOTE =
    'refused: what this step sends is too long: it counts 157422 against a limit of 100000 for this service. Remove a long source, or ask your coordinator to split the step';
  const OLD =
    "refused: what would be sent is too long: it counts 152,666 bytes of text against a limit of 120,000 for this service, 32,666 more than it takes. Leave out sources that add at least that much. The project's sources made up 90,330 of it: dump.txt (src-2) 30,104";
  // What the program keeps beside the note: every source as the step's material gave it, and the
  // sources to remove (each time the one that adds the most) with what the step counts without them.
  const RECORD = {
    count: 157422,
    limit: 100000,
    sources: [
      { id: 'src-1', name: 'a.txt', bytes: 30104, chars: 30000, left_out: false },
      { id: 'src-2', name: 'b.txt', bytes: 30104, chars: 30000, left_out: false },
      { id: 'src-3', name: 'Claims; 2025.pdf', bytes: 30112, chars: 30000, left_out: false },
      { id: 'src-4', name: 'd.txt', bytes: 30104, chars: 30000, left_out: false },
      { id: 'src-5', name: 'e.txt', bytes: 30104, chars: 30000, left_out: false },
      { id: 'src-6', name: 'accents.txt', bytes: 120, chars: 0, left_out: true },
    ],
    remove: ['src-3', 'src-6', 'src-1'],
    after: 97086,
  };
  const sources = [
    { id: 'src-1', name: 'a.txt' },
    { id: 'src-2', name: 'b.txt' },
    { id: 'src-3', name: 'Claims; 2025.pdf', title: 'Claims 2025' },
    { id: 'src-4', name: 'd.txt' },
    { id: 'src-5', name: 'e.txt' },
    { id: 'src-6', name: 'accents.txt' },
  ];
  const HEAD =
    'This step was not sent: what it would send is too long for its service. When it was tried it counted 157,422 bytes of text (one for each plain letter) against a limit of 100,000, so 57,422 had to go.';
  const EACH =
    'A step is given at most the first 30,000 characters of each source, whatever the size of its file, and a character other than a plain letter counts 2 to 4 bytes. What each source adds to this step, in bytes, the most first: Claims 2025 30,112; a.txt 30,104; b.txt 30,104; d.txt 30,104; e.txt 30,104; and 1 more.';
  test('the refusal is read back, as this build and the one before said it, and nothing else is', () => {
    assert.deepEqual(tooLongOf(NOTE), { count: 157422, limit: 100000 });
    assert.deepEqual(tooLongOf(`\u201cDraft\u201d did not finish. ${NOTE.replace('refused', 'Refused')}.`), { count: 157422, limit: 100000 });
    assert.deepEqual(tooLongOf(OLD), { count: 152666, limit: 120000 });
    for (const other of ['The service did not answer in time.', null, 'what would be sent is too long, somehow']) assert.equal(tooLongOf(other), null);
  });
  test("the program's record is found by step, and by its figures for a run's notice", () => {
    const view = { too_long: { draft: RECORD } };
    assert.equal(tooLongRecord(view, NOTE, 'draft'), RECORD);
    assert.equal(tooLongRecord(view, NOTE, 'other'), null);
    assert.equal(tooLongRecord(view, `\u201cDraft\u201d did not finish. Refused: ${NOTE.slice(9)}.`), RECORD);
    assert.equal(tooLongRecord(view, NOTE.replace('157422', '157423')), null);
    assert.equal(tooLongRecord({}, NOTE), null);
    assert.equal(tooLongRecord(null, 'The service did not answer in time.'), null);
  });
  test('the advice names every source to remove, counts the step without them, and says what changed since', () => {
    const cases = [
      // sources now, locked, the paragraphs after the first
      [
        sources,
        false,
        [
          EACH,
          'Remove Claims 2025, accents.txt and a.txt in Sources: without them this step counts 97,086, within the limit of 100,000. accents.txt adds none of its text now, but would take the room the others free. Then approve the plan again and try again.',
        ],
      ],
      [
        sources,
        true,
        [
          EACH,
          'A step of this project already has results, so its sources can no longer be removed. Use Start over to set up a new project from the same brief, and leave out Claims 2025, accents.txt and a.txt there: without them this step counts 97,086, within the limit of 100,000. accents.txt adds none of its text now, but would take the room the others free.',
        ],
      ],
      // The advice followed: what the step counts is known.
      [
        sources.filter((s) => !RECORD.remove.includes(s.id)),
        false,
        [
          'Since then a.txt, Claims; 2025.pdf and accents.txt were removed, as advised: without them this step counts 97,086, within the limit.',
          'A step is given at most the first 30,000 characters of each source, whatever the size of its file, and a character other than a plain letter counts 2 to 4 bytes. What each source adds to this step, in bytes, the most first: b.txt 30,104; d.txt 30,104; e.txt 30,104.',
          'Approve the plan again, then try the step again.',
        ],
      ],
      // Another removal, and a source added: counted again when tried, never guessed.
      [
        [...sources.filter((s) => s.id !== 'src-2'), { id: 'src-7', name: 'new.md' }],
        false,
        [
          'Since then b.txt was removed. A source taken away lets the sources after it give the step more of their text, so what the step counts now is known when it is tried again.',
          'new.md was added since, and is not counted here.',
          'A step is given at most the first 30,000 characters of each source, whatever the size of its file, and a character other than a plain letter counts 2 to 4 bytes. What each source adds to this step, in bytes, the most first: Claims 2025 30,112; a.txt 30,104; d.txt 30,104; e.txt 30,104; accents.txt 120 (none of its text fits).',
          'Approve the plan again, then try the step again: it is counted anew, and if it is still too long this card says then what to remove.',
        ],
      ],
    ];
    for (const [now, locked, rest] of cases) assert.deepEqual(tooLongAdvice(RECORD, now, locked), [HEAD, ...rest]);
  });
  test('a step that counts more without the sources named than they added says why', () => {
    const record = { count: 1000, limit: 900, sources: [{ id: 'src-1', name: 'a.txt', bytes: 300, chars: 280, left_out: false }], remove: ['src-1'], after: 850 };
    assert.equal(
      tooLongAdvice(record, [{ id: 'src-1', name: 'a.txt' }], false).at(-1),
      'Remove a.txt in Sources: without it this step counts 850, within the limit of 900, since other sources and results then give it more of their text. Then approve the plan again and try again.',
    );
  });
  test('when no removal of sources fits, the advice says so and what is left to do', () => {
    const lines = tooLongAdvice({ ...RECORD, remove: null, after: 104000 }, sources, false);
    assert.equal(lines.at(-1), 'Even without any source this step counts 104,000, over the limit of 100,000: ask your coordinator to split the step.');
  });
  test('a refusal recorded without the program\u2019s record names no source by its size', () => {
    const lines = tooLongAdvice(tooLongOf(OLD), sources, false);
    assert.equal(lines[0].includes('counted 152,666 bytes of text (one for each plain letter) against a limit of 120,000, so 32,666 had to go'), true);
    assert.equal(lines.some((l) => l.includes('b.txt')), false, lines.join(' '));
    assert.equal(lines.at(-1), 'Remove sources that add 32,666 or more together in Sources, then approve the plan again and try again.');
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
