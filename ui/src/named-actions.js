// The reducer of a state changed only by named actions, shared by the shell and the wizard. No React here.

/**
 * A reducer over `actions`, a table from an action's type to the fields it changes
 * (`(state, action) => fields`). A field keeps its value where the action gives it an equal one
 * (Object.is), and an action that changes no field gives back the same state, as a state setter does.
 * An action the table lacks is a programming error, thrown with `owner`'s name ("the shell").
 */
export function namedActionsReducer(owner, actions) {
  return (state, action) => {
    const fields = Object.hasOwn(actions, action.type) ? actions[action.type](state, action) : null;
    if (fields === null) throw new Error(`${owner} has no action ${action.type}`);
    return Object.keys(fields).every((k) => Object.is(state[k], fields[k])) ? state : { ...state, ...fields };
  };
}
