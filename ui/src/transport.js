// The page's only way to the core. Where the program serves the page (the desktop window, or the
// browser mode on a loopback port) it speaks to the program's bridge; in a plain browser (http, https
// or a file, without the program's served marker) the in-page responder answers instead, and the page
// is a preview. Served by the program but without its bridge, the core cannot be reached: calls reject
// and the shell shows so, rather than running on made-up answers.
//
// Every page the program serves carries the served marker <meta name="fernhive-served" content="app">.
// The bridge is the object the program puts on the page's window before the page's own script runs
// (the window injects it; the browser mode serves it as a classic script at /__bridge.js, placed
// before the module script), under BRIDGE_KEY, with:
//   invoke(command, payload, options?) → Promise of the command's answer, rejected with its error
//       sentence; payload is a JSON object, or the raw bytes of a file with options.headers.name
//       (percent-encoded);
//   Channel: a class whose instances carry an `onmessage` handler; a channel put into the payload
//       (sent as its id) receives the command's progress events in the order sent, all of them
//       before the command's answer settles;
//   listen(event, handler) → Promise of an unlisten function; the handler gets each payload of the
//       program's event `event` ("work");
//   listenDragDrop(handler) → Promise of an unlisten function; the handler gets
//       { type: "enter" | "over" | "drop" | "leave", paths }.
//
// Long work (the final files, client files, the export package, the run report, applying a code
// draft) is the program's: the command that begins it answers at once with its record,
// {work: {id, kind, key, state: "working"}}, and the program tells each change of it as the event
// "work" ({id, kind, key, project, state, answer | error}). `call` waits for that end and settles
// with the work's answer, or rejects with its sentence, as if the command had held on; no call is
// held open meanwhile, so the other calls of the page are never kept waiting behind it.

export const BRIDGE_KEY = '__FERNHIVE_BRIDGE__';

/** The commands that run AI work and report progress over a channel. */
export const RUN_COMMANDS = ['propose_plan', 'run_stage', 'run_wave', 'review', 'revise', 'ask_step', 'coordinator_say'];

const PREVIEW_PROTOCOLS = new Set(['http:', 'https:', 'file:']);

/** The marker every page served by the program carries. */
export const SERVED_MARKER = 'meta[name="fernhive-served"][content="app"]';

function servedByProgram(win) {
  try {
    return Boolean(win?.document?.querySelector?.(SERVED_MARKER));
  } catch {
    return false;
  }
}

/**
 * "desktop" with the bridge; "unreachable" when the program served the page without it; otherwise
 * "preview" in a plain browser (http, https, file) and "unreachable" anywhere else.
 */
export function transportMode(win) {
  if (win && win[BRIDGE_KEY]) return 'desktop';
  if (servedByProgram(win)) return 'unreachable';
  const protocol = win?.location?.protocol;
  return PREVIEW_PROTOCOLS.has(protocol) ? 'preview' : 'unreachable';
}

/** A failed wave's entries as "{stage}: {note}" lines; empty when none failed. */
export function waveFailures(command, answer) {
  if (command !== 'run_wave' || !Array.isArray(answer)) return '';
  return answer
    .filter((entry) => entry && entry.ok === false)
    .map((entry) => `${entry.stage}: ${entry.note}`)
    .join('\n');
}

/** A file name as the `name` header carries it: percent-encoded as a URI component. */
export function encodeFileName(name) {
  return encodeURIComponent(name);
}

/** True for a failure note that reports a safety stop of all AI work. */
export function isSafetyStop(note) {
  const text = String(note ?? '');
  return (
    text.startsWith('stopped:') &&
    (text.includes('AI work is on hold') || text.includes('cannot tell whether the request was charged'))
  );
}

const CHECK_USAGE = /\s*Check your usage with the provider, then quit and reopen Fernhive to go on\.?$/;

/** The short sentence shown for a stopped or paused step. */
export function safetyStopWording(note) {
  let text = String(note ?? '');
  text = text.replace(/^(?:stopped:|paused:)\s*/, '');
  text = text.replace(CHECK_USAGE, '');
  text = text.replace(/^AI work is on hold\.\s*/, '');
  text = text.trim().replace(/[.\s]+$/, '');
  if (text === '') return '';
  return `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
}

/** Whether a command's answer is the record of the program's work it began (or joined). */
export function isWorkAnswer(answer) {
  return (
    answer !== null &&
    typeof answer === 'object' &&
    !Array.isArray(answer) &&
    Object.keys(answer).length === 1 &&
    answer.work !== null &&
    typeof answer.work === 'object' &&
    typeof answer.work.id === 'string' &&
    typeof answer.work.state === 'string'
  );
}

/** How many ended works are remembered, so that an end told before its call was answered is not missed. */
const REMEMBERED_WORKS = 200;

/** The window event by which the bridge says that this tab has lost the program; its detail says what to do. */
export const LOST_EVENT = 'fernhive:lost';

function unreachable(command) {
  return Promise.reject(`Fernhive's core cannot be reached, so ${command} did not run.`);
}

/**
 * Builds the transport over a window object. `responder` answers in preview mode: call(command,
 * args), rehearseStep(command, args, handler), rehearseWave(args, handler) and addFile(file).
 */
export function createTransport({ win = globalThis.window, responder = null } = {}) {
  const mode = transportMode(win);
  const bridge = mode === 'desktop' ? win[BRIDGE_KEY] : null;
  const needResponder = () => {
    if (!responder) throw new Error('The preview responder is not loaded.');
    return responder;
  };

  // What the bridge last said about this tab having lost the program (null while it has not), kept
  // from the start so that a loss before the page subscribes is not missed. A later, different
  // sentence (the program answers at this address again, started anew) replaces it.
  let lostSentence = null;
  const lostListeners = new Set();
  if (bridge && typeof win?.addEventListener === 'function') {
    win.addEventListener(LOST_EVENT, (event) => {
      const sentence = String(event?.detail ?? '');
      if (sentence === lostSentence) return;
      lostSentence = sentence;
      for (const listener of lostListeners) listener(lostSentence);
      // The program is gone: no end of its work will be told, so every call waiting for one settles.
      for (const [id, waiters] of [...waitingWorks]) {
        waitingWorks.delete(id);
        for (const waiter of waiters) waiter.reject(lostSentence);
      }
    });
  }
  /** Calls `callback(sentence)` when the tab has lost the program (at once if it has) and whenever what to do changes; gives the unsubscribe. */
  function onLost(callback) {
    if (lostSentence !== null) callback(lostSentence);
    lostListeners.add(callback);
    return () => lostListeners.delete(callback);
  }

  // The program's work: its records as the program tells them, the calls waiting for an end, and
  // who else listens. The page listens from the start, so no end is told before it listens.
  const endedWorks = new Map();
  const waitingWorks = new Map();
  const workListeners = new Set();
  const settleWork = (waiter, record) => {
    if (record.state === 'made') waiter.resolve(record.answer ?? null);
    else waiter.reject(String(record.error ?? 'The work stopped.'));
  };
  const heardWork = (record) => {
    if (record === null || typeof record !== 'object' || typeof record.id !== 'string') return;
    for (const listener of [...workListeners]) listener(record);
    if (record.state === 'working') return;
    endedWorks.set(record.id, record);
    while (endedWorks.size > REMEMBERED_WORKS) endedWorks.delete(endedWorks.keys().next().value);
    const waiters = waitingWorks.get(record.id);
    if (!waiters) return;
    waitingWorks.delete(record.id);
    for (const waiter of waiters) settleWork(waiter, record);
  };
  let listening = Promise.resolve(false);
  if (bridge && typeof bridge.listen === 'function') {
    listening = Promise.resolve(bridge.listen('work', heardWork)).then(
      () => true,
      () => false,
    );
  }

  /** Settles with the answer of the work `id` once it has ended (or rejects with its sentence). */
  async function waitWork(id) {
    const listened = await listening;
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject };
      if (endedWorks.has(id)) {
        settleWork(waiter, endedWorks.get(id));
        return;
      }
      if (!waitingWorks.has(id)) waitingWorks.set(id, []);
      waitingWorks.get(id).push(waiter);
      // Asked once the page listens: a work that ended before is answered from its record. A page
      // that cannot listen asks again now and then.
      const ask = () =>
        bridge.invoke('work_state', { id }).then(
          (record) => {
            if (!waitingWorks.has(id)) return;
            if (record === null) heardWork({ id, state: 'stopped', error: 'The work is no longer known to Fernhive.' });
            else if (record.state !== 'working') heardWork(record);
            else if (!listened) setTimeout(ask, 1000);
          },
          () => {
            if (!listened && waitingWorks.has(id)) setTimeout(ask, 1000);
          },
        );
      ask();
    });
  }

  /** Calls `callback(record)` with each change of the program's work the page is told; gives the unsubscribe. */
  function onWork(callback) {
    workListeners.add(callback);
    return () => workListeners.delete(callback);
  }

  /** {works}: the program's work of the open project, at work and lately ended (none in a preview). */
  async function works() {
    if (bridge) return bridge.invoke('work_list', {});
    return { works: [] };
  }

  async function call(command, args = {}) {
    if (bridge) {
      const answer = await bridge.invoke(command, args);
      return isWorkAnswer(answer) ? waitWork(answer.work.id) : answer;
    }
    if (mode === 'unreachable') return unreachable(command);
    return needResponder().call(command, args);
  }

  async function run(command, args, handler) {
    let answer;
    if (bridge) {
      const channel = new bridge.Channel();
      channel.onmessage = handler;
      answer = await bridge.invoke(command, { ...args, onEvent: channel });
    } else if (mode === 'unreachable') {
      answer = await unreachable(command);
    } else if (command === 'run_wave') {
      answer = await needResponder().rehearseWave(args, handler);
    } else {
      answer = await needResponder().rehearseStep(command, args, handler);
    }
    const failures = waveFailures(command, answer);
    if (failures !== '') throw failures;
    return answer;
  }

  /**
   * Calls `command` as `call` does; over the program's bridge the command also gets a channel whose
   * progress lines reach `onLine(line)` while it works (the preview answers without any).
   */
  async function callWithProgress(command, args, onLine) {
    if (!bridge) return call(command, args);
    const channel = new bridge.Channel();
    channel.onmessage = (event) => {
      if (event?.event === 'progress' && typeof event.line === 'string') onLine(event.line);
    };
    return bridge.invoke(command, { ...args, onEvent: channel });
  }

  async function addFile(file) {
    if (bridge) {
      const bytes = new Uint8Array(await file.arrayBuffer());
      return bridge.invoke('add_source_bytes', bytes, { headers: { name: encodeFileName(file.name) } });
    }
    if (mode === 'unreachable') return unreachable('add_source_bytes');
    return needResponder().addFile(file);
  }

  function onDrop(callback) {
    if (!bridge) return () => {};
    let ended = false;
    let unlisten = null;
    Promise.resolve(
      bridge.listenDragDrop((event) => {
        if (event.type === 'drop') callback(event.paths || [], false);
        else if (event.type === 'enter' || event.type === 'over') callback([], true);
        else callback([], false);
      }),
    ).then((stop) => {
      if (ended) stop?.();
      else unlisten = stop;
    });
    return () => {
      ended = true;
      unlisten?.();
    };
  }

  return {
    mode,
    mocked: mode === 'preview',
    unreachable: mode === 'unreachable',
    call,
    callWithProgress,
    run,
    addFile,
    onDrop,
    onLost,
    onWork,
    works,
    waitWork,
  };
}
