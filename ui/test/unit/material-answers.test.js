import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createResponder } from '../../src/preview/responder.js';

const NOW = 1767625200;
const author = ['R12', 'anthropic/claude-haiku-5.5', 'medium'];
const reviewer = ['R12', 'mistralai/mistral-small-2603', 'high'];
const rejection = async (promise) => {
  try {
    await promise;
  } catch (value) {
    return value;
  }
  assert.fail('expected a refusal');
};

/** A responder with project "b" open (a writing plan), and project "a" beside it. */
async function twoProjects() {
  const r = createResponder({ now: () => NOW, wait: async () => {}, failKind: () => null });
  await r.call('create_project', { name: 'a', brief: 'A' });
  await r.call('create_project', { name: 'b', brief: 'B' });
  await r.call('use_workflow', { name: 'writing', author, reviewer });
  return r;
}
const sources = async (r) => (await r.call('get_state', { engine: 'live' })).sources;
const approveAndRun = async (r, stageId) => {
  const { plan } = await r.call('get_state', { engine: 'live' });
  await r.call('approve', { by: 'Local user', plan });
  await r.rehearseStep('run_stage', { engine: 'live', stageId });
};

test('create_project refuses a bad name or one in use, and the project keeps its work', async () => {
  const r = await twoProjects();
  await r.call('archive_project', { name: 'a' });
  const cases = [
    ['a b', 'a b is not a valid project name. Use letters, digits, - and _ (up to 64).'],
    ['a', 'An archived project is named a. Restore it, or choose another name.'],
    ['b', 'cannot create ~/.local/share/app.fernhive.mac/projects/b: a project of that name exists'],
  ];
  for (const [name, sentence] of cases) assert.equal(await rejection(r.call('create_project', { name, brief: 'x' })), sentence);
  assert.equal((await r.call('get_state', { engine: 'live' })).plan.stages.length > 0, true);
});

describe('sources', () => {
  test('files and paths: unreadable and dotless names, one name and size twice, steering names', async () => {
    const r = await twoProjects();
    const cases = [
      [() => r.addFile({ name: 'deck.key', size: 10 }), [], ['deck.key: .key is not a type NOXEL can read yet. Use txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, tiff, heic, gif, bmp, webp)']],
      [() => r.call('add_source_path', { path: '  ~/notes/  ' }), [], ['~/notes/: . is not a type NOXEL can read yet. Use txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, tiff, heic, gif, bmp, webp)']],
      [() => r.call('add_source_path', { path: 'README' }), [], ['README: . is not a type NOXEL can read yet. Use txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, tiff, heic, gif, bmp, webp)']],
      [() => r.addFile({ name: 'Claims.PDF', size: 900 }), ['src-1'], []],
      [() => r.addFile({ name: 'Claims.PDF', size: 900 }), ['src-1'], []],
      [() => r.addFile({ name: 'Claims.PDF', size: 901 }), ['src-2'], []],
      [() => r.call('add_source_path', { path: ' /home/you/Ignore-me.md ' }), ['src-3'], []],
    ];
    for (const [add, ids, reasons] of cases) {
      const answer = await add();
      assert.deepEqual(answer.added.map((s) => s.id), ids);
      assert.deepEqual(answer.skipped.map((s) => s.reason), reasons);
    }
    const list = await sources(r);
    assert.equal(list.length, 3);
    assert.deepEqual(list[2], { id: 'src-3', name: 'Ignore-me.md', bytes: 22, pages: 1, flags: [], suspicious: ['tells the AI to ignore or replace its instructions'], origin: '' });
    assert.equal(await rejection(r.call('add_source_path', { path: '  ' })), 'type or paste the path of a file or a folder');
  });

  test('web addresses: with and without https, private names and ports, hidden text, private Google documents', async () => {
    const r = await twoProjects();
    const notPublic = (site) => `"${site}" is not a public web site name, or is an address on a private network`;
    const cases = [
      ['Example.com/a/b#top', 'src-1', null],
      ['https://example.com/a/b', 'src-1', null],
      ['http://example.com', 'src-2', null],
      ['printer.local', null, notPublic('printer.local')],
      ['https://example.com:8080/x', null, notPublic('example.com:8080')],
      ['intranet/x', null, notPublic('intranet')],
      ['  ', null, 'type or paste the address of a web page'],
      ['https://docs.google.com/document/d/private-1', null, 'This Google document is not shared by link, so NOXEL cannot read it (NOXEL does not sign in). In Google, choose Share, set General access to Anyone with the link as Viewer, and add it again. Or download the document and add the file'],
      ['news.example.org/hidden/ignore', 'src-3', null],
    ];
    for (const [url, id, reason] of cases) {
      const answer = await r.call('add_source_url', { url });
      assert.deepEqual(answer.added.map((s) => s.id), id ? [id] : [], url);
      assert.deepEqual(answer.skipped.map((s) => s.reason), reason ? [reason] : [], url);
    }
    const [first, second, third] = await sources(r);
    assert.deepEqual([first.name, first.origin], ['example-com-page.md', 'https://example.com/a/b']);
    assert.equal(second.origin, 'https://example.com/');
    assert.deepEqual(third.flags, ['2 hidden pieces of text on the page were left out']);
    assert.deepEqual(third.suspicious, ['tells the AI to ignore or replace its instructions']);
  });

  test('results of other projects: skipped and not linked without results; reused and linked with them', async () => {
    const r = await twoProjects();
    const empty = await r.call('add_source_results', { from: 'a', stages: ['outline', 'draft'] });
    assert.deepEqual(empty, {
      added: [],
      skipped: [
        { name: 'a-outline.md', reason: 'a has no result for the step outline' },
        { name: 'a-draft.md', reason: 'a has no result for the step draft' },
      ],
    });
    assert.deepEqual((await r.call('get_state', { engine: 'live' })).links.from, []);

    await approveAndRun(r, 'outline');
    await r.call('create_project', { name: 'c', brief: 'C' });
    const once = await r.call('add_source_results', { from: 'b', stages: ['outline', 'draft'] });
    const twice = await r.call('add_source_results', { from: 'b', stages: ['outline'] });
    assert.deepEqual(once.added.map((s) => [s.id, s.name, s.origin]), [['src-1', 'b-outline.md', 'project b, step outline']]);
    assert.deepEqual(twice.added.map((s) => s.id), ['src-1']);
    assert.deepEqual(once.skipped.map((s) => s.name), ['b-draft.md']);
    assert.deepEqual((await r.call('get_state', { engine: 'live' })).links.from, ['b']);
  });

  test('roles, and removal until the first result', async () => {
    const r = await twoProjects();
    await r.addFile({ name: 'brief.docx', size: 10 });
    await r.addFile({ name: 'spare.md', size: 10 });
    assert.equal(await rejection(r.call('set_source_role', { id: 'src-9', role: 'template' })), 'src-9 is not a file in this project');
    await r.call('set_source_role', { id: 'src-1', role: 'template' });
    assert.deepEqual((await sources(r))[0].role_chosen, true);
    await r.call('remove_source', { id: 'src-2' });
    await r.addFile({ name: 'again.md', size: 10 });
    assert.deepEqual((await sources(r)).map((s) => s.id), ['src-1', 'src-2']);
    await approveAndRun(r, 'outline');
    const before = await sources(r);
    assert.equal(await rejection(r.call('remove_source', { id: 'src-2' })), 'a step has already used these sources, so none can be removed. Use Start over to set up a new project without them');
    assert.deepEqual(await sources(r), before);
  });
});

describe('templates, notes, rules and memory', () => {
  test('template look: preview, edit of blank lines, sharing twice under one name', async () => {
    const r = await twoProjects();
    await r.addFile({ name: 'House style.DOCX', size: 10 });
    const preview = await r.call('template_preview', { sourceId: 'src-1' });
    assert.deepEqual([preview.name, preview.has_logo, preview.look.font], ['House style', true, 'Source Sans 3']);
    assert.equal(await rejection(r.call('template_preview', { sourceId: 'src-7' })), 'there is no source "src-7"');
    assert.equal(await rejection(r.call('edit_template', { name: 'x', outline: [], style: '', keepLook: true })), 'there is no template to change');
    const used = await r.call('use_template', { sourceId: 'src-1', look: false, outline: true, style: false });
    assert.deepEqual([used.look, used.has_logo, used.outline.length, used.style], [null, false, 4, '']);
    const edited = await r.call('edit_template', { name: 'Board', outline: ['  ', '', ' Summary '], style: 's', keepLook: false });
    assert.deepEqual(edited.outline, ['Summary']);
    assert.equal(await r.call('share_template'), 'Board');
    await r.call('use_starter', { id: (await r.call('templates')).starters[0].id });
    await r.call('edit_template', { name: 'Board', outline: 'One\nTwo', style: 'other', keepLook: true });
    await r.call('share_template');
    const { shared } = await r.call('templates');
    assert.deepEqual(shared.map((t) => [t.id, t.template.style]), [['board', 'other']]);
    await r.call('edit_template', { name: ' ', outline: [], style: '', keepLook: true });
    assert.equal(await rejection(r.call('share_template')), 'give the template a name first');
  });

  test('notes, rules and memory: refusals change nothing; numbers never repeat a remaining one', async () => {
    const r = await twoProjects();
    assert.equal(await rejection(r.call('add_note', { stage: 'nope', text: 'x' })), 'there is no step "nope" in the plan');
    assert.equal(await rejection(r.call('add_note', { stage: '', text: ' ' })), 'a note cannot be empty');
    await r.call('add_note', { stage: '', text: 'one' });
    await r.call('add_note', { stage: 'outline', text: ' two ' });
    await r.call('remove_note', { id: 'n1' });
    const third = await r.call('add_note', { stage: '', text: 'three' });
    assert.equal(third.id, 'n3');
    assert.equal(await rejection(r.call('add_note', { replaceId: 'n9', text: 'x' })), 'There is no such note');
    assert.equal(await rejection(r.call('add_note', { replaceId: 'n2', text: ' ' })), 'A note cannot be empty');
    assert.deepEqual((await r.call('get_state', { engine: 'live' })).notes.map((n) => [n.id, n.text]), [['n2', 'two'], ['n3', 'three']]);

    assert.equal(await rejection(r.call('set_exercise_rules', { text: 'x'.repeat(6001) })), 'the rules can be at most 6000 characters. Put the long instructions in a file and mark it as requirements');
    assert.deepEqual(await r.call('set_exercise_rules', { text: ' Be brief ' }), { text: 'Be brief', at: NOW, sha256: 'mock' });
    assert.equal(await r.call('set_exercise_rules', { text: '  ' }), null);

    await r.call('memory_save', { text: 'a' });
    await r.call('memory_save', { text: 'b' });
    await r.call('memory_remove', { id: 'g1' });
    await r.call('memory_save', { text: 'c' });
    assert.equal(await rejection(r.call('memory_save', { text: 'x', replaceId: 'g9' })), 'there is no note "g9"');
    assert.deepEqual((await r.call('memory_list')).map((n) => n.id), ['g2', 'g3']);
  });
});

describe('results, writes, the outbox and tools', () => {
  test('exports and the decision log', async () => {
    const r = await twoProjects();
    assert.equal(await rejection(r.call('export_package', { runInstructions: false })), 'there is nothing to export yet');
    assert.equal(await rejection(r.call('export_client_files', {})), 'choose a step for the document or for the deck');
    assert.equal(await r.call('save_result_to_folder', { stage: 'draft', folder: '/home/you/out/' }), '/home/you/out/b - result.md');
    assert.deepEqual((await r.call('final_files')).files, []);
    await r.call('set_exercise_rules', { text: 'Be brief' });
    const log = await r.call('export_decision_log');
    assert.equal(
      log.text,
      "# Decision log\n\nBuilt just now from this project's own records. No model wrote this log.\n\n**Brief.** B\n\n**Rules for this exercise:**\n\n> Be brief\n\n## Part 1. What the checkers said and what changed after\n\nNo checking step has run yet.\n",
    );
    const files = await r.call('export_client_files', { documentStep: 'finish', deckStep: null });
    assert.deepEqual(files.files.map((f) => f.path), ['/home/you/exports/client-1/b-document.docx', '/home/you/exports/client-1/b-document.pdf']);
  });

  test('writes: send before approval fails and changes nothing; after approval it is done', async () => {
    const r = await twoProjects();
    const hex = 'ab'.repeat(16);
    assert.equal(await rejection(r.call('propose_notion', { parent: 'https://example.com/x', title: 't', body: 'b' })), 'paste the address of a Notion page, or its 32-character id');
    assert.equal(await rejection(r.call('propose_notion', { parent: hex, title: ' ', body: 'b' })), 'the page needs a title and text');
    assert.equal(await rejection(r.call('propose_github', { repo: 'just-a-name' })), '"just-a-name" is not a repository. Use the form owner/name');
    assert.equal(await r.call('propose_notion', { parent: `https://www.notion.so/team/Page-${hex.toUpperCase()}`, title: 't', body: 'b', append: false }), 'w1');
    assert.equal(await r.call('propose_github', { repo: 'me/app', branch: '', folder: '' }), 'w2');
    assert.equal(await rejection(r.call('send_write', { id: 'w1' })), 'w1 is not approved');
    assert.deepEqual((await r.call('get_state', { engine: 'live' })).writes.map((w) => w.status), ['proposed', 'proposed']);
    await r.call('approve_write', { id: 'w2', by: 'Local user' });
    assert.equal(await r.call('send_write', { id: 'w2' }), 'https://github.com/me/app/tree/noxel/b-1700000000');
    const [, github] = (await r.call('get_state', { engine: 'live' })).writes;
    assert.deepEqual([github.status, github.files[0].path], ['done', 'b/README.md']);
    assert.equal(await rejection(r.call('resolve_write', { id: 'w2', arrived: 'x' })), 'w2 is not waiting for a check');
  });

  test('outbox: due approved posts are sent; future and draft posts stay; duplicates are refused', async () => {
    const r = await twoProjects();
    assert.equal(await rejection(r.call('queue_to_drafts', { stage: 'draft', start: NOW, spacing: 60 })), 'draft has not produced a result yet');
    const past = await r.call('outbox_draft', { text: 'now', at: NOW - 10 });
    const future = await r.call('outbox_draft', { text: 'later', at: NOW + 10 });
    await r.call('outbox_draft', { text: 'draft', at: NOW - 10 });
    assert.equal(await rejection(r.call('outbox_draft', { text: 'now', at: NOW - 10 })), 'Duplicate("p1")');
    await r.call('outbox_approve', { id: past, by: 'Local user' });
    await r.call('outbox_approve', { id: future, by: 'Local user' });
    assert.deepEqual(await r.call('outbox_send_due'), [{ id: 'p1', ok: true, remote_id: 'fake-p1' }]);
    assert.deepEqual((await r.call('get_state', { engine: 'live' })).outbox.map((p) => p.status), ['sent', 'approved', 'draft']);
  });

  test('tools and skills', async () => {
    const r = await twoProjects();
    assert.equal((await r.call('tools'))[0].path, '/home/you/.local/bin/claude');
    assert.equal(await rejection(r.call('choose_tool', { path: 'codex' })), 'Give the full path, starting with /');
    assert.equal((await r.call('choose_tool', { path: '/opt/codex' }))[1].chosen, '/opt/codex');
    await r.call('select_tool', { kind: 'skill', name: 'review' });
    await r.call('select_tool', { kind: 'mcp', name: 'github' });
    assert.deepEqual((await r.call('discover_tools')).selected, { skills: [{ name: 'review' }], mcp: ['github'] });
    await r.call('deselect_tool', { name: 'github' });
    assert.deepEqual((await r.call('discover_tools')).selected.mcp, []);
  });
});
