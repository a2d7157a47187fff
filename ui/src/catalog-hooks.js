// The shared model catalog as React state, and the model names it gives.
import { useEffect, useState } from 'react';
import { loadModelCatalog, onModelCatalog } from './model-catalog.js';
import { modelName } from './picker-wording.js';
import { errorText } from './wording.js';

/** The shared model catalog: { catalog, error }; asks for it on first use. */
export function useModelCatalog(transport) {
  const [state, setState] = useState({ catalog: null, error: null });
  useEffect(() => {
    let live = true;
    const stop = onModelCatalog((catalog) => live && setState({ catalog, error: null }));
    loadModelCatalog(transport.call).then(
      (catalog) => live && setState({ catalog, error: null }),
      (error) => live && setState({ catalog: null, error: errorText(error) }),
    );
    return () => {
      live = false;
      stop();
    };
  }, [transport]);
  return state;
}

/** A function from a model id to its display name (the id until the catalog arrives). */
export function useModelName(transport) {
  const { catalog } = useModelCatalog(transport);
  return (id) => modelName(catalog, id);
}
