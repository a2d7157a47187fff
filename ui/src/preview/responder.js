// The in-page responder: when the page runs in a plain browser, it answers every command from one
// in-memory store with the shapes the core gives, so each screen can be shown and worked through
// without the application, a key or a network. It never sends a request, never touches a file or the
// keyring, and keeps nothing once the page closes; paths, addresses and figures are fixed samples.
import { Refusal, copy, refuse } from './answer-kit.js';
import { appAnswers } from './app-answers.js';
import { exportAnswers } from './export-answers.js';
import { noteAnswers } from './note-answers.js';
import { outboxAnswers } from './outbox-answers.js';
import { planAnswers } from './plan-answers.js';
import { projectAnswers } from './project-answers.js';
import { addressFailKind, pause, rehearsals } from './rehearsals.js';
import { resultAnswers } from './result-answers.js';
import { routeAnswers } from './route-answers.js';
import { sourceAnswers } from './source-answers.js';
import { spendAnswers } from './spend-answers.js';
import { templateAnswers } from './template-answers.js';
import { toolAnswers } from './tool-answers.js';
import { writeAnswers } from './write-answers.js';

export {
  ZERO_SHA,
  cleanOwnAddress,
  costByRoute,
  defaultMatrix,
  hideForPresentation,
  planEstimate,
  sampleUsageRows,
} from './answer-kit.js';
export { FAILURE_KINDS, sampleResultText } from './rehearsals.js';

/**
 * `failKind()` reads the failure kind that the page's address asks for (its `fail` parameter);
 * `wait(ms)` is the timer the rehearsed runs wait on.
 */
export function createResponder({
  now = () => Math.floor(Date.now() / 1000),
  failKind = addressFailKind,
  wait = pause,
} = {}) {
  const store = {
    projects: new Map(),
    open: null,
    presentation: false,
    savedKeys: new Set(),
    projectCap: 5,
    memoryNotes: [],
    sharedTemplates: [],
    ownAi: null,
    runningCode: false,
    tokenBook: { cap: 500000, spent: 320000, held: 0, available: 180000, unknown_charges: 0 },
  };

  const openProject = () => {
    const project = store.open === null ? null : store.projects.get(store.open);
    if (!project) refuse('no project is open');
    return project;
  };
  const named = (name) => store.projects.get(name) ?? refuse('no such project');
  const needPlan = (project, sentence) => project.plan ?? refuse(sentence);

  // Each group of commands answers from its own module; a command answered by two is a mistake.
  const context = { store, openProject, named, needPlan, refuse, now };
  const commands = {};
  const sources = sourceAnswers(context);
  const groups = [
    appAnswers,
    projectAnswers,
    planAnswers,
    resultAnswers,
    routeAnswers,
    spendAnswers,
    templateAnswers,
    noteAnswers,
    exportAnswers,
    writeAnswers,
    outboxAnswers,
    toolAnswers,
  ];
  for (const { commands: table } of [...groups.map((group) => group(context)), sources]) {
    for (const [command, handler] of Object.entries(table)) {
      if (Object.hasOwn(commands, command)) throw new Error(`${command} is answered twice`);
      commands[command] = handler;
    }
  }

  /** The answer of `work()`, or its refusal as the rejection, like the application. */
  async function answered(work) {
    try {
      const answer = work();
      return answer === undefined ? null : copy(answer);
    } catch (error) {
      if (error instanceof Refusal) throw error.value;
      throw error;
    }
  }

  /** Answers one command, asynchronously, like the application. */
  async function call(command, args = {}) {
    const handler = Object.hasOwn(commands, command) ? commands[command] : null;
    if (!handler) throw `unknown command ${command}`;
    return answered(() => handler(args ?? {}));
  }

  const { rehearseStep, rehearseWave } = rehearsals({ store, openProject, now, failKind, wait });

  return {
    call,
    store,
    commands,
    rehearseStep,
    rehearseWave,
    /** A file chosen or dropped on the page, added to the open project by its name and size. */
    addFile: (file) => answered(() => sources.addFileNamed(String(file?.name ?? ''), Number(file?.size) || 0)),
  };
}
