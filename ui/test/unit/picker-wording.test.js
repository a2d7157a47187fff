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
  sourcesLocked,
  withTooLongAdvice,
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
  const REFUSAL =
    'Refused: what this step sends is too long: it counts 105197 against a limit of 100000 for this service. Remove a long source, or ask your coordinator to split the step';
  const sources = [
    { id: 'src-1', name: 'brief.md', bytes: 2048 },
    { id: 'src-2', name: 'dump.txt', bytes: 23 * 1048576 },
    { id: 'src-3', name: 'claims.pdf', title: 'Claims 2025', bytes: 3 * 1048576 },
    { id: 'src-4', name: 'notes.md', bytes: 10240 },
    { id: 'src-5', name: 'empty.md', bytes: 0 },
  ];
  test('the refusal keeps its sentence and names the largest sources; where removing is locked it says what to do instead', () => {
    const cases = [
      // sources, locked, what follows the refusal's own sentence
      [sources, false, '. The largest sources are dump.txt (23.0 MB), Claims 2025 (3.0 MB), notes.md (10 KB).'],
      [
        sources.slice(1, 2),
        true,
        '. The largest source is dump.txt (23.0 MB). A step has already used the sources, so none can be removed from this project: use Start over to begin a new project without the long source, or ask your coordinator to split the step.',
      ],
      [[], false, ''],
    ];
    for (const [list, locked, tail] of cases) assert.equal(withTooLongAdvice(REFUSAL, list, locked), REFUSAL + tail);
    assert.equal(withTooLongAdvice(`${REFUSAL}.`, sources.slice(1, 2), false), `${REFUSAL}. The largest source is dump.txt (23.0 MB).`);
  });
  test('any other failure is left as it is', () => {
    assert.equal(withTooLongAdvice('The service did not answer in time.', sources, true), 'The service did not answer in time.');
    assert.equal(withTooLongAdvice(null, sources, true), '');
  });
  test('the sources are locked once a step has a result', () => {
    for (const view of [null, {}, { artifacts: [] }]) assert.equal(sourcesLocked(view), false, JSON.stringify(view));
    assert.equal(sourcesLocked({ artifacts: [{ id: 'a1' }] }), true);
  });
});
