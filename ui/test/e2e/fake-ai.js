// The person's own OpenAI-compatible AI service, as a small server of ours on loopback: the model
// listing (GET /v1/models) and chat completions (POST /v1/chat/completions), with answers a test
// scripts in order. Every request is recorded. Nothing here reaches beyond this machine.
//
// A scripted answer is one of:
//   { text }                      the assistant's message
//   { text, delayMs }             the same, sent after a pause (a slow step)
//   { status: 429 }               a per-minute request limit, with `retry-after: 1`
//   { status, body }              any other failure
// With nothing scripted, a review request gets a report with the findings of `findings` (naming
// the SHA-256 the prompt gives), and any other request gets `defaultText`.
import { createServer } from 'node:http';

export const FAKE_MODEL = 'fern-local-1';

const REVIEWED = /Its SHA-256 is ([0-9a-f]{64})/;
// The wording OpenAI-compatible services use for a per-minute request limit.
const RATE_LIMITED = `Rate limit reached for ${FAKE_MODEL} on requests per min (RPM): Limit 3, Used 3, Requested 1. Please try again in 1s.`;

/** The whole text a chat request sends, its messages joined. */
export function promptOf(request) {
  const messages = Array.isArray(request?.body?.messages) ? request.body.messages : [];
  return messages
    .map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content)))
    .join('\n');
}

function completion(text) {
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion',
    created: 1767625200,
    model: FAKE_MODEL,
    choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: text } }],
    usage: { prompt_tokens: 120, completion_tokens: 40, total_tokens: 160 },
  };
}

export async function startFakeAi({ models = [FAKE_MODEL] } = {}) {
  const script = [];
  const requests = [];
  const waiters = [];
  const state = {
    defaultText: 'A short, finished result for this step.',
    findings: [{ id: 'F1', claim: 'The opening promises a figure the text never gives.', evidence: 'the first line' }],
  };

  const wake = () => {
    for (const waiter of [...waiters]) {
      if (waiter.test()) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.done();
      }
    }
  };

  function fallback(request) {
    const reviewed = REVIEWED.exec(promptOf(request));
    if (reviewed) return { text: JSON.stringify({ reviewed_sha256: reviewed[1], findings: state.findings }) };
    return { text: state.defaultText };
  }

  function send(res, status, body, headers = {}) {
    if (res.destroyed) return;
    res.writeHead(status, { 'content-type': 'application/json', ...headers });
    res.end(JSON.stringify(body));
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const path = new URL(req.url, 'http://127.0.0.1').pathname;
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = text === '' ? null : JSON.parse(text);
      } catch {
        body = text;
      }
      if (req.method === 'GET' && path === '/v1/models') {
        requests.push({ method: req.method, path, headers: req.headers, body });
        send(res, 200, { object: 'list', data: models.map((id) => ({ id, object: 'model', owned_by: 'me' })) });
        wake();
        return;
      }
      if (req.method !== 'POST' || path !== '/v1/chat/completions') {
        send(res, 404, { error: { message: `no route ${req.method} ${path}` } });
        return;
      }
      const request = { method: req.method, path, headers: req.headers, body, answered: null };
      requests.push(request);
      const answer = script.length > 0 ? script.shift() : fallback(request);
      request.answered = answer;
      wake();
      const reply = () => {
        if (answer.status === 429) {
          send(res, 429, { error: { message: RATE_LIMITED, type: 'requests', code: 'rate_limit_exceeded' } }, { 'retry-after': '1' });
        } else if (answer.status) {
          send(res, answer.status, answer.body ?? { error: { message: 'failed' } });
        } else {
          send(res, 200, completion(answer.text));
        }
      };
      if (answer.delayMs) {
        const timer = setTimeout(reply, answer.delayMs);
        res.on('close', () => clearTimeout(timer));
      } else {
        reply();
      }
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();

  return {
    /** The address the person types into Settings. */
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    /** The chat requests only. */
    chats: () => requests.filter((r) => r.path === '/v1/chat/completions'),
    /** Queues answers for the next chat requests, in order. */
    script: (...answers) => script.push(...answers),
    /** How many scripted answers are not used yet. */
    pending: () => script.length,
    set defaultText(text) {
      state.defaultText = text;
    },
    set findings(list) {
      state.findings = list;
    },
    /** Resolves once `count` chat requests arrived. */
    untilChats(count) {
      const test = () => requests.filter((r) => r.path === '/v1/chat/completions').length >= count;
      if (test()) return Promise.resolve();
      return new Promise((done) => waiters.push({ test, done }));
    },
    close: () =>
      new Promise((done) => {
        server.closeAllConnections?.();
        server.close(done);
      }),
  };
}
