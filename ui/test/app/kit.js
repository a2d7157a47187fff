// The real program in browser mode for page tests: starts `fernhive --browser` (the path in
// FERNHIVE_PROGRAM) with a temporary HOME, reads the address line it prints, and stops it as a
// termination signal does. Pages are opened in Debian's Chromium by the browser tests' harness.
// Everything stays on 127.0.0.1.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { openBrowser } from '../browser/harness.js';

const ADDRESS_LINE = /^Fernhive is running at (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{32}))$/;

/**
 * Starts the program; resolves once it printed its address. `home` reuses a home (kept at stop; a
 * fresh one is made and removed otherwise) and `port` asks for that port.
 */
export async function startProgram({ program = process.env.FERNHIVE_PROGRAM, waitMs = 120_000, home: given, port } = {}) {
  if (!program) throw new Error('Set FERNHIVE_PROGRAM to the built program (build/shell/fernhive).');
  const home = given ?? mkdtempSync(join(tmpdir(), 'fernhive-app-home-'));
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const args = port === undefined ? ['--browser'] : ['--browser', '--port', String(port)];
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  const lines = [];
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`No address line within ${waitMs} ms: ${lines.join('\n')}`)), waitMs);
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      const found = ADDRESS_LINE.exec(line);
      if (found) {
        clearTimeout(timer);
        resolve({ url: found[1], port: Number(found[2]), token: found[3] });
      }
    });
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`The program ended with ${code} before it printed its address: ${Buffer.concat(stderr)}`));
    });
  });
  return {
    ...address,
    home,
    origin: `http://127.0.0.1:${address.port}`,
    lines,
    stderr: () => Buffer.concat(stderr).toString(),
    /** Stops it as SIGTERM does; resolves with its exit code. */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const { code } = await exited;
      if (given === undefined) rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

/**
 * A suite over one running program and one browser: `suite.program` and `suite.browser` are set
 * before the tests; both end after them, and the program's exit code is kept in `suite.exitCode`.
 */
export function programSuite() {
  const suite = { program: null, browser: null, exitCode: null };
  before(async () => {
    suite.program = await startProgram();
    suite.browser = await openBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    if (suite.program) suite.exitCode = await suite.program.stop();
  });
  return suite;
}

/** A page of the program through its printed address (the token taken from its fragment). */
export async function openProgramPage(suite, { block = [] } = {}) {
  const page = await suite.browser.newPage({ fakeClock: false });
  for (const pattern of block) await page.route(pattern, (route) => route.abort());
  await page.goto(suite.program.url);
  return page;
}
