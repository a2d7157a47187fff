// The in-page responder's answers about a project's sources: files, paths, web pages and another
// project's results added, their roles, their removal, and the connectors a browser cannot reach.
// Nothing is read from a file or fetched: a source is its name and size, and a web page a sample.
import { copy, nextNumber, refuse } from './answer-kit.js';
import { isReadableType } from './catalogs.js';

const UNREADABLE =
  'is not a type NOXEL can read yet. Use txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, tiff, heic, gif, bmp, webp)';
const STEERING = 'tells the AI to ignore or replace its instructions';
const PRIVATE_GOOGLE_DOC =
  'This Google document is not shared by link, so NOXEL cannot read it (NOXEL does not sign in). In Google, choose Share, set General access to Anyone with the link as Viewer, and add it again. Or download the document and add the file';
const GOOGLE_IN_APP = 'Google Docs works in the native app; this is a browser preview.';
const SITE_NAME = /^(?:[a-z0-9-]+\.)+[a-z]{2,}$/;
const PRIVATE_SITE = /\.(?:local|internal|lan)$/;

const steering = (text) => (/inject|ignore/i.test(text) ? [STEERING] : []);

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
 * The source commands over the responder's `store`, and `addFileNamed(name, bytes)`, which adds a file
 * chosen or dropped on the page to the open project.
 */
export function sourceAnswers({ store, openProject }) {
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

  const commands = {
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
        refuse('a step has already used these sources, so none can be removed. Use Start over to set up a new project without them');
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
  };

  return { commands, addFileNamed };
}
