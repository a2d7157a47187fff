// One command sent to a program in its browser mode from outside the page, as the page sends it:
// the token, the page's origin, a stream id and a call id. Resolves with the answer (null for none),
// rejects with the command's refusal.
import { randomBytes } from 'node:crypto';
import { request } from 'node:http';

export function invoke(program, command, args) {
  const body = JSON.stringify(args);
  const address = new URL(program.origin);
  return new Promise((done, fail) => {
    const sent = request(
      {
        host: address.hostname,
        port: address.port,
        method: 'POST',
        path: `/ipc/${encodeURIComponent(command)}`,
        headers: {
          origin: program.origin,
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(body),
          'x-fernhive-token': program.token,
          'x-fernhive-stream': randomBytes(16).toString('hex'),
          'x-fernhive-call': randomBytes(16).toString('hex'),
        },
      },
      (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () =>
          res.statusCode === 200 ? done(text === '' ? null : JSON.parse(text)) : fail(new Error(`${command}: ${text}`)),
        );
      },
    );
    sent.on('error', fail);
    sent.end(body);
  });
}
