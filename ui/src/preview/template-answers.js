// The in-page responder's answers about templates and looks: a template read from a source, the
// starters, the templates shared across projects, and the look of the open project.
import { blank, copy, refuse } from './answer-kit.js';
import { starterTemplates } from './catalogs.js';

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

/** A shared template's id: its name in lower case, every run of other than a-z and 0-9 written "-". */
export const sharedTemplateId = (name) => String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-');

const outlineLines = (outline) =>
  (Array.isArray(outline) ? outline : String(outline ?? '').split('\n')).map((l) => String(l).trim()).filter(Boolean);

/** The template commands over the responder's `store`. */
export function templateAnswers({ store, openProject }) {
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

  function setLook(template) {
    openProject().look = copy(template);
    return copy(template);
  }

  const commands = {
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
  };

  return { commands };
}
