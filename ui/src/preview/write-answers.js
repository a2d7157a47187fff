// The in-page responder's answers about proposed external writes (a Notion page, a GitHub branch):
// proposing, approving, cancelling, sending and checking one. Nothing is sent: a sent write gets a
// sample address.
import { blank, refuse } from './answer-kit.js';

const NOTION_PAGE = /^(?:(?:https?:\/\/)?(?:www\.)?notion\.so\/.*)?[0-9a-f]{32}$/i;
const REPOSITORY = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;

/** The write commands over the responder's `store`. */
export function writeAnswers({ store, openProject }) {
  const writeOf = (id) => openProject().writes.find((w) => w.id === id) ?? refuse(`there is no write ${id}`);
  const moveTo = (status) => ({ id }) => {
    writeOf(id).status = status;
    return null;
  };

  const commands = {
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
      const place = blank(folder) ? store.open : folder;
      project.writes.push({
        id,
        kind: 'github',
        repo,
        branch: blank(branch) ? `noxel/${store.open}-1700000000` : branch,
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
    approve_write: moveTo('approved'),
    cancel_write: moveTo('cancelled'),
    retry_write: moveTo('proposed'),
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
  };

  return { commands };
}
