// The real program in browser mode, driven from Chromium: the page reaches the core through the
// bridge the program serves, without it shows that the core cannot be reached, and once the
// program that served it is gone shows only that the printed address must be opened, until the new
// address is pasted into it. Other local programs (a second web server the same browser visits, raw
// sockets, floods of connections or of page-file requests) get nothing that opens it and cannot keep
// the page out.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openProgramPage, programSuite, startProgram } from './kit.js';

const suite = programSuite();

// Calls the bridge from inside the page; resolves with { value } or { rejection }.
function invokeInPage(page, command, payload = {}) {
  return page.evaluate(
    async ([name, args]) => {
      try {
        return { value: await window.__FERNHIVE_BRIDGE__.invoke(name, args) };
      } catch (rejection) {
        return { rejection };
      }
    },
    [command, payload],
  );
}

// Runs a wave of no steps in the page: it starts and then fails at once (no project is open), so
// its events show whether the page's event stream works.
function waveInPage(page) {
  return page.evaluate(async () => {
    const bridge = window.__FERNHIVE_BRIDGE__;
    const events = [];
    const channel = new bridge.Channel();
    channel.onmessage = (message) => events.push(message);
    let atAnswer = null;
    let rejection = null;
    try {
      await bridge.invoke('run_wave', { engine: 'api', stageIds: [], onEvent: channel });
    } catch (error) {
      rejection = error;
    }
    atAnswer = events.map((event) => event.event);
    await new Promise((done) => setTimeout(done, 500));
    return { atAnswer, later: events.map((event) => event.event), rejection, finished: events.at(-1) };
  });
}

const allProjects = (page) => page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();

// One request to the program as any local program could send it; resolves with { status, body }.
function rawCall(port, headers, path = '/ipc/app_info', body = '{}') {
  return new Promise((done, fail) => {
    const sent = request({ host: '127.0.0.1', port, method: 'POST', path, headers }, (answer) => {
      let text = '';
      answer.on('data', (chunk) => (text += chunk));
      answer.on('end', () => done({ status: answer.statusCode, body: text }));
    });
    sent.on('error', fail);
    sent.end(body);
  });
}

// Waits (generously) until `check` holds.
async function until(check, what, ms = 30_000) {
  for (const end = Date.now() + ms; !check(); ) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

test('the page runs on the bridge, and the token leaves its address for the tab alone', async () => {
  const page = await openProgramPage(suite);
  await allProjects(page);
  const address = new URL(page.url());
  assert.equal(address.pathname, '/');
  assert.equal(address.search, '');
  assert.equal(address.hash, '', 'the token left the address bar');
  assert.equal(await page.evaluate(() => typeof window.__FERNHIVE_BRIDGE__?.invoke), 'function');
  assert.equal(await page.locator('.notice.preview-note').count(), 0);
  assert.equal(await page.locator('meta[name="fernhive-served"][content="app"]').count(), 1);
  assert.deepEqual(await page.context().cookies(), [], 'nothing the browser would send by itself');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('fernhive-token')), suite.program.token);
  // No band for another desktop's window buttons: the sidebar and the content start at the top.
  assert.equal(await page.locator('.window-chrome').count(), 0);
  const tops = await page.locator('.shell > *').evaluateAll((els) => els.map((el) => [el.className, el.getBoundingClientRect().top]));
  assert.deepEqual(tops, [['sidebar', 0], ['sash', 0], ['content', 0]]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a reload and a second tab of the printed address keep working, events included', async () => {
  const page = await openProgramPage(suite);
  await allProjects(page);
  await page.reload();
  await allProjects(page);
  const second = await page.context().newPage();
  await second.goto(suite.program.url);
  await allProjects(second);
  for (const [name, tab] of [['reloaded', page], ['second tab', second]]) {
    const info = await invokeInPage(tab, 'app_info');
    assert.equal(info.value?.version, '2.1.0', `${name}: ${info.rejection}`);
    const seen = await waveInPage(tab);
    assert.equal(seen.atAnswer[0], 'started', name);
    assert.equal(seen.atAnswer.at(-1), 'finished', name);
  }
  // The earlier form of the address still opens the page, sent on to the fragment form.
  const earlier = await page.context().newPage();
  await earlier.goto(`${suite.program.origin}/?token=${suite.program.token}`);
  await allProjects(earlier);
  assert.equal(new URL(earlier.url()).search, '');
  assert.equal((await invokeInPage(earlier, 'app_info')).value?.version, '2.1.0');
  assert.deepEqual(await page.context().cookies(), []);
  await page.context().close();
});

test('another local server the same browser visits afterwards receives nothing that opens Fernhive', async () => {
  const page = await openProgramPage(suite);
  await allProjects(page);
  assert.equal((await invokeInPage(page, 'app_info')).value?.version, '2.1.0');
  const seen = [];
  const other = createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'text/html', connection: 'close' });
    res.end('<!doctype html><title>Another server</title><script>fetch("/probe", { credentials: "include" });</script>');
  });
  await new Promise((done) => other.listen(0, '127.0.0.1', done));
  try {
    const visit = await page.context().newPage();
    await visit.goto(`http://127.0.0.1:${other.address().port}/`);
    await until(() => seen.some((entry) => entry.url === '/probe'), 'the other page\'s own request');
    assert.equal(JSON.stringify(seen).includes(suite.program.token), false, JSON.stringify(seen));
    assert.equal(await visit.evaluate(() => sessionStorage.getItem('fernhive-token')), null);
  } finally {
    other.closeAllConnections();
    await new Promise((done) => other.close(done));
  }
  // The cookie an earlier build set opens nothing any more, even with the page's own Host and Origin.
  const { port, origin, token } = suite.program;
  const replayed = await rawCall(port, { origin, 'content-type': 'application/json', cookie: `fernhive-${port}=${token}` });
  assert.equal(replayed.status, 401, replayed.body);
  await page.context().close();
});

test("a refused request is answered from its head, before any of its body arrives", async () => {
  const { port, origin, token } = suite.program;
  const cases = [
    ['a foreign Host', `Host: attacker.example\r\nOrigin: ${origin}\r\nx-fernhive-token: ${token}`, 403],
    ['no token', `Host: 127.0.0.1:${port}\r\nOrigin: ${origin}`, 401],
  ];
  for (const [name, fields, status] of cases) {
    const answer = await new Promise((done, fail) => {
      const socket = connect(port, '127.0.0.1');
      let text = '';
      const timer = setTimeout(() => {
        socket.destroy();
        fail(new Error(`${name}: no answer before the body`));
      }, 20_000);
      socket.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\r\n\r\n')) {
          clearTimeout(timer);
          socket.destroy();
          done(text);
        }
      });
      socket.on('error', () => {});
      socket.write(`POST /ipc/create_project HTTP/1.1\r\n${fields}\r\nContent-Length: ${300 * 1024 * 1024}\r\n\r\n`);
    });
    assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `), name);
  }
});

test('half-sent heads from other local programs never keep the page out', async () => {
  const sockets = [];
  try {
    // Unfinished heads without a token, from before the page opens: it needs connections of its own.
    for (let i = 0; i < 150; i += 1) {
      const socket = connect(suite.program.port, '127.0.0.1');
      socket.on('error', () => {});
      await new Promise((done) => socket.once('connect', done));
      socket.write(`POST /ipc/app_info HTTP/1.1\r\nHost: 127.0.0.1:${suite.program.port}\r\nX-Wait: `);
      sockets.push(socket);
    }
    const page = await openProgramPage(suite);
    await allProjects(page);
    const info = await invokeInPage(page, 'app_info');
    assert.equal(info.value?.version, '2.1.0', String(info.rejection));
    const seen = await waveInPage(page);
    assert.equal(seen.atAnswer.at(-1), 'finished');
    await page.context().close();
  } finally {
    for (const socket of sockets) socket.destroy();
  }
});

// Calls app_info `count` times from inside the page, one after another; resolves with each
// call's version or rejection.
function callsInPage(page, count) {
  return page.evaluate(async (times) => {
    const seen = [];
    for (let i = 0; i < times; i += 1) {
      try {
        seen.push((await window.__FERNHIVE_BRIDGE__.invoke('app_info')).version);
      } catch (rejection) {
        seen.push(String(rejection));
      }
    }
    return seen;
  }, count);
}

test("a flood of connections that never send a byte leaves every one of the page's calls answered", async () => {
  const page = await openProgramPage(suite);
  await allProjects(page);
  const open = [];
  let opened = 0;
  let flooding = true;
  // Opened without pause (a few hundred at once, at most 6,000 in all), never sending anything.
  const flood = (async () => {
    while (flooding && opened < 6000) {
      const socket = connect(suite.program.port, '127.0.0.1');
      socket.on('error', () => {});
      open.push(socket);
      opened += 1;
      if (open.length > 400) open.shift().destroy();
      if (opened % 20 === 0) await new Promise((done) => setImmediate(done));
    }
  })();
  try {
    await until(() => opened >= 600, 'the flood');
    const seen = await callsInPage(page, 150);
    assert.deepEqual([...new Set(seen)], ['2.1.0']);
  } finally {
    flooding = false;
    await flood;
    for (const socket of open) socket.destroy();
  }
  await page.context().close();
});

test("a burst of requests for the page's largest file holds up none of the page's calls", async () => {
  const page = await openProgramPage(suite);
  await allProjects(page);
  const files = await page.evaluate(() =>
    performance.getEntriesByType('resource').map((entry) => ({ url: entry.name, size: entry.decodedBodySize })),
  );
  const own = files.filter((file) => file.url.startsWith(suite.program.origin));
  const largest = own.reduce((a, b) => (b.size > a.size ? b : a));
  const path = new URL(largest.url).pathname;
  // Three hundred at once, without a token, as any local program could send them; repeated while
  // the page calls.
  const statuses = [];
  let bursting = true;
  const one = () =>
    new Promise((done) => {
      const sent = request({ host: '127.0.0.1', port: suite.program.port, path, agent: false }, (answer) => {
        answer.resume();
        answer.on('end', () => done(answer.statusCode));
      });
      sent.on('error', () => done('error'));
      sent.end();
    });
  const bursts = (async () => {
    for (let round = 0; bursting && round < 10; round += 1) {
      statuses.push(...(await Promise.all(Array.from({ length: 300 }, one))));
    }
  })();
  try {
    const seen = await callsInPage(page, 40);
    assert.deepEqual([...new Set(seen)], ['2.1.0']);
  } finally {
    bursting = false;
    await bursts;
  }
  // The burst is larger than the door's seats: what does not fit may be closed unanswered, the rest
  // gets the file.
  assert.ok(statuses.length >= 300);
  assert.ok(statuses.includes(200), `the largest file (${path}, ${largest.size} bytes) was served to the burst`);
  assert.deepEqual(statuses.filter((status) => status !== 200 && status !== 'error'), []);
  await page.context().close();
});

test('with the bridge script blocked the page says the core cannot be reached and shows no sample data', async () => {
  const page = await openProgramPage(suite, { block: ['**/__bridge.js'] });
  await page.getByRole('heading', { level: 1, name: 'Fernhive cannot reach its core' }).waitFor();
  assert.equal(await page.evaluate(() => window.__FERNHIVE_BRIDGE__ === undefined), true);
  assert.equal(await page.locator('.notice.preview-note').count(), 0);
  assert.equal(await page.getByText('All projects').count(), 0);
  await page.context().close();
});

test('commands answer through the bridge; unknown and refused ones reject with their sentences', async () => {
  const page = await openProgramPage(suite);
  const info = await invokeInPage(page, 'app_info');
  assert.equal(info.rejection, undefined);
  assert.equal(typeof info.value, 'object');
  assert.equal(info.value.version, '2.1.0');
  const cases = [
    ['no_such_command', 'Command no_such_command not found'],
    ['plugin:window|set_title', 'Command plugin:window|set_title not allowed by ACL'],
  ];
  for (const [command, sentence] of cases) assert.deepEqual(await invokeInPage(page, command, {}), { rejection: sentence }, command);
  await page.context().close();
});

test("a run command's events arrive in order, all before its answer", async () => {
  const page = await openProgramPage(suite);
  const seen = await waveInPage(page);
  // Started, any progress lines of the run's pulse, then finished.
  assert.equal(seen.atAnswer[0], 'started');
  assert.equal(seen.atAnswer.at(-1), 'finished');
  assert.deepEqual(seen.later, seen.atAnswer, 'nothing arrived after the answer');
  assert.equal(seen.finished.ok, false);
  assert.equal(typeof seen.rejection, 'string');
  assert.equal(seen.finished.note, seen.rejection);
  await page.context().close();
});

test('a file arrives as raw bytes under its decoded name', async () => {
  const page = await openProgramPage(suite);
  const created = await invokeInPage(page, 'create_project', { name: 'bytes-check', brief: 'A brief.' });
  assert.equal(created.rejection, undefined, String(created.rejection));
  const name = 'Q3 notes (final) é.txt';
  const text = 'first line\r\nsecond line ünïcode\n';
  const added = await page.evaluate(
    async ([fileName, body]) => {
      const bytes = new TextEncoder().encode(body);
      try {
        return {
          value: await window.__FERNHIVE_BRIDGE__.invoke('add_source_bytes', bytes, {
            headers: { name: encodeURIComponent(fileName) },
          }),
        };
      } catch (rejection) {
        return { rejection };
      }
    },
    [name, text],
  );
  assert.equal(added.rejection, undefined, String(added.rejection));
  const [source] = added.value.added;
  assert.equal(source.name, name);
  const sent = Buffer.from(text, 'utf8');
  assert.equal(source.bytes, sent.length);
  const kept = readFileSync(
    join(suite.program.home, '.local', 'share', 'app.fernhive.mac', 'projects', 'bytes-check', 'sources', source.id, 'original.txt'),
  );
  assert.deepEqual(kept, sent, 'the bytes are kept exactly as sent');
  await page.context().close();
});

// What an open tab says once the program at its address was started again.
const RESTARTED =
  'Fernhive was restarted, so this tab no longer reaches it. Paste the new address it printed when it started into the address bar.';

// The page shows only the sentence that says what to do: no frame, sidebar, poll error or buttons.
async function expectOnlyTheLostSentence(page) {
  const alert = page.locator('.notice.error[role="alert"]');
  await alert.filter({ hasText: 'address it printed when it started' }).waitFor();
  assert.equal(await alert.count(), 1);
  assert.equal(await page.locator('nav.sidebar').count(), 0);
  assert.equal(await page.getByRole('button').count(), 0);
  assert.equal(await page.getByText('Decision alerts could not be checked').count(), 0);
}

test('a tab left open while the program is started again shows only that its printed address must be opened, until the new address is pasted into it', async () => {
  const home = mkdtempSync(join(tmpdir(), 'fernhive-app-restart-'));
  let first = null;
  let second = null;
  try {
    first = await startProgram({ home });
    const page = await suite.browser.newPage({ fakeClock: false });
    await page.goto(first.url);
    await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
    assert.equal(await first.stop(), 0);
    first = null;
    // Started again on the same port: the tab's calls reach a program that does not know its token.
    second = await startProgram({ home, port: new URL(page.url()).port });
    await expectOnlyTheLostSentence(page);
    // Whatever the tab met while no program ran, it ends by saying that Fernhive was restarted.
    await page.locator('.notice.error', { hasText: 'Fernhive was restarted' }).waitFor({ timeout: 120_000 });
    assert.equal(await page.locator('.notice.error').textContent(), RESTARTED);
    // The new address pasted into the same tab (only its fragment differs): the tab works again.
    await page.goto(second.url);
    await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor({ timeout: 120_000 });
    assert.equal((await invokeInPage(page, 'app_info')).value?.version, '2.1.0');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('fernhive-token')), second.token);
    await page.context().close();
  } finally {
    await first?.stop();
    await second?.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a call the program refuses for want of the token it took before leaves only the sentence that Fernhive was restarted', async () => {
  const page = await openProgramPage(suite);
  await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
  // As a program started again on the same port answers a token it never printed.
  await page.route('**/ipc/attention_status', (route) =>
    route.fulfill({ status: 401, contentType: 'text/plain', body: 'Open Fernhive from the address it printed when it started.' }),
  );
  await expectOnlyTheLostSentence(page);
  assert.equal(await page.locator('.notice.error').textContent(), RESTARTED);
  await page.context().close();
});

test('a termination signal quits the program with code 0', async () => {
  assert.equal(await suite.program.stop(), 0, suite.program.stderr());
});
