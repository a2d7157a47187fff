// The in-page responder's answers about the social outbox: posts queued from a result or drafted by
// hand, approved, cancelled, and "sent" when due to a fake destination that only keeps a receipt.
import { hasResult, refuse } from './answer-kit.js';

/** The outbox commands over the open project; `now()` gives the time in seconds. */
export function outboxAnswers({ openProject, now }) {
  const postOf = (id) => openProject().posts.find((p) => p.id === id) ?? refuse(`there is no post ${id}`);
  const moveTo = (status) => ({ id }) => {
    postOf(id).status = status;
    return null;
  };

  const commands = {
    queue_to_drafts: ({ stage, start, spacing }) => {
      const project = openProject();
      if (!hasResult(project, stage)) refuse(`${stage} has not produced a result yet`);
      const n = project.posts.length;
      const created = [1, 2].map((k) => {
        const id = `p${n + k}`;
        project.posts.push({
          id,
          destination: 'file',
          text: `Post ${k}: practice text.\n\n#practice`,
          scheduled_at: k === 1 ? start : start + spacing,
          status: 'draft',
          receipt: null,
        });
        return { id, title: `Post ${k}` };
      });
      return { created, skipped: [] };
    },
    outbox_draft: ({ text, at }) => {
      const project = openProject();
      const same = project.posts.find((p) => p.status !== 'cancelled' && p.text === text && p.scheduled_at === at);
      if (same) refuse(`Duplicate("${same.id}")`);
      const id = `p${project.posts.length + 1}`;
      project.posts.push({ id, destination: 'fake-file', text, scheduled_at: at, status: 'draft', receipt: null });
      return id;
    },
    outbox_approve: moveTo('approved'),
    outbox_cancel: moveTo('cancelled'),
    outbox_send_due: () => {
      const at = now();
      const sent = [];
      for (const post of openProject().posts) {
        if (post.status !== 'approved' || post.scheduled_at > at) continue;
        post.status = 'sent';
        post.receipt = { remote_id: `fake-${post.id}`, sent_at: at };
        sent.push({ id: post.id, ok: true, remote_id: post.receipt.remote_id });
      }
      return sent;
    },
  };

  return { commands };
}
