// The ready routes: which AI connections have a key, read at start and again whenever the keys change.
import { useEffect, useState } from 'react';
import { readyRoutePairs } from './picker-wording.js';

export const KEYS_CHANGED = 'fernhive-keys-changed';

/** The ready routes as [route, label] pairs; read at start and on every change of the keys. */
export function useReadyRoutes(transport) {
  const [pairs, setPairs] = useState(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      transport.call('api_routes', {}).then(
        (states) => live && setPairs(readyRoutePairs(states)),
        () => live && setPairs([]),
      );
    read();
    window.addEventListener(KEYS_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener(KEYS_CHANGED, read);
    };
  }, [transport]);
  return pairs;
}
