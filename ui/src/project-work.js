// The work of open projects as the page drives it, kept by project name so that it outlives the
// project screen that started it: the busy text, the error notice, the run-all loop's running flag,
// the guard that runs one piece of work, the progress handler, and the run-all loop itself. A new
// screen of the same project reads the same record, so it shows "Stop" and the busy line of a loop
// that is still running rather than offering a second run. Pure JavaScript; no React here.
import { errorText } from './wording.js';

/** The most steps that one batch of the run-all loop starts. */
export const BATCH_SIZE = 3;
const RETRY_SIGN = 'Retrying in';

/**
 * The name of the project open in the core, as the page knows it. It is set before the command that
 * opens a project is sent and put back when the core refuses, so work of one project can tell, before
 * each call, whether the core still has its project open (waiting while a switch is pending).
 */
export function createCoreProject(initial = null) {
  let name = initial;
  let pending = null;
  return {
    get name() {
      return name;
    },
    get pending() {
      return pending;
    },
    /** Sends the opening command `send()` for `next`; its refusal puts the previous name back. */
    async open(next, send) {
      const previous = name;
      name = next;
      let settle;
      const switching = new Promise((resolve) => {
        settle = resolve;
      });
      pending = switching;
      try {
        return await send();
      } catch (error) {
        name = previous;
        throw error;
      } finally {
        if (pending === switching) pending = null;
        settle();
      }
    },
    /** True once no switch is pending and the core's open project is `project`. */
    async still(project) {
      while (pending) await pending;
      return name === project;
    },
  };
}

const IDLE = Object.freeze({ busy: '', error: null, autoRun: false });

/** The work records of all projects of this page, by project name. */
export function createWorkRegistry() {
  const records = new Map();
  const record = (name) => {
    if (!records.has(name)) {
      records.set(name, { state: IDLE, listeners: new Set(), refresh: async () => {}, stop: null });
    }
    return records.get(name);
  };
  const update = (name, patch) => {
    const r = record(name);
    const next = { ...r.state, ...patch };
    if (next.busy === r.state.busy && next.error === r.state.error && next.autoRun === r.state.autoRun) return;
    r.state = next;
    for (const listener of [...r.listeners]) listener(next);
  };
  return {
    /** The busy text, error notice and running flag of a project. */
    state: (name) => record(name).state,
    subscribe(name, listener) {
      const r = record(name);
      r.listeners.add(listener);
      return () => r.listeners.delete(listener);
    },
    update,
    /** The project screen that shows `name` hands in how it reloads its state view. */
    setRefresh(name, refresh) {
      const r = record(name);
      r.refresh = refresh;
      return () => {
        if (r.refresh === refresh) r.refresh = async () => {};
      };
    },
    refresh: (name) => record(name).refresh(),
    /** True while a run-all loop of `name` runs. */
    looping: (name) => record(name).stop !== null,
    setStop(name, stop) {
      record(name).stop = stop;
    },
    /** Sets the stop flag of the run-all loop of `name`, if one runs. */
    stopLoop(name) {
      record(name).stop?.();
    },
  };
}

/**
 * The progress handler of a project: "started" names the work, "progress" shows its line (a retry
 * notice also asks for the waiting alert), anything else clears the busy text.
 */
export function progressHandler(registry, name, call) {
  return (event) => {
    if (event?.event === 'started') {
      registry.update(name, { busy: `${event.what} on ${event.engine}` });
    } else if (event?.event === 'progress') {
      const line = String(event.line ?? '');
      registry.update(name, { busy: line });
      if (line.includes(RETRY_SIGN)) call('notify_run', { outcome: 'waiting' }).catch(() => {});
    } else {
      registry.update(name, { busy: '' });
    }
  };
}

/**
 * Runs one piece of work of a project: clears the error notice, waits for the work, shows a failure
 * as the notice, then clears the busy text and refreshes in every case. Gives no value; fails only
 * when the refresh fails.
 */
export async function guard(registry, name, work) {
  registry.update(name, { error: null });
  try {
    await work();
  } catch (error) {
    registry.update(name, { error: errorText(error) });
  }
  registry.update(name, { busy: '' });
  await registry.refresh(name);
}

/**
 * The run-all loop of project `name`: asks which steps are ready and runs them in batches of at most
 * three until nothing new is ready, the person stops, a batch fails, or the core's open project is no
 * longer `name` (then it sends nothing more and ends "stopped"). A step offered again after it ran in
 * this run is not run twice. `listenStop(onStop)` subscribes to the page's stop event and gives back
 * its unsubscribe. Resolves with the outcome once the guard has refreshed.
 */
export async function runAll({ transport, registry, core, name, engine = 'live', listenStop, onEnd = () => {} }) {
  if (registry.looping(name)) return 'refused';
  let stopped = false;
  const stop = () => {
    stopped = true;
  };
  registry.setStop(name, stop);
  const unlisten = listenStop(stop);
  registry.update(name, { autoRun: true });
  const track = progressHandler(registry, name, transport.call);
  let outcome = 'finished';
  await guard(registry, name, async () => {
    const started = new Set();
    try {
      for (;;) {
        if (stopped) break;
        if (!(await core.still(name))) {
          stopped = true;
          break;
        }
        const offered = await transport.call('ready_stages', {});
        const fresh = (offered ?? []).filter((id) => !started.has(id));
        if (fresh.length === 0) break;
        const batch = fresh.slice(0, BATCH_SIZE);
        for (const id of batch) started.add(id);
        if (stopped) break;
        if (!(await core.still(name))) {
          stopped = true;
          break;
        }
        if (batch.length === 1) await transport.run('run_stage', { engine, stageId: batch[0] }, track);
        else await transport.run('run_wave', { engine, stageIds: batch }, track);
        await registry.refresh(name);
      }
      if (stopped) outcome = 'stopped';
    } catch (error) {
      outcome = stopped ? 'stopped' : 'failed';
      throw error;
    } finally {
      transport.call('notify_run', { outcome }).catch(() => {});
      unlisten();
      registry.setStop(name, null);
      registry.update(name, { autoRun: false });
      onEnd(outcome);
    }
  });
  return outcome;
}

/**
 * Runs `work` through the project `guard` and shows a refusal in the sheet's own error line alone:
 * the guard still clears the busy text and refreshes, but its notice does not repeat the refusal.
 */
export function guardedInSheet(guard, setError, work) {
  setError(null);
  return guard(async () => {
    try {
      await work();
      setError(null);
    } catch (error) {
      setError(errorText(error));
    }
  });
}
