// The in-page responder's answers about what leaves a project as files: the export package, the
// decision log, client files, the final files and a result saved to a folder. Nothing is written:
// every path is a fixed sample, and the prototype preview and run reports belong to the application.
import { SAMPLE_DATA_DIR, SAMPLE_HOME, blank, hasResult, refuse } from './answer-kit.js';

const EXPORT_DIR = `${SAMPLE_DATA_DIR}/projects/export`;
const NO_PROTOTYPE =
  'This project has no prototype yet. Add a step for the Builder that asks for one, in Shape the steps before you approve the plan, or ask the coordinator to add it.';

/** The decision log of a project that has no checking step yet. */
function decisionLog(project) {
  const lines = ['# Decision log', '', "Built just now from this project's own records. No model wrote this log.", '', `**Brief.** ${project.brief}`];
  if (project.rules !== '') lines.push('', '**Rules for this exercise:**', '', `> ${project.rules}`);
  lines.push('', '## Part 1. What the checkers said and what changed after', '', 'No checking step has run yet.\n');
  return lines.join('\n');
}

/** The export commands over the responder's `store`. */
export function exportAnswers({ store, openProject }) {
  const commands = {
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
    export_decision_log: () => ({ path: `${EXPORT_DIR}/decision-log-1.md`, text: decisionLog(openProject()) }),
    export_client_files: ({ documentStep, deckStep }) => {
      openProject();
      if (!documentStep && !deckStep) refuse('choose a step for the document or for the deck');
      const folder = `${SAMPLE_HOME}/exports/client-1`;
      const base = `${folder}/${store.open}`;
      const files = [];
      if (documentStep) files.push({ kind: 'word', path: `${base}-document.docx` }, { kind: 'pdf', path: `${base}-document.pdf` });
      if (deckStep) files.push({ kind: 'deck', path: `${base}-deck.pptx` });
      return { folder, files, notes: [] };
    },
    final_files: () => {
      const project = openProject();
      const stages = project.plan?.stages ?? [];
      const finished = stages.length > 0 && stages.every((s) => hasResult(project, s.id));
      const folder = `${SAMPLE_HOME}/exports/final-1`;
      const files = finished
        ? [
            { kind: 'word', path: `${folder}/project-document.docx` },
            { kind: 'pdf', path: `${folder}/project-document.pdf` },
            ...(stages.some((s) => s.id === 'finish_deck') ? [{ kind: 'deck', path: `${folder}/project-deck.pptx` }] : []),
          ]
        : [];
      // The preview plays a desktop session, whose Open and Show in Files answer as the program's do.
      return { files, notes: [], open: '', desktop: true };
    },
    export_usage_csv: () => `${SAMPLE_DATA_DIR}/projects/sample/exports/usage-1.csv`,
    save_result_to_folder: ({ folder }) => {
      openProject();
      if (blank(folder)) refuse('type a folder');
      return `${String(folder).replace(/\/$/, '')}/${store.open} - result.md`;
    },
    open_export: () => null,
    reveal_export: () => null,
    reveal_code: () => null,
    start_preview: () => refuse(NO_PROTOTYPE),
  };

  return { commands };
}
