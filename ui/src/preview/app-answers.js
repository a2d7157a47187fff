// The in-page responder's answers about the application itself: its facts, updates, the log, the
// notifications (the browser preview sends none) and the decision inbox across the projects.
import { SAMPLE_DATA_DIR, refuse } from './answer-kit.js';

/** The application's commands over the responder's `store`. */
export function appAnswers({ store }) {
  // The findings still to decide on a current review, across the live projects, as inbox items.
  function openFindings() {
    const items = [];
    for (const [name, project] of store.projects) {
      if (project.archived) continue;
      for (const [artifact, record] of Object.entries(project.reviews)) {
        if (!Object.values(record.reviewers).includes('valid')) continue;
        for (const f of record.findings) {
          if (f.decision !== null) continue;
          items.push({
            anchor: `finding-${artifact}-${f.id}`,
            id: `${artifact}:${f.id}`,
            kind: 'finding',
            project: name,
            revision: record.head,
            stage: artifact,
            tier: 'reversible',
            title: f.claim,
          });
        }
      }
    }
    return items;
  }

  const attention = { enabled: false, count: 0, errors: 0, last_error: null, open_inbox: false, names: false };
  const nothing = () => null;

  const commands = {
    app_info: () => ({
      version: '2.0.0',
      built_at: null,
      stress_mode: false,
      codex_found: false,
      data_folder_gone: null,
      api_only: true,
      swept_orphans: 0,
      reader_confinement: null,
      appearance: store.appearance ?? null,
    }),
    set_appearance: ({ theme, palette }) => {
      store.appearance = { theme: 'system', palette: 'classic', ...store.appearance };
      if (theme !== undefined) store.appearance.theme = theme;
      if (palette !== undefined) store.appearance.palette = palette;
      return { ...store.appearance };
    },
    open_link: nothing,
    check_update: () => ({ available: false, set_up: true }),
    install_update: () => refuse('Fernhive is up to date'),
    export_log: () => `${SAMPLE_DATA_DIR}/log/fernhive-log.txt`,
    write_stress_report: nothing,
    set_presentation: ({ on }) => {
      store.presentation = Boolean(on);
      return null;
    },
    notify_run: () => false,
    stop_run: nothing,
    attention_status: () => ({ ...attention }),
    set_notification_names: ({ on }) => ({ ...attention, enabled: true, names: Boolean(on) }),
    set_notifications: () => refuse('Desktop notifications are available in the native app; this is a browser preview.'),
    test_notification: () => refuse('Desktop notifications are available in the native app; this is a browser preview.'),
    decision_inbox: () => ({ items: openFindings(), errors: [] }),
  };

  return { commands };
}
