// A panel's own running flag around the project's guard, so that the panel's buttons stay disabled
// while its call runs.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './wording.js';

/**
 * Gives [running, run]; `run(work)` runs `work` inside the guard of `context`, which shows a failure
 * that `work` lets through in the project's notice.
 */
export function usePanelRun(context) {
  const [running, setRunning] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(
    async (work) => {
      setRunning(true);
      try {
        await context.guard(work);
      } finally {
        if (alive.current) setRunning(false);
      }
    },
    [context],
  );
  return [running, run];
}

/**
 * Runs `work` through `run`, putting the refusal's text on the panel's error line on failure, after
 * `onFail()` (which clears what the failed call replaces). The line is cleared as the work starts, so
 * a panel never shows an old error beside a new one. The refusal is shown there alone: the guard is
 * not told, so the project's notice does not say it a second time.
 */
export function withErrorLine(run, setError, work, onFail = () => {}) {
  setError(null);
  return run(async () => {
    try {
      await work();
      setError(null);
    } catch (refusal) {
      onFail();
      setError(errorText(refusal));
    }
  });
}

/**
 * The list that `command` answers, asked when the panel is shown and again whenever `key` changes:
 * null until the first answer, an empty list after a refusal; an answer that arrives after the panel
 * was left is dropped.
 */
export function useAnsweredList(transport, command, key = '') {
  const [list, setList] = useState(null);
  useEffect(() => {
    let shown = true;
    transport.call(command, {}).then(
      (answer) => {
        if (shown) setList(Array.isArray(answer) ? answer : []);
      },
      () => {
        if (shown) setList([]);
      },
    );
    return () => {
      shown = false;
    };
  }, [transport, command, key]);
  return list;
}
