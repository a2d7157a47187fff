// The browser mode's door, whole program against whole program: how long a call takes there and
// back on a kept-alive connection, and whether a local client with a foreign Host and a large
// declared body is answered before it sends the body, and how much the program grows while it does. Each program starts in a throw-away home. Run by hand after
// building, naming the program to compare against (for example one built from an earlier commit):
//
//     node bench/browser_door.mjs /path/to/other/fernhive [--calls 3000] [--body-mib 300]
//
// FERNHIVE_PROGRAM names this build's program (default build/shell/fernhive). Prints each
// program's figures and the ratios of this build's to the other's.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { calls: { type: 'string', default: '3000' }, 'body-mib': { type: 'string', default: '300' } },
});
const CALLS = Number(values.calls);
const BODY_MIB = Number(values['body-mib']);
const THIS = process.env.FERNHIVE_PROGRAM || resolve(import.meta.dirname, '..', 'build', 'shell', 'fernhive');
const OTHER = positionals[0];
if (!OTHER) throw new Error('Name the program to compare against.');

// Starts `program --browser` in a throw-away home; resolves with its port, token, pid and stop().
async function start(program) {
  const home = mkdtempSync(join(tmpdir(), 'fernhive-door-bench-'));
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, ['--browser'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const [, port, token] = await new Promise((done, fail) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const found = /^Fernhive is running at http:\/\/127\.0\.0\.1:(\d+)\/[?#]token=([0-9a-f]{32})$/.exec(line);
      if (found) done(found);
    });
    child.once('exit', (code) => fail(new Error(`${program} ended with ${code} before its address`)));
  });
  return {
    port: Number(port),
    token,
    rss: () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]) / 1024,
    async stop() {
      const ended = new Promise((done) => child.once('exit', done));
      child.kill('SIGTERM');
      await ended;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// `CALLS` calls of app_info, one after another on one kept-alive connection; the median and the
// 95th percentile in microseconds (after 200 calls to warm up).
async function roundTrips(program) {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const origin = `http://127.0.0.1:${program.port}`;
  const one = () =>
    new Promise((done, fail) => {
      const sent = request(
        {
          agent,
          host: '127.0.0.1',
          port: program.port,
          method: 'POST',
          path: '/ipc/app_info',
          headers: { origin, 'content-type': 'application/json', 'x-fernhive-token': program.token },
        },
        (answer) => {
          answer.resume();
          answer.on('end', () => (answer.statusCode === 200 ? done() : fail(new Error(`status ${answer.statusCode}`))));
        },
      );
      sent.on('error', fail);
      sent.end('{}');
    });
  const took = [];
  for (let i = 0; i < CALLS + 200; i += 1) {
    const begun = process.hrtime.bigint();
    await one();
    if (i >= 200) took.push(Number(process.hrtime.bigint() - begun) / 1000);
  }
  agent.destroy();
  took.sort((a, b) => a - b);
  return { p50: took[Math.floor(took.length * 0.5)], p95: took[Math.floor(took.length * 0.95)] };
}

// Whether a client with a foreign Host and a declared body of `BODY_MIB` MiB is answered before it
// sends any of it (within 5 s), and the program's growth while it then sends the body as fast as
// the program takes it (at most 20 s).
async function foreignBody(program) {
  const before = program.rss();
  let peak = before;
  const watch = setInterval(() => {
    try {
      peak = Math.max(peak, program.rss());
    } catch {
      // gone
    }
  }, 20);
  const total = BODY_MIB * 1024 * 1024;
  const socket = connect(program.port, '127.0.0.1');
  socket.on('error', () => {});
  const ended = new Promise((done) => socket.once('close', done));
  const answeredEarly = await new Promise((done) => {
    const timer = setTimeout(() => done(false), 5000);
    socket.once('data', () => {
      clearTimeout(timer);
      done(true);
    });
    socket.write(`POST /ipc/create_project HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: ${total}\r\n\r\n`);
  });
  const chunk = Buffer.alloc(1 << 20, 120);
  let sent = 0;
  const pump = () => {
    while (sent < total && !socket.destroyed) {
      sent += chunk.length;
      if (!socket.write(chunk)) return socket.once('drain', pump);
    }
  };
  pump();
  await Promise.race([ended, new Promise((done) => setTimeout(done, 20_000))]);
  socket.destroy();
  await new Promise((done) => setTimeout(done, 300));
  clearInterval(watch);
  return { before, peak, answeredEarly };
}

const figures = {};
for (const [name, path] of [['this build', THIS], ['the other', OTHER]]) {
  const program = await start(path);
  try {
    figures[name] = { ...(await roundTrips(program)), ...(await foreignBody(program)) };
  } finally {
    await program.stop();
  }
  const f = figures[name];
  console.log(
    `${name} (${path}): app_info round trip p50 ${f.p50.toFixed(0)} us, p95 ${f.p95.toFixed(0)} us; ` +
      `${BODY_MIB} MiB foreign body: ${f.before.toFixed(0)} → peak ${f.peak.toFixed(0)} MiB, ` +
      `${f.answeredEarly ? 'answered before any of the body' : 'no answer before the body'}`,
  );
}
const mine = figures['this build'];
const theirs = figures['the other'];
console.log(`ratio p50 ${(mine.p50 / theirs.p50).toFixed(2)}, p95 ${(mine.p95 / theirs.p95).toFixed(2)}; ` +
  `growth ${(mine.peak - mine.before).toFixed(0)} MiB vs ${(theirs.peak - theirs.before).toFixed(0)} MiB`);
