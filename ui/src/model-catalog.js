// The OpenRouter model catalog as the page keeps it: asked for once, on first use, and shared by
// every model display and model picker for the rest of the page's life. A refused request is
// forgotten, so the next use asks again.

let shared = null;
const listeners = new Set();

/** The catalog answer, asking `call('model_catalog')` only when no answer is held or awaited. */
export function loadModelCatalog(call) {
  if (shared === null) {
    const asked = Promise.resolve().then(() => call('model_catalog', {}));
    shared = asked;
    asked.then(
      (catalog) => {
        for (const listener of [...listeners]) listener(catalog);
      },
      () => {
        if (shared === asked) shared = null;
      },
    );
  }
  return shared;
}

/** Calls `listener(catalog)` whenever an answer arrives; gives back the unsubscribe. */
export function onModelCatalog(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Forgets the held catalog (for tests that stand for a fresh page). */
export function forgetModelCatalog() {
  shared = null;
}
