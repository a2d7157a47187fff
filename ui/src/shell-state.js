// The shell's state: what shows (splash, stress view, a lost tab), the route, the project list and its
// sentences, the attention poll, the palette and the sidebar, and the one reducer that changes it.
// Every change is a named action, so one event that touches several fields (an opened project clears
// the error and routes to it, an attention answer may open the inbox) is one step. No React here,
// and nothing read from or written to storage: the shell reads the sidebar's stored values for the
// start and writes them back itself.
import { namedActionsReducer } from './named-actions.js';

/** The sentence of the attention strip when a poll fails. */
export const POLL_ERROR = 'Decision alerts could not be checked. Open the inbox to review pending work.';

/**
 * The shell's state at its start. `splash` says whether the splash shows, `stress` whether the page
 * asked for the stress view, `sidebarWidth` and `sidebarHidden` the stored sidebar.
 */
export function shellStart({ splash, stress, sidebarWidth, sidebarHidden }) {
  return {
    // The stress view replaces everything while on; the splash shows until it completes.
    stress,
    splash: splash && !stress,
    // What to do once this browser-mode tab has lost the program; null while it has not.
    lost: null,
    route: { kind: 'home' },
    // The project list (null until it first arrives), its refusal and the note of the last archive or restore.
    projects: null,
    listError: null,
    note: null,
    appInfo: null,
    presentation: false,
    // The refusal of the last project that could not be opened.
    openError: null,
    // Whether work runs in the project on show.
    running: false,
    attention: null,
    pollError: null,
    paletteOpen: false,
    sidebarWidth,
    sidebarHidden,
  };
}

/** The fields each named action changes, from the state and the action. */
const ACTIONS = {
  // The program that served this browser-mode tab is gone: only `sentence` shows from now on.
  lost: (s, a) => ({ lost: a.sentence }),
  // The application's facts; an application in stress mode opens the stress view.
  appInfo: (s, a) => ({ appInfo: a.info, stress: a.info?.stress_mode === true ? true : s.stress }),
  splashDone: () => ({ splash: false }),
  // The stress view opened by its shortcut, or left: either way the splash is over.
  openStress: () => ({ splash: false, stress: true }),
  leaveStress: () => ({ splash: false, stress: false }),
  // An attention answer; one that asks for the inbox opens it.
  polled: (s, a) => ({ attention: a.answer, pollError: null, route: a.answer?.open_inbox ? { kind: 'decisions' } : s.route }),
  pollFailed: () => ({ pollError: POLL_ERROR }),
  listed: (s, a) => ({ projects: a.rows, listError: null }),
  listRefused: (s, a) => ({ listError: a.error }),
  // A project archived or restored: its sentence shows; a refusal shows in the list's place instead.
  archived: (s, a) => ({ note: a.sentence }),
  archiveRefused: (s, a) => ({ note: null, listError: a.error }),
  // A screen of another kind: the last archive note no longer applies.
  clearNote: () => ({ note: null }),
  go: (s, a) => ({ route: a.route }),
  // A project the core opened shows; a refusal keeps the route and shows why.
  opened: (s, a) => ({ openError: null, route: { kind: 'project', name: a.name } }),
  openRefused: (s, a) => ({ openError: a.error }),
  clearOpenError: () => ({ openError: null }),
  running: (s, a) => ({ running: a.on }),
  presentation: (s, a) => ({ presentation: a.on }),
  togglePalette: (s) => ({ paletteOpen: !s.paletteOpen }),
  closePalette: () => ({ paletteOpen: false }),
  sidebarWidth: (s, a) => ({ sidebarWidth: a.width }),
  sidebarHidden: (s, a) => ({ sidebarHidden: a.hidden }),
};

/** The shell's one state transition: a named action of the table above. */
export const shellReducer = namedActionsReducer('the shell', ACTIONS);
