// The program's long work as a screen shows it. The final files, client files, the export package,
// the run report and applying a code draft are the program's work, not a screen's: a screen that
// comes back while its work runs shows it at work (and its buttons held), and shows how it ended
// when it ends, though another screen began it.
import { useEffect, useState } from 'react';

const NONE = Object.freeze({ working: false, answer: null, error: null, id: null, key: null });

/** The order works were begun in, from their ids ("w12"). */
function begunOrder(id) {
  const number = Number(String(id ?? '').replace(/^w/, ''));
  return Number.isSafeInteger(number) ? number : 0;
}

/**
 * The newest work of `kind` of the project `name`, as the program tells it: {working, answer, error,
 * id, key}. Read from the program's list when the screen shows, then followed as each change is told.
 */
export function useProgramWork(transport, name, kind) {
  const [state, setState] = useState(NONE);
  useEffect(() => {
    let alive = true;
    let newest = 0;
    // The works seen ended: a record of one still at work (a list read before it ended, told after)
    // is out of date.
    const ended = new Set();
    setState(NONE);
    const take = (record) => {
      if (!alive || record?.kind !== kind) return;
      const order = begunOrder(record.id);
      if (order < newest) return;
      if (record.state === 'working' && ended.has(record.id)) return;
      if (record.state !== 'working') ended.add(record.id);
      newest = order;
      const key = record.key ?? '';
      if (record.state === 'working') setState({ working: true, answer: null, error: null, id: record.id, key });
      else if (record.state === 'made') setState({ working: false, answer: record.answer ?? null, error: null, id: record.id, key });
      else setState({ working: false, answer: null, error: String(record.error ?? ''), id: record.id, key });
    };
    const stop =
      typeof transport?.onWork === 'function'
        ? transport.onWork((record) => {
            if (record?.project === name) take(record);
          })
        : () => {};
    if (typeof transport?.works === 'function') {
      Promise.resolve(transport.works()).then(
        (listed) => {
          for (const record of listed?.works ?? []) take(record);
        },
        () => {},
      );
    }
    return () => {
      alive = false;
      stop();
    };
  }, [transport, name, kind]);
  return state;
}
