// The set-up of the end-to-end tests: the real program in its browser mode, in a throw-away home
// with its own XDG folders, a private session bus with a keyring of its own, a recording stand-in
// for xdg-open first on PATH, the person's own AI service faked on loopback, and Debian's Chromium
// through playwright-core. Everything started here is stopped by its process id at the end.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before } from 'node:test';
import { openBrowser, UI_ROOT } from '../browser/harness.js';
import { FAKE_MODEL, startFakeAi } from './fake-ai.js';

export const REPO_ROOT = resolve(UI_ROOT, '..');
export const PROGRAM = process.env.FERNHIVE_PROGRAM || join(REPO_ROOT, 'build', 'shell', 'fernhive');
const BUS_CONFIG = join(REPO_ROOT, 'platform', 'integration', 'session-bus.conf');
const ADDRESS_LINE = /^Fernhive is running at (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{32}))$/;
const WAIT_MS = 60_000;

/** The data folder of the program inside `home`. */
export const dataFolder = (home) => join(home, '.local', 'share', 'app.fernhive.mac');

function quoted(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

/**
 * A folder holding an executable `xdg-open` that appends each call's arguments, one line each, and
 * ends with the status written in `status` (0 while there is none).
 */
function recordingOpener(root) {
  const bin = join(root, 'bin');
  const log = join(root, 'opened.log');
  const status = join(root, 'opener-status');
  mkdirSync(bin, { recursive: true });
  const script = join(bin, 'xdg-open');
  writeFileSync(
    script,
    `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> ${quoted(log)}; done\n` +
      `if [ -f ${quoted(status)} ]; then exit "$(cat ${quoted(status)})"; fi\nexit 0\n`,
  );
  chmodSync(script, 0o755);
  return { bin, log, status };
}

/** The environment of every process started here: nothing from the caller's desktop or proxies. */
function cleanEnvironment(root, extra) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^(DISPLAY|WAYLAND_DISPLAY|DBUS_SESSION_BUS_ADDRESS|XDG_.*|.*_proxy|.*_PROXY)$/.test(name)) continue;
    env[name] = value;
  }
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  for (const dir of [home, runtime]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: runtime,
    NO_PROXY: '127.0.0.1,localhost',
    LANG: 'C.UTF-8',
    TZ: 'America/Chicago',
    ...extra,
  });
  return env;
}

/** Resolves with the first line of `stream` that `match` accepts (its match), or rejects. */
function firstLine(child, stream, match, what) {
  return new Promise((done, fail) => {
    const lines = createInterface({ input: stream });
    const timer = setTimeout(() => fail(new Error(`${what} gave no start line within ${WAIT_MS / 1000} s`)), WAIT_MS);
    lines.on('line', (line) => {
      const found = match(line);
      if (found) {
        clearTimeout(timer);
        done(found);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      fail(new Error(`${what} ended before it started (${signal ?? code})`));
    });
  });
}

/** Ends a child process by its id: SIGTERM, then SIGKILL after `graceMs`; resolves with how it ended. */
export async function stopChild(child, graceMs = 15_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) {
    return { code: child?.exitCode ?? null, signal: child?.signalCode ?? null };
  }
  const ended = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  const how = await ended;
  clearTimeout(timer);
  return how;
}

/**
 * Runs in the page before its scripts: the bridge the program defines on the page is defined
 * wrapped instead, so that every call (`window.e2eCalls`: [command, arguments]) and every channel
 * message (`window.e2eEvents`: [command, message]) is recorded in order. The bridge's own Channel
 * class and delivery stay as they are.
 */
function recordCalls() {
  const KEY = '__FERNHIVE_BRIDGE__';
  window.e2eCalls = [];
  window.e2eEvents = [];
  // In one order: each call as it is sent and as it settles, and each change of the program's work
  // the page is told ({at, what: 'sent' | 'settled' | 'work', command?, call?, work?}).
  window.e2eOrder = [];
  let sentCount = 0;
  const wrap = (bridge) => ({
    ...bridge,
    listen(event, handler) {
      if (event !== 'work') return bridge.listen(event, handler);
      return bridge.listen(event, (record) => {
        window.e2eOrder.push({ what: 'work', work: record });
        handler(record);
      });
    },
    invoke(command, payload, options) {
      const bytes = payload instanceof Uint8Array || payload instanceof ArrayBuffer;
      const args = bytes ? { bytes: payload.byteLength, name: options?.headers?.name } : { ...payload };
      const channel = bytes ? null : payload?.onEvent;
      if (channel) {
        delete args.onEvent;
        const handler = channel.onmessage;
        channel.onmessage = (message) => {
          window.e2eEvents.push([command, message]);
          handler?.(message);
        };
      }
      window.e2eCalls.push([command, args]);
      const call = ++sentCount;
      window.e2eOrder.push({ what: 'sent', command, call });
      const settled = (answer) => window.e2eOrder.push({ what: 'settled', command, call, answer });
      return bridge.invoke(command, payload, options).then(
        (answer) => {
          settled(answer);
          return answer;
        },
        (error) => {
          settled(undefined);
          throw error;
        },
      );
    },
  });
  const define = Object.defineProperty;
  Object.defineProperty = function defineRecorded(target, key, descriptor) {
    if (target === window && key === KEY && descriptor && 'value' in descriptor) {
      return define.call(Object, target, key, { ...descriptor, value: Object.freeze(wrap(descriptor.value)) });
    }
    return define.call(Object, target, key, descriptor);
  };
}

/** A private session bus and an unlocked keyring on it, for the program's keyring calls. */
async function startKeyring(env) {
  const bus = spawn('dbus-daemon', [`--config-file=${BUS_CONFIG}`, '--nofork', '--print-address=1'], {
    env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(bus, bus.stdout, (line) => (line.startsWith('unix:') ? line.trim() : null), 'dbus-daemon');
  const withBus = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: withBus,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin.end('e2e-keyring-password');
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const owned = await new Promise((done) => {
      const ask = spawn(
        'dbus-send',
        ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
        { env: withBus, stdio: ['ignore', 'pipe', 'ignore'] },
      );
      let out = '';
      ask.stdout.on('data', (c) => (out += c));
      ask.on('exit', () => done(out.includes('boolean true')));
    });
    if (owned) break;
    if (keyring.exitCode !== null || Date.now() > deadline) throw new Error('the test keyring did not start');
    await sleep(100);
  }
  return { address, children: [keyring, bus] };
}

/**
 * A throw-away home for the program: its own XDG folders, the recording opener first on PATH and a
 * private bus with an unlocked keyring (none with `keyring: false`: then the session has no bus at
 * all). With `desktop`, the session names a display, so that the program takes it to have a desktop
 * and hands made files to the opener (which stands in for that desktop; nothing is ever drawn);
 * without it the program runs as on a computer without a desktop. `env` is the environment to start
 * the program with; `close()` ends the bus and keyring and removes the folder.
 */
export async function throwAwayHome({ keyring: withKeyring = true, desktop = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'fernhive-e2e-'));
  const opener = recordingOpener(root);
  let env = cleanEnvironment(root, { PATH: `${opener.bin}:${process.env.PATH}`, ...(desktop ? { DISPLAY: ':99' } : {}) });
  let children = [];
  try {
    if (withKeyring) {
      const keyring = await startKeyring(env);
      children = keyring.children;
      env = { ...env, DBUS_SESSION_BUS_ADDRESS: keyring.address };
    }
  } catch (error) {
    rmSync(root, { recursive: true, force: true });
    throw error;
  }
  return {
    env,
    home: env.HOME,
    data: dataFolder(env.HOME),
    opened: () => (existsSync(opener.log) ? readFileSync(opener.log, 'utf8').split('\n').filter(Boolean) : []),
    openerEndsWith: (status) => writeFileSync(opener.status, `${status}\n`),
    async close() {
      for (const child of children) await stopChild(child, 5_000);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/**
 * Starts the program with `--browser` and `args` in `env` (through the command `through` when given,
 * which takes the program and its arguments); resolves once it printed its address line, with `url`
 * (that line's address), `origin`, `token`, `child`, `output()` (its standard error so far) and
 * `stop()` (SIGTERM, then waits; resolves with how it ended).
 */
export async function launch(env, { through = null, args: more = [], program = PROGRAM } = {}) {
  if (!existsSync(program)) throw new Error(`No program at ${program}: build the fernhive target first.`);
  const [command, args] = through ? [through, [program, '--browser', ...more]] : [program, ['--browser', ...more]];
  const child = spawn(command, args, { env, cwd: env.HOME, stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (c) => (errors += c));
  try {
    const [, url, port, token] = await firstLine(child, child.stdout, (line) => ADDRESS_LINE.exec(line), 'The program');
    return {
      url,
      origin: `http://127.0.0.1:${port}`,
      token,
      child,
      output: () => errors,
      stop: () => stopChild(child),
    };
  } catch (error) {
    await stopChild(child, 5_000);
    throw new Error(`${error.message}\n${errors}`);
  }
}

/**
 * Starts the program in a fresh home (after `seed(home)` filled it, when given) with the fake AI
 * service. The result holds `url`, `origin`, `home`, `data`, `ai`, `opened()` (the recording
 * opener's arguments so far), `openerEndsWith(status)` (the exit status of its later calls),
 * `output()` (the program's standard error), `page()` (a new Chromium page signed in through the
 * address) and `stop()` (resolves with how the program ended). `desktop` as for `throwAwayHome`.
 */
export async function startApp({ seed, desktop = false } = {}) {
  const ai = await startFakeAi();
  let place = null;
  let program = null;
  let browser = null;
  const end = async () => {
    await browser?.close();
    browser = null;
    const how = program ? await program.stop() : null;
    await place?.close();
    await ai.close();
    return how;
  };
  try {
    place = await throwAwayHome({ desktop });
    if (seed) await seed(place.home);
    program = await launch(place.env);
    browser = await openBrowser();
  } catch (error) {
    await end();
    throw error;
  }
  return {
    url: program.url,
    origin: program.origin,
    home: place.home,
    data: place.data,
    ai,
    opened: place.opened,
    openerEndsWith: place.openerEndsWith,
    output: program.output,
    async page({ viewport } = {}) {
      const page = await browser.newPage({ fakeClock: false, viewport });
      await page.addInitScript(recordCalls);
      await page.goto(program.url);
      await page.locator('.shell').first().waitFor();
      return page;
    },
    stop: end,
  };
}

/**
 * Calls a command through the page's bridge, as the screens do; rejects with its sentence. A command
 * that began the program's work answers with its record: the call settles as that work ends (told by
 * the event "work"), with its answer or its sentence, as the page's transport settles it.
 */
export function call(page, command, args = {}) {
  return page.evaluate(
    async ([c, a]) => {
      const bridge = window.__FERNHIVE_BRIDGE__;
      const isWork = (value) =>
        value !== null && typeof value === 'object' && Object.keys(value).length === 1 && typeof value.work?.id === 'string';
      try {
        const value = await bridge.invoke(c, a);
        if (!isWork(value)) return { ok: true, value };
        const ended = await new Promise((resolve) => {
          let stop = null;
          const end = (record) => {
            if (record?.id !== value.work.id || record.state === 'working') return;
            resolve(record);
            stop?.();
          };
          bridge.listen('work', end).then((unlisten) => {
            stop = unlisten;
            return bridge.invoke('work_state', { id: value.work.id }).then(end);
          });
        });
        if (ended.state === 'made') return { ok: true, value: ended.answer };
        return { ok: false, error: ended.error };
      } catch (error) {
        return { ok: false, error: typeof error === 'string' || Array.isArray(error) ? error : String(error?.message ?? error) };
      }
    },
    [command, args],
  ).then((r) => (r.ok ? r.value : Promise.reject(new Error(Array.isArray(r.error) ? r.error.join('\n') : r.error))));
}

/** Saves the fake service as the own AI service in Settings, as a person does; gives the section. */
export async function connectOwnService(page, ai, model = FAKE_MODEL) {
  await page.locator('nav.sidebar').getByRole('button', { name: 'Settings' }).click();
  const own = page.locator('.own-service');
  await page.getByLabel('Address').fill(ai.url);
  await page.getByLabel('Model name').fill(model);
  await own.getByRole('button', { name: 'Check and save' }).click();
  await own.getByText(`Requests go to ${ai.url}, using ${model}, with no key.`).waitFor();
  return own;
}

/** The commands the page sent so far, in order, with their arguments. */
export const sentCalls = (page, ...names) =>
  page.evaluate((names) => window.e2eCalls.filter(([c]) => names.length === 0 || names.includes(c)), names);

/** The page's calls as sent and settled, and the program's work as the page was told it, in one order. */
export const callOrder = (page) => page.evaluate(() => window.e2eOrder);

/** The channel messages the page received so far: [command, message]. */
export const receivedEvents = (page) => page.evaluate(() => window.e2eEvents);

/** Saves the fake service as the own AI service through the page's transport (for tests about other things). */
export const ownServiceByCall = (page, ai, model = FAKE_MODEL) => call(page, 'save_own_ai', { address: ai.url, model, key: '' });

/** Makes a project from an outcome card with the wizard; resolves on the project's screen. */
export async function newProject(page, { card, brief, name }) {
  await page.locator('nav.sidebar').getByRole('button', { name: /New project/ }).click();
  await page.getByRole('radio', { name: card }).click();
  await page.getByLabel('What would you like to achieve?').fill(brief);
  if (name) await page.getByLabel('Project name').fill(name);
  await page.getByRole('button', { name: 'Create project' }).click();
  await page.getByRole('tablist', { name: 'Project sections' }).waitFor();
}

/** "Review and approve", then "Approve and start" on the approval board. */
export async function approveAndStart(page) {
  await page.getByRole('button', { name: 'Review and approve' }).click();
  await page.getByRole('button', { name: /Approve and start/ }).click();
}

/** Waits until the page sent its `nth` (1-based) notify_run; resolves with its outcome. */
export async function nthRunEnd(page, nth = 1) {
  await page.waitForFunction((n) => window.e2eCalls.filter(([c, a]) => c === 'notify_run' && a.outcome !== 'waiting').length >= n, nth);
  const ends = await sentCalls(page, 'notify_run');
  return ends.filter(([, a]) => a.outcome !== 'waiting')[nth - 1][1].outcome;
}

/** Opens a project through the command palette, which leaves the screen on show as it is. */
export async function openByPalette(page, name) {
  await page.keyboard.press('Control+k');
  await page.getByRole('option', { name: new RegExp(name) }).first().click();
}

/** The notes of the channel's failed "finished" events so far (for assertion messages). */
export const failedNotes = (page) =>
  receivedEvents(page).then((events) => events.filter(([, e]) => e?.event === 'finished' && e.ok === false).map(([c, e]) => `${c}: ${e.note}`));

/**
 * The page's errors, without Chromium's console line for a refused call: the browser mode answers
 * a refusal with status 400, which Chromium logs as a failed resource.
 */
export const pageErrors = (page) =>
  page.errors.filter((e) => !/^Failed to load resource: the server responded with a status of 400/.test(e.message));

/**
 * The set-up of a test file over one program: before the tests, the app (with `seed`), one page and
 * the fake service saved as the own AI service through the transport, then `prepare(suite)`; after
 * them, everything ends.
 * The returned object holds `app` and `page` once the tests run.
 */
export function appSuite({ seed, desktop = false, prepare = async () => {} } = {}) {
  const suite = { app: null, page: null };
  // One hook: the test runner does not wait for one top-level hook before it starts the next.
  before(async () => {
    suite.app = await startApp({ seed, desktop });
    suite.page = await suite.app.page();
    await ownServiceByCall(suite.page, suite.app.ai);
    await prepare(suite);
  });
  after(async () => {
    await suite.app?.stop();
  });
  return suite;
}
