// The in-page responder's answers about spending: the token book, the project budget and the cap on
// every project's spending.
import { copy, refuse } from './answer-kit.js';

/** The spending commands over the responder's `store`. */
export function spendAnswers({ store, openProject }) {
  function spendRaise({ unit, newCap }) {
    if (unit !== 'tokens') refuse('no route has prices, so there is no dollar cap to raise');
    const cap = Number(newCap);
    const book = store.tokenBook;
    if (!(cap > book.cap)) refuse(`the new cap ${newCap} tokens is not higher than the current cap ${book.cap} tokens`);
    book.cap = cap;
    book.available = cap - book.spent;
    return { tokens: copy(book), dollars: null };
  }

  const commands = {
    spend_status: () => ({ tokens: copy(store.tokenBook), dollars: null }),
    spend_raise: spendRaise,
    set_budget: ({ limit, perTask }) => {
      const project = openProject();
      project.budget = { limit, perTask, spent: project.budget?.spent ?? 0 };
      return null;
    },
    raise_budget: ({ newLimit }) => {
      const project = openProject();
      if (!project.budget || !(newLimit > project.budget.limit)) refuse('the new limit must be above the current one');
      project.budget.limit = newLimit;
      return null;
    },
    raise_project_limit: ({ dollars }) => {
      if (!(dollars > store.projectCap)) {
        refuse(
          `the new cap $${Number(dollars).toFixed(2)} is not higher than the current cap $${store.projectCap.toFixed(2)}`,
        );
      }
      store.projectCap = dollars;
      return null;
    },
  };

  return { commands };
}
