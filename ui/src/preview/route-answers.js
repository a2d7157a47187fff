// The in-page responder's answers about routes, models and keys: which routes are ready, saving and
// removing keys and the own AI service, checking an assignment, the model lists and the preflight.
// No key is checked with a provider and none is kept.
import { API_ROUTES, KEY_FORM, OWN_ADDRESS_HELP, OWN_MODEL_NAME, cleanOwnAddress, copy, refuse } from './answer-kit.js';
import { modelCatalog, routeModels } from './catalogs.js';

/** The route, model and key commands over the responder's `store`. */
export function routeAnswers({ store }) {
  const routeStates = () => [
    ...API_ROUTES.map((route) => ({
      route,
      state: store.savedKeys.has(route) ? 'ready' : route === 'R10' ? 'no_key' : 'not_configured',
    })),
    store.ownAi
      ? { route: 'R13', state: 'ready', ...copy(store.ownAi) }
      : { route: 'R13', state: 'not_configured' },
  ];

  function saveKey({ route, key }) {
    const trimmed = String(key ?? '').trim();
    if (!KEY_FORM.test(trimmed)) refuse('That does not look like an API key. Paste the whole key, with no spaces.');
    if (trimmed.includes('bad')) {
      refuse('Anthropic refused this key. Check you copied all of it, and that it has not been revoked.');
    }
    store.savedKeys.add(route);
    return routeStates();
  }

  function saveOwnAi({ address, model, key }) {
    const cleaned = cleanOwnAddress(address ?? '');
    if (cleaned === null) refuse(OWN_ADDRESS_HELP);
    const name = String(model ?? '').trim();
    if (!OWN_MODEL_NAME.test(name)) {
      refuse("Type the model's name exactly as the service lists it, such as llama3.3 or qwen3:8b.");
    }
    store.ownAi = { address: cleaned, model: name, has_key: String(key ?? '').trim() !== '' };
    return { routes: routeStates(), models: [...new Set([name, 'llama3.3', 'qwen3:8b'])] };
  }

  function checkAssignment({ route, model }) {
    if (route === 'R13') {
      if (!OWN_MODEL_NAME.test(String(model))) {
        refuse(`${JSON.stringify(model)} is not a usable model name. Type it exactly as your service lists it, such as llama3.3.`);
      }
      return;
    }
    const models = routeModels(route) ?? refuse(`Route ${JSON.stringify(route)} is not available.`);
    if (/astra|fable/i.test(String(model))) refuse(`${model} is excluded and cannot be assigned. Choose another model.`);
    if (route !== 'R12' && !models.includes(model)) {
      refuse(`${model} is not a known model on ${route}. Available: ${models.join(', ')}.`);
    }
  }

  const commands = {
    api_routes: () => routeStates(),
    save_key: saveKey,
    remove_key: ({ route }) => {
      store.savedKeys.delete(route);
      return routeStates();
    },
    save_own_ai: saveOwnAi,
    remove_own_ai: () => {
      store.ownAi = null;
      return routeStates();
    },
    check_assignment: (args) => {
      checkAssignment(args);
      return null;
    },
    route_models: ({ route }) =>
      route === 'R13' ? (store.ownAi ? [store.ownAi.model] : []) : (routeModels(route) ?? []),
    model_catalog: () => modelCatalog(),
    preflight: () => {
      const keyed = store.savedKeys.size > 0;
      return {
        can_start: keyed,
        checks: [
          {
            name: 'API connection preview',
            status: keyed ? 'pass' : 'fail',
            detail: 'Design preview only. No provider request or keyring check was made.',
          },
          { name: 'Subscription connections', status: 'pass', detail: 'Disabled in the public beta.' },
          { name: 'Export tools and disk', status: 'warn', detail: 'These checks require the native app.' },
        ],
      };
    },
    openrouter_limits: () =>
      refuse('Check allowances in the native app. The browser preview does not contact your account.'),
  };

  return { commands };
}
