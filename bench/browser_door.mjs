// The browser mode's door, whole program against whole program: how long the page's calls take
// there and back (p50 and p99) alone, under a flood of connections that never send a byte, and
// under bursts of requests for the page's largest file; how many calls were closed unanswered
// (and sent again under their id, as the page does); the program's CPU time in each phase; and
// whether a local client with a foreign Host and a large declared body is answered before it sends
// the body, and how much the program grows while it does. Each program starts in a throw-away home.
// Run by hand after building, optionally naming a program to compare against (for example one
// built from an earlier commit):
//
//     node bench/browser_door.mjs [/path/to/other/fernhive] [--calls 2000] [--phase-seconds 60] [--body-mib 300]
//
// FERNHIVE_PROGRAM names this build's program (default build/shell/fernhive). The floods run in
// child processes of their own, so that they do not slow the measuring client. Prints each
// program's figures, each phase's p99 as a ratio to the same program's calls alone, and, with a
// second program, the ratios of this build's figures to the other's.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    calls: { type: 'string', default: '2000' },
    'phase-seconds': { type: 'string', default: '60' },
    'body-mib': { type: 'string', default: '300' },
    load: { type: 'string' },
    port: { type: 'string' },
    path: { type: 'string' },
  },
});

// ---- The floods, each in a child process of its own (`--load`), until it is ended ----

if (values.load) {
  const port = Number(values.port);
  const until = Date.now() + 10 * 60 * 1000;  // never longer than ten minutes
  if (values.load === 'silent') {
    // Connections opened without pause that never send a byte, at most 400 open at once and 20,000
    // in all (so that the machine's other programs keep their share of the loopback ports).
    const open = [];
    for (let made = 0; ; made += 1) {
      if (Date.now() > until) process.exit(0);
      if (made >= 20_000) {
        await new Promise((done) => setTimeout(done, 1000));
        continue;
      }
      const socket = connect(port, '127.0.0.1');
      socket.on('error', () => {});
      open.push(socket);
      if (open.length > 400) open.shift().destroy();
      if (open.length % 20 === 0) await new Promise((done) => setImmediate(done));
    }
  }
  if (values.load === 'files') {
    // Bursts of 300 requests at once for the page's largest file, without a token, one after another.
    const one = () =>
      new Promise((done) => {
        const sent = request({ host: '127.0.0.1', port, path: values.path, agent: false }, (answer) => {
          answer.resume();
          answer.on('end', done);
        });
        sent.on('error', done);
        sent.end();
      });
    while (Date.now() < until) await Promise.all(Array.from({ length: 300 }, one));
    process.exit(0);
  }
  throw new Error(`No load named ${values.load}.`);
}

const CALLS = Number(values.calls);
const PHASE_MS = Number(values['phase-seconds']) * 1000;
const BODY_MIB = Number(values['body-mib']);
const THIS = process.env.FERNHIVE_PROGRAM || resolve(import.meta.dirname, '..', 'build', 'shell', 'fernhive');
const OTHER = positionals[0];
const TICKS = 100;  // clock ticks a second in /proc/<pid>/stat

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
  const stat = () => readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return {
    port: Number(port),
    token,
    rss: () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]) / 1024,
    // The program's CPU time so far (user and system), in milliseconds.
    cpu: () => {
      const fields = stat();
      return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS;
    },
    async stop() {
      const ended = new Promise((done) => child.once('exit', done));
      child.kill('SIGTERM');
      await ended;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The page's largest file: the script and style files that its page names, the largest of them.
async function largestFile(program) {
  const get = (path) =>
    new Promise((done, fail) => {
      const sent = request({ host: '127.0.0.1', port: program.port, path, agent: false }, (answer) => {
        const chunks = [];
        answer.on('data', (chunk) => chunks.push(chunk));
        answer.on('end', () => done(Buffer.concat(chunks)));
      });
      sent.on('error', fail);
      sent.end();
    });
  const page = (await get('/')).toString();
  const paths = [...page.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((found) => found[1]);
  let largest = { path: '/', size: page.length };
  for (const path of new Set(paths)) {
    const size = (await get(path)).length;
    if (size > largest.size) largest = { path, size };
  }
  return largest;
}

// `CALLS` calls of app_info (fewer when the phase's time runs out first), one after another on up
// to six kept-alive connections as a browser keeps them (or, `fresh`, each on a new connection, as
// after a pause, when the door reads every head), each under an id of its own; one closed
// unanswered is sent again under its id up to three times, as the page does. The median and the
// 99th percentile in microseconds (after 100 calls to warm up), how many calls were made, how many
// were closed unanswered at first, and how many got no answer at all.
async function pageCalls(program, fresh) {
  const agent = fresh ? false : new Agent({ keepAlive: true, maxSockets: 6 });
  const origin = `http://127.0.0.1:${program.port}`;
  const send = (id) =>
    new Promise((done, fail) => {
      const sent = request(
        {
          agent,
          host: '127.0.0.1',
          port: program.port,
          method: 'POST',
          path: '/ipc/app_info',
          headers: { origin, 'content-type': 'application/json', 'x-fernhive-token': program.token, 'x-fernhive-call': id },
        },
        (answer) => {
          answer.resume();
          answer.on('end', () => (answer.statusCode === 200 ? done() : fail(new Error(`status ${answer.statusCode}`))));
        },
      );
      sent.on('error', (error) => fail(Object.assign(error, { unanswered: true })));
      // A call with no answer within a minute counts as one closed unanswered.
      sent.setTimeout(60_000, () => sent.destroy(new Error('no answer within a minute')));
      sent.end('{}');
    });
  const took = [];
  let unanswered = 0;
  let lost = 0;
  const end = Date.now() + PHASE_MS;
  for (let i = 0; i < CALLS + 100 && (i < 200 || Date.now() < end); i += 1) {
    const id = randomBytes(16).toString('hex');
    const begun = process.hrtime.bigint();
    let answered = false;
    for (let sent = 0; sent < 4 && !answered; sent += 1) {
      try {
        await send(id);
        answered = true;
      } catch (error) {
        if (!error.unanswered) throw error;
        if (sent === 0 && i >= 100) unanswered += 1;
      }
    }
    if (!answered && i >= 100) lost += 1;
    if (answered && i >= 100) took.push(Number(process.hrtime.bigint() - begun) / 1000);
  }
  if (agent) agent.destroy();
  took.sort((a, b) => a - b);
  return { calls: took.length, p50: took[Math.floor(took.length * 0.5)], p99: took[Math.floor(took.length * 0.99)], unanswered, lost };
}

// The page's calls while a flood of the named kind runs in a child process; the program's CPU
// time during them.
async function callsUnder(program, load, path, fresh) {
  const args = [import.meta.filename, '--load', load, '--port', String(program.port)];
  if (path) args.push('--path', path);
  const flood = load ? spawn(process.execPath, args, { stdio: 'ignore' }) : null;
  if (flood) await new Promise((done) => setTimeout(done, 1000));  // the flood is under way
  const cpu = program.cpu();
  try {
    return { ...(await pageCalls(program, fresh)), cpu: program.cpu() - cpu };
  } finally {
    if (flood && flood.exitCode === null && flood.signalCode === null) {
      const ended = new Promise((done) => flood.once('exit', done));
      flood.kill('SIGTERM');
      await ended;
    }
  }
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

const PHASES = [
  ['alone', null, false],
  ['silent flood', 'silent', false],
  ['page-file bursts', 'files', false],
  ['alone, fresh', null, true],
  ['silent, fresh', 'silent', true],
  ['bursts, fresh', 'files', true],
];
const us = (value) => `${value.toFixed(0)} us`;
const figures = {};
for (const [name, path] of OTHER ? [['this build', THIS], ['the other', OTHER]] : [['this build', THIS]]) {
  const program = await start(path);
  try {
    const largest = await largestFile(program);
    const phases = {};
    for (const [phase, load, fresh] of PHASES) {
      process.stderr.write(`${name}: ${phase}\n`);
      phases[phase] = await callsUnder(program, load, largest.path, fresh);
    }
    figures[name] = { phases, largest, ...(await foreignBody(program)) };
  } finally {
    await program.stop();
  }
  const f = figures[name];
  console.log(`${name} (${path}), app_info calls in each phase; largest page file ${f.largest.path} (${f.largest.size} bytes):`);
  for (const [phase, , fresh] of PHASES) {
    const p = f.phases[phase];
    const alone = f.phases[fresh ? 'alone, fresh' : 'alone'];
    console.log(
      `  ${phase.padEnd(17)} p50 ${us(p.p50).padStart(9)}, p99 ${us(p.p99).padStart(9)} ` +
        `(p99 x${(p.p99 / alone.p99).toFixed(2)} of alone) over ${p.calls} calls; closed unanswered at first: ` +
        `${p.unanswered}, never answered: ${p.lost}; ` +
        `program CPU ${p.cpu.toFixed(0)} ms`,
    );
  }
  console.log(
    `  ${BODY_MIB} MiB foreign body: ${f.before.toFixed(0)} → peak ${f.peak.toFixed(0)} MiB, ` +
      `${f.answeredEarly ? 'answered before any of the body' : 'no answer before the body'}`,
  );
}
if (OTHER) {
  const mine = figures['this build'].phases;
  const theirs = figures['the other'].phases;
  for (const [phase] of PHASES) {
    console.log(
      `${phase}: this build / the other: p50 ${(mine[phase].p50 / theirs[phase].p50).toFixed(2)}, ` +
        `p99 ${(mine[phase].p99 / theirs[phase].p99).toFixed(2)}, program CPU ${(mine[phase].cpu / theirs[phase].cpu).toFixed(2)}`,
    );
  }
}
