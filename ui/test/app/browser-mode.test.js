// The real program in browser mode, driven from Chromium: the page reaches the core through the
// bridge the program serves, and without it shows that the core cannot be reached.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { openProgramPage, programSuite } from './kit.js';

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

test('the page runs on the bridge, and the token leaves its address', async () => {
  const page = await openProgramPage(suite);
  const address = new URL(page.url());
  assert.equal(address.pathname, '/');
  assert.equal(address.search, '');
  await page.getByRole('heading', { level: 1, name: 'All projects' }).waitFor();
  assert.equal(await page.evaluate(() => typeof window.__FERNHIVE_BRIDGE__?.invoke), 'function');
  assert.equal(await page.locator('.notice.preview-note').count(), 0);
  assert.equal(await page.locator('meta[name="fernhive-served"][content="app"]').count(), 1);
  // No band for another desktop's window buttons: the sidebar and the content start at the top.
  assert.equal(await page.locator('.window-chrome').count(), 0);
  const tops = await page.locator('.shell > *').evaluateAll((els) => els.map((el) => [el.className, el.getBoundingClientRect().top]));
  assert.deepEqual(tops, [['sidebar', 0], ['sash', 0], ['content', 0]]);
  assert.deepEqual(page.errors, []);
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
  // A wave of no steps starts and then fails at once: no project is open.
  const seen = await page.evaluate(async () => {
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

test('a termination signal quits the program with code 0', async () => {
  assert.equal(await suite.program.stop(), 0, suite.program.stderr());
});
