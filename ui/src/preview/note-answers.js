// The in-page responder's answers about what the person tells the crew: owner notes on a project or a
// step, the project's rules, and the memory notes kept across projects.
import { copy, nextNumber, refuse } from './answer-kit.js';

const RULES_LIMIT = 6000;

/** The note, rule and memory commands over the responder's `store`; `now()` gives the time in seconds. */
export function noteAnswers({ store, openProject, now }) {
  const commands = {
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
      if ([...trimmed].length > RULES_LIMIT) {
        refuse(`the rules can be at most ${RULES_LIMIT} characters. Put the long instructions in a file and mark it as requirements`);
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
  };

  return { commands };
}
