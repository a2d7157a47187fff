// The in-page responder's answers for a project's material and for what leaves a project: sources,
// templates and looks, owner notes, rules and memory, exports, proposed external writes, the outbox
// and tools. They act on the responder's store only: nothing is read from or written to a file,
// nothing is sent, and the paths and addresses are fixed samples. Every command checks before it
// changes anything, so a refusal leaves the store as it was.
import { isReadableType, starterTemplates } from './catalogs.js';

const DATA_DIR = '~/.local/share/app.fernhive.mac';
const HOME_DIR = '/home/you';
const EXPORT_DIR = `${DATA_DIR}/projects/export`;
const UNREADABLE =
  'is not a type NOXEL can read yet. Use txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, tiff, heic, gif, bmp, webp)';
const STEERING = 'tells the AI to ignore or replace its instructions';
const PRIVATE_GOOGLE_DOC =
  'This Google document is not shared by link, so NOXEL cannot read it (NOXEL does not sign in). In Google, choose Share, set General access to Anyone with the link as Viewer, and add it again. Or download the document and add the file';
const GOOGLE_IN_APP = 'Google Docs works in the native app; this is a browser preview.';
const NO_PROTOTYPE =
  'This project has no prototype yet. Add a step for the Builder that asks for one, in Shape the steps before you approve the plan, or ask the coordinator to add it.';
const SAMPLE_LOOK = {
  font: 'Source Sans 3',
  accent: '1F6F43',
  heading_font: 'Georgia',
  body_pt: 10.5,
  margins_mm: [25, 19, 25, 19],
  page_mm: [216, 279],
};
const SAMPLE_OUTLINE = ['Executive summary', 'Background', 'Findings', 'Recommendation'];
const SAMPLE_STYLE =
  'Sentences average about 18 words; keep them of medium length. Write as the organisation: we and our. Use US spelling (color, organize, center).';
const SITE_NAME = /^(?:[a-z0-9-]+\.)+[a-z]{2,}$/;
const PRIVATE_SITE = /\.(?:local|internal|lan)$/;
const NOTION_PAGE = /^(?:(?:https?:\/\/)?(?:www\.)?notion\.so\/.*)?[0-9a-f]{32}$/i;
const REPOSITORY = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;

const copy = (value) => (value === undefined ? undefined : structuredClone(value));
const blank = (text) => String(text ?? '').trim() === '';
const steering = (text) => (/inject|ignore/i.test(text) ? [STEERING] : []);

/** One more than the highest number after `prefix` among the ids (1 for none). */
function nextNumber(items, prefix) {
  let highest = 0;
  for (const { id } of items) {
    const n = String(id).startsWith(prefix) ? Number(String(id).slice(prefix.length)) : NaN;
    if (Number.isInteger(n) && n > highest) highest = n;
  }
  return highest + 1;
}

/** A shared template's id: its name in lower case, every run of other than a-z and 0-9 written "-". */
export const sharedTemplateId = (name) => String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-');

/** The site name and the source address of a web address, or null for a blank one. */
export function webAddress(given) {
  const trimmed = String(given ?? '').trim();
  if (trimmed === '') return null;
  const rest = trimmed.replace(/^https?:\/\//i, '');
  const end = rest.search(/[/?#]/);
  const site = (end < 0 ? rest : rest.slice(0, end)).toLowerCase();
  const slash = rest.indexOf('/', site.length);
  const path = slash < 0 ? '' : rest.slice(slash + 1).split('#')[0];
  return { site, address: `https://${site}/${path}` };
}

/**
 * The answers, given the responder's store and helpers: `openProject()` (the open project or a
 * refusal), `refuse(sentence)` and `now()` (Unix seconds).
 */
export function materialAnswers({ store, openProject, refuse, now }) {
  const projectName = () => store.open;

  function addFileNamed(name, bytes) {
    const project = openProject();
    const dot = name.lastIndexOf('.');
    const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
    if (!isReadableType(extension)) {
      return { added: [], skipped: [{ name, reason: `${name}: .${extension} ${UNREADABLE}` }] };
    }
    const same = project.sources.find((s) => s.name === name && s.bytes === bytes);
    if (same) return { added: [copy(same)], skipped: [] };
    const source = {
      id: `src-${nextNumber(project.sources, 'src-')}`,
      name,
      bytes,
      pages: 1,
      flags: [],
      suspicious: steering(name),
      origin: '',
    };
    project.sources.push(source);
    return { added: [copy(source)], skipped: [] };
  }

  function addUrl({ url }) {
    const project = openProject();
    const web = webAddress(url);
    if (web === null) return { added: [], skipped: [{ name: '', reason: 'type or paste the address of a web page' }] };
    const given = String(url).trim();
    if (!SITE_NAME.test(web.site) || PRIVATE_SITE.test(web.site)) {
      const reason = `"${web.site}" is not a public web site name, or is an address on a private network`;
      return { added: [], skipped: [{ name: given, reason }] };
    }
    if (web.site === 'docs.google.com' && given.includes('private')) {
      return { added: [], skipped: [{ name: given, reason: PRIVATE_GOOGLE_DOC }] };
    }
    const same = project.sources.find((s) => s.origin === web.address);
    if (same) return { added: [copy(same)], skipped: [] };
    const source = {
      id: `src-${nextNumber(project.sources, 'src-')}`,
      name: `${web.site.replaceAll('.', '-')}-page.md`,
      bytes: 2048,
      pages: 1,
      flags: given.toLowerCase().includes('hidden') ? ['2 hidden pieces of text on the page were left out'] : [],
      suspicious: steering(given),
      origin: web.address,
    };
    project.sources.push(source);
    return { added: [copy(source)], skipped: [] };
  }

  function addResults({ from, stages }) {
    const project = openProject();
    const other = store.projects.get(from);
    const done = new Set((other?.artifacts ?? []).map((a) => a.name));
    const added = [];
    const skipped = [];
    for (const stage of stages ?? []) {
      const name = `${from}-${stage}.md`;
      if (!done.has(stage)) {
        skipped.push({ name, reason: `${from} has no result for the step ${stage}` });
        continue;
      }
      let source = project.sources.find((s) => s.name === name);
      if (!source) {
        source = {
          id: `src-${nextNumber(project.sources, 'src-')}`,
          name,
          bytes: 1200,
          pages: 1,
          flags: [],
          suspicious: [],
          origin: `project ${from}, step ${stage}`,
        };
        project.sources.push(source);
      }
      added.push(copy(source));
    }
    if (added.length > 0) {
      project.links ??= [];
      if (!project.links.includes(from)) project.links.push(from);
    }
    return { added, skipped };
  }

  function templatePreview(sourceId) {
    const source = openProject().sources.find((s) => s.id === sourceId) ?? refuse(`there is no source "${sourceId}"`);
    const office = /\.(?:docx|pptx)$/i.test(source.name);
    const dot = source.name.lastIndexOf('.');
    return {
      name: dot < 0 ? source.name : source.name.slice(0, dot),
      from_id: source.id,
      from_name: source.name,
      has_logo: office,
      look: office ? copy(SAMPLE_LOOK) : null,
      outline: [...SAMPLE_OUTLINE],
      style: SAMPLE_STYLE,
    };
  }

  const outlineLines = (outline) =>
    (Array.isArray(outline) ? outline : String(outline ?? '').split('\n')).map((l) => String(l).trim()).filter(Boolean);

  function setLook(template) {
    openProject().look = copy(template);
    return copy(template);
  }

  const writeOf = (id) => openProject().writes.find((w) => w.id === id) ?? refuse(`there is no write ${id}`);
  const postOf = (id) => openProject().posts.find((p) => p.id === id) ?? refuse(`there is no post ${id}`);
  const resultOf = (project, stage) => project.artifacts.some((a) => a.name === stage);

  function decisionLog() {
    const project = openProject();
    const lines = ['# Decision log', '', "Built just now from this project's own records. No model wrote this log.", '', `**Brief.** ${project.brief}`];
    if (project.rules !== '') lines.push('', '**Rules for this exercise:**', '', `> ${project.rules}`);
    lines.push('', '## Part 1. What the checkers said and what changed after', '', 'No checking step has run yet.\n');
    return lines.join('\n');
  }

  const toolList = () => [
    { name: 'claude', path: `${HOME_DIR}/.local/bin/claude`, version: '2.1.316 (Claude Code)', chosen: null },
    { name: 'codex', path: null, version: null, chosen: null },
  ];

  const commands = {
    // Sources
    add_source_path: ({ path }) => {
      const trimmed = String(path ?? '').trim();
      if (trimmed === '') refuse('type or paste the path of a file or a folder');
      const name = trimmed.slice(trimmed.lastIndexOf('/') + 1) || trimmed;
      return addFileNamed(name, trimmed.length);
    },
    add_source_url: addUrl,
    add_source_results: addResults,
    set_source_role: ({ id, role }) => {
      const source = openProject().sources.find((s) => s.id === id) ?? refuse(`${id} is not a file in this project`);
      source.role = role;
      source.role_chosen = true;
      return null;
    },
    remove_source: ({ id }) => {
      const project = openProject();
      if (project.artifacts.length > 0) {
        refuse('a step has already been used these files. Start a new project to change them');
      }
      project.sources = project.sources.filter((s) => s.id !== id);
      return null;
    },
    google_docs_status: () => ({ available: false, connected: false }),
    connect_google_docs: () => refuse(GOOGLE_IN_APP),
    disconnect_google_docs: () => refuse(GOOGLE_IN_APP),
    read_google_doc: () => refuse(GOOGLE_IN_APP),
    connector_read: () => refuse('NoCredential'),
    unblock_connector: () => true,

    // Templates and looks
    templates: () => ({
      starters: starterTemplates(),
      shared: store.sharedTemplates.map((t) => ({ id: sharedTemplateId(t.name), template: copy(t) })),
    }),
    template_preview: ({ sourceId }) => templatePreview(sourceId),
    use_template: ({ sourceId, look, outline, style }) => {
      const template = templatePreview(sourceId);
      if (!look) {
        template.look = null;
        template.has_logo = false;
      }
      if (!outline) template.outline = [];
      if (!style) template.style = '';
      return setLook(template);
    },
    edit_template: ({ name, outline, style, keepLook }) => {
      const current = openProject().look ?? refuse('there is no template to change');
      const template = { ...copy(current), name, style, outline: outlineLines(outline) };
      if (!keepLook) {
        template.look = null;
        template.has_logo = false;
      }
      return setLook(template);
    },
    use_starter: ({ id }) => {
      const starter = starterTemplates().find((s) => s.id === id) ?? refuse('there is no such starter');
      return setLook(starter.template);
    },
    share_template: () => {
      const look = openProject().look ?? refuse('there is no template to save');
      if (blank(look.name)) refuse('give the template a name first');
      store.sharedTemplates = [...store.sharedTemplates.filter((t) => t.name !== look.name), copy(look)];
      return look.name;
    },
    use_shared_template: ({ id }) => {
      const shared = store.sharedTemplates.find((t) => sharedTemplateId(t.name) === id) ?? refuse('there is no such template');
      return setLook(shared);
    },
    delete_shared_template: ({ id }) => {
      store.sharedTemplates = store.sharedTemplates.filter((t) => sharedTemplateId(t.name) !== id);
      return null;
    },
    clear_template_look: () => {
      openProject().look = null;
      return null;
    },

    // Notes, rules and memory
    add_note: ({ stage, text, replaceId }) => {
      const project = openProject();
      const trimmed = String(text ?? '').trim();
      if (replaceId) {
        const note = project.notes.find((n) => n.id === replaceId) ?? refuse('There is no such note');
        if (trimmed === '') refuse('A note cannot be empty');
        note.text = trimmed;
        return copy(note);
      }
      if (trimmed === '') refuse('a note cannot be empty');
      const step = stage ?? '';
      if (step !== '' && !(project.plan?.stages ?? []).some((s) => s.id === step)) {
        refuse(`there is no step "${step}" in the plan`);
      }
      const note = { id: `n${nextNumber(project.notes, 'n')}`, stage: step, text: trimmed, at: now() };
      project.notes.push(note);
      return copy(note);
    },
    remove_note: ({ id }) => {
      const project = openProject();
      project.notes = project.notes.filter((n) => n.id !== id);
      return null;
    },
    set_exercise_rules: ({ text }) => {
      const project = openProject();
      const trimmed = String(text ?? '').trim();
      if ([...trimmed].length > 6000) {
        refuse('the rules can be at most 6000 characters. Put the long instructions in a file and mark it as requirements');
      }
      project.rules = trimmed;
      return trimmed === '' ? null : { text: trimmed, at: now(), sha256: 'mock' };
    },
    memory_list: () => copy(store.memoryNotes),
    memory_save: ({ text, replaceId }) => {
      const trimmed = String(text ?? '').trim();
      if (trimmed === '') refuse('a note cannot be empty');
      if (replaceId) {
        const note = store.memoryNotes.find((n) => n.id === replaceId) ?? refuse(`there is no note "${replaceId}"`);
        note.text = trimmed;
        return null;
      }
      store.memoryNotes.push({ id: `g${nextNumber(store.memoryNotes, 'g')}`, stage: '', text: trimmed, at: now() });
      return null;
    },
    memory_remove: ({ id }) => {
      store.memoryNotes = store.memoryNotes.filter((n) => n.id !== id);
      return null;
    },

    // Results and exports
    export_package: () => {
      const project = openProject();
      if (project.artifacts.length === 0) refuse('there is nothing to export yet');
      const final = project.plan?.stages.find((s) => s.id === 'polish_document')?.title ?? null;
      return {
        path: `${EXPORT_DIR}/package-1`,
        files: 8,
        final,
        notes: [],
        warnings: [],
        broken_links: [],
        missing: ['sources'],
        incomplete: [],
      };
    },
    export_run_report: () =>
      refuse('Run reports are made by the native app; this browser layout preview cannot make one.'),
    export_decision_log: () => ({ path: `${EXPORT_DIR}/decision-log-1.md`, text: decisionLog() }),
    export_client_files: ({ documentStep, deckStep }) => {
      openProject();
      if (!documentStep && !deckStep) refuse('choose a step for the document or for the deck');
      const folder = `${HOME_DIR}/exports/client-1`;
      const base = `${folder}/${projectName()}`;
      const files = [];
      if (documentStep) files.push({ kind: 'word', path: `${base}-document.docx` }, { kind: 'pdf', path: `${base}-document.pdf` });
      if (deckStep) files.push({ kind: 'deck', path: `${base}-deck.pptx` });
      return { folder, files, notes: [] };
    },
    final_files: () => {
      const project = openProject();
      const stages = project.plan?.stages ?? [];
      const finished = stages.length > 0 && stages.every((s) => resultOf(project, s.id));
      const folder = `${HOME_DIR}/exports/final-1`;
      const files = finished
        ? [
            { kind: 'word', path: `${folder}/project-document.docx` },
            { kind: 'pdf', path: `${folder}/project-document.pdf` },
            ...(stages.some((s) => s.id === 'finish_deck') ? [{ kind: 'deck', path: `${folder}/project-deck.pptx` }] : []),
          ]
        : [];
      return { files, notes: [], open: '' };
    },
    export_usage_csv: () => `${DATA_DIR}/projects/sample/exports/usage-1.csv`,
    save_result_to_folder: ({ folder }) => {
      openProject();
      if (blank(folder)) refuse('type a folder');
      return `${String(folder).replace(/\/$/, '')}/${projectName()} - result.md`;
    },
    open_export: () => null,
    reveal_export: () => null,
    reveal_code: () => null,
    start_preview: () => refuse(NO_PROTOTYPE),

    // External writes
    propose_notion: ({ parent, title, body, append }) => {
      const project = openProject();
      if (!NOTION_PAGE.test(String(parent ?? '').trim())) refuse('paste the address of a Notion page, or its 32-character id');
      if (blank(title) || blank(body)) refuse('the page needs a title and text');
      const id = `w${project.writes.length + 1}`;
      project.writes.push({ id, kind: 'notion', parent, title, body, append: append === true, status: 'proposed', note: '', url: '' });
      return id;
    },
    propose_github: ({ repo, branch, folder }) => {
      const project = openProject();
      if (!REPOSITORY.test(String(repo ?? '').trim())) refuse(`"${repo}" is not a repository. Use the form owner/name`);
      const id = `w${project.writes.length + 1}`;
      const place = blank(folder) ? projectName() : folder;
      project.writes.push({
        id,
        kind: 'github',
        repo,
        branch: blank(branch) ? `noxel/${projectName()}-1700000000` : branch,
        folder: place,
        files: [
          { path: `${place}/README.md`, bytes: 120 },
          { path: `${place}/src/timer.py`, bytes: 900 },
        ],
        status: 'proposed',
        note: '',
        url: '',
      });
      return id;
    },
    approve_write: ({ id }) => {
      writeOf(id).status = 'approved';
      return null;
    },
    cancel_write: ({ id }) => {
      writeOf(id).status = 'cancelled';
      return null;
    },
    retry_write: ({ id }) => {
      writeOf(id).status = 'proposed';
      return null;
    },
    send_write: ({ id }) => {
      const write = writeOf(id);
      if (write.status !== 'approved') refuse(`${id} is not approved`);
      write.status = 'done';
      write.url = write.kind === 'notion' ? 'https://www.notion.so/mock-page' : `https://github.com/${write.repo}/tree/${write.branch}`;
      return write.url;
    },
    resolve_write: ({ id, arrived }) => {
      const write = writeOf(id);
      if (write.status !== 'sending') refuse(`${id} is not waiting for a check`);
      if (arrived === null || arrived === undefined) {
        write.status = 'proposed';
        return null;
      }
      if (blank(arrived)) refuse('give the address of what was written');
      write.status = 'done';
      write.url = String(arrived).trim();
      return null;
    },
    write_file: ({ path }) => `Mock text of ${path}\n`,

    // Outbox
    queue_to_drafts: ({ stage, start, spacing }) => {
      const project = openProject();
      if (!resultOf(project, stage)) refuse(`${stage} has not produced a result yet`);
      const n = project.posts.length;
      const created = [1, 2].map((k) => {
        const id = `p${n + k}`;
        project.posts.push({
          id,
          destination: 'file',
          text: `Post ${k}: practice text.\n\n#practice`,
          scheduled_at: k === 1 ? start : start + spacing,
          status: 'draft',
          receipt: null,
        });
        return { id, title: `Post ${k}` };
      });
      return { created, skipped: [] };
    },
    outbox_draft: ({ text, at }) => {
      const project = openProject();
      const same = project.posts.find((p) => p.status !== 'cancelled' && p.text === text && p.scheduled_at === at);
      if (same) refuse(`Duplicate("${same.id}")`);
      const id = `p${project.posts.length + 1}`;
      project.posts.push({ id, destination: 'fake-file', text, scheduled_at: at, status: 'draft', receipt: null });
      return id;
    },
    outbox_approve: ({ id }) => {
      postOf(id).status = 'approved';
      return null;
    },
    outbox_cancel: ({ id }) => {
      postOf(id).status = 'cancelled';
      return null;
    },
    outbox_send_due: () => {
      const at = now();
      const sent = [];
      for (const post of openProject().posts) {
        if (post.status !== 'approved' || post.scheduled_at > at) continue;
        post.status = 'sent';
        post.receipt = { remote_id: `fake-${post.id}`, sent_at: at };
        sent.push({ id: post.id, ok: true, remote_id: post.receipt.remote_id });
      }
      return sent;
    },

    // Tools and skills
    tools: () => toolList(),
    choose_tool: ({ path }) => {
      const given = String(path ?? '').trim();
      if (given === '') return toolList();
      if (!given.startsWith('/')) refuse('Give the full path, starting with /');
      return [toolList()[0], { name: 'codex', path: given, version: 'codex-cli 0.166.0', chosen: given }];
    },
    discover_tools: () => {
      const chosen = openProject().selectedTools;
      return {
        skills: [
          { name: 'review', description: 'Review a change for correctness', source: 'claude-user' },
          { name: 'plan', description: 'Make a plan before writing code', source: 'codex-user' },
        ],
        mcp: [{ name: 'github', source: 'codex', transport: 'unknown' }],
        truncated: false,
        selected: { skills: chosen.skills.map((name) => ({ name })), mcp: [...chosen.mcp] },
        drift: [],
      };
    },
    select_tool: ({ kind, name }) => {
      const chosen = openProject().selectedTools;
      const list = kind === 'skill' ? chosen.skills : chosen.mcp;
      list.push(name);
      return null;
    },
    deselect_tool: ({ name }) => {
      const chosen = openProject().selectedTools;
      chosen.skills = chosen.skills.filter((n) => n !== name);
      chosen.mcp = chosen.mcp.filter((n) => n !== name);
      return null;
    },
  };

  return { commands, addFileNamed };
}
