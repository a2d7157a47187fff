// The runner of the page suites (CTest's ui_pages): builds the test pages once and starts one
// Chromium, then runs the given suite files under `node --test` (each file in a process of its own,
// as many at once as the test runner chooses for this machine's cores, or FERNHIVE_JOBS), every suite opening its pages
// in contexts of its own on that one browser. Ends the browser and removes what it made at the end;
// its exit code is the test runner's.
//
//   node test/browser/run.js test/browser/*.test.js
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildTestPage, launchOptions, TEST_PAGES, UI_ROOT } from './harness.js';

const files = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), 'fernhive-ui-run-'));
let server = null;
let code = 1;
try {
  const pages = join(work, 'pages');
  for (const [name, file] of Object.entries(TEST_PAGES)) {
    await buildTestPage(name, join(UI_ROOT, 'test', 'browser', 'pages', file), pages);
  }
  server = await chromium.launchServer(launchOptions(join(work, 'profile')));
  const args = ['--test'];
  const jobs = Number(process.env.FERNHIVE_JOBS);
  if (Number.isInteger(jobs) && jobs > 0) args.push(`--test-concurrency=${jobs}`);
  const child = spawn(process.execPath, [...args, ...files], {
    stdio: 'inherit',
    env: { ...process.env, FERNHIVE_UI_BROWSER: server.wsEndpoint(), FERNHIVE_UI_TEST_PAGES: pages },
  });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  code = await new Promise((done) => child.on('exit', (status, signal) => done(status ?? (signal ? 1 : 0))));
} finally {
  await server?.close();
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
