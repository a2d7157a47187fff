import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

// The program's bridge script, run in a small window of our own whose fetch, EventSource, timers
// and session storage are fakes the test drives by hand.
const SCRIPT = readFileSync(new URL('../../../shell/bridge.js', import.meta.url), 'utf8');
const TOKEN = '0123456789abcdef'.repeat(2);

function loadBridge(protocol, { hash = '', storage = new Map(), script = SCRIPT } = {}) {
  const requests = [];
  const streams = [];
  const dispatched = [];
  const replaced = [];
  const timers = [];
  const listeners = new Map();
  let reloads = 0;
  class FakeEventSource {
    constructor(url) {
      this.url = url;
      this.onmessage = null;
      this.closed = false;
      streams.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  const location = { protocol, hash, pathname: '/', search: '', reload: () => (reloads += 1) };
  const win = {
    location,
    history: {
      state: null,
      replaceState(state, title, url) {
        replaced.push(url);
        location.hash = '';
      },
    },
    sessionStorage: {
      getItem: (key) => (storage.has(key) ? storage.get(key) : null),
      setItem: (key, value) => storage.set(key, String(value)),
    },
    URLSearchParams,
    crypto: webcrypto,
    console,
    setTimeout: (run) => timers.push(run),
    clearTimeout() {},
    EventSource: FakeEventSource,
    Uint8Array,
    ArrayBuffer,
    fetch(url, init) {
      return new Promise((resolve) => requests.push({ url, init, resolve }));
    },
    CustomEvent: class {
      constructor(type, init) {
        this.type = type;
        this.detail = init?.detail;
      }
    },
    dispatchEvent(event) {
      dispatched.push({ type: event.type, detail: event.detail });
      return true;
    },
    addEventListener(type, listener) {
      listeners.set(type, [...(listeners.get(type) || []), listener]);
    },
  };
  win.window = win;
  vm.createContext(win);
  vm.runInContext(script, win);
  // Runs the timers set so far (the stream's pauses before it opens again).
  const runTimers = () => timers.splice(0).forEach((run) => run());
  // The address bar changes to `hash` without a load, as when an address is pasted into the tab.
  const pasteHash = (given) => {
    location.hash = given;
    for (const listener of listeners.get('hashchange') || []) listener({});
  };
  return {
    bridge: win.__FERNHIVE_BRIDGE__,
    requests,
    streams,
    replaced,
    storage,
    runTimers,
    dispatched,
    pasteHash,
    reloads: () => reloads,
  };
}

// Fails the newest request as a connection closed without an answer does, and every one the call
// sends again after its pause, until the call settles; gives how many were sent.
async function failEveryTry(call, requests, runTimers) {
  let settled = false;
  call.then(
    () => (settled = true),
    () => (settled = true),
  );
  let tries = 0;
  for (let seen = requests.length - 1; !settled; ) {
    await tick();
    if (requests.length > seen) {
      tries += 1;
      requests[seen].resolve(Promise.reject(new TypeError('Failed to fetch')));
      seen += 1;
    }
    await tick();
    runTimers();
  }
  return tries;
}

function answer(request, { status = 200, body = 'null', events = null } = {}) {
  request.resolve({
    ok: status >= 200 && status < 300,
    status,
    headers: { get: (name) => (name === 'x-fernhive-events' && events !== null ? String(events) : null) },
    text: async () => body,
    json: async () => JSON.parse(body),
  });
}

// Values made inside the script's own realm, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

const tick = () => new Promise((resolve) => setImmediate(resolve));

describe('bridge script', () => {
  test('in the window a call goes to the ipc scheme and settles after its counted messages, in order', async () => {
    const { bridge, requests } = loadBridge('app:');
    const channel = new bridge.Channel();
    const seen = [];
    channel.onmessage = (message) => seen.push(message);
    let settled = null;
    const call = bridge.invoke('run_stage', { stageId: 's 1', onEvent: channel }).then((value) => {
      settled = value;
      return value;
    });
    await tick();
    assert.equal(requests.length, 1);
    assert.equal(requests[0].url, 'ipc://localhost/run_stage');
    assert.equal(requests[0].init.method, 'POST');
    assert.deepEqual(JSON.parse(requests[0].init.body), { stageId: 's 1', onEvent: channel.id });
    assert.ok(Number.isSafeInteger(channel.id));

    bridge.__deliver([[channel.id, 2, '{"event":"finished","ok":true}']]);
    answer(requests[0], { body: '"done"', events: 2 });
    await tick();
    assert.equal(settled, null, 'the answer waits for the first message');
    assert.deepEqual(seen, []);

    bridge.__deliver([[channel.id, 1, '{"event":"started"}'], [12345, 1, '"not ours"']]);
    assert.equal(await call, 'done');
    assert.deepEqual(plain(seen), [{ event: 'started' }, { event: 'finished', ok: true }]);

    bridge.__deliver([[channel.id, 3, '"late"']]);
    assert.equal(seen.length, 2, 'a settled call forgets its channel');
  });

  test('rejections carry the sentence, a list of sentences, or the text', async () => {
    const { bridge, requests } = loadBridge('app:');
    const cases = [
      { body: '"Command nope not found"', want: 'Command nope not found' },
      { body: '["one","two"]', want: ['one', 'two'] },
      { body: 'not json', want: 'not json' },
    ];
    for (const { body, want } of cases) {
      const call = bridge.invoke('nope', {});
      await tick();
      answer(requests.at(-1), { status: 400, body });
      await assert.rejects(call, (error) => {
        assert.deepEqual(plain(error), want);
        return true;
      });
    }
    const failing = loadBridge('app:');
    failing.requests.length = 0;
    const call = failing.bridge.invoke('app_info');
    await tick();
    assert.equal(await failEveryTry(call, failing.requests, failing.runTimers), 1, 'the window sends a call once');
    await assert.rejects(call, (error) => {
      assert.equal(error, "Fernhive's core cannot be reached, so app_info did not run.");
      return true;
    });
  });

  test('in the window every call carries the key the window wrote into the script', async () => {
    const key = 'fedcba9876543210'.repeat(2);
    const { bridge, requests } = loadBridge('app:', { script: SCRIPT.replace('__FERNHIVE_WINDOW_KEY__', key) });
    bridge.invoke('app_info', {}, { headers: { 'x-fernhive-token': 'not mine' } });
    await tick();
    assert.equal(requests[0].init.headers['x-fernhive-token'], key);
  });

  test('in the browser the token comes from the fragment, leaves the address, and goes with every call', async () => {
    const first = loadBridge('http:', { hash: `#token=${TOKEN}` });
    assert.equal(first.storage.get('fernhive-token'), TOKEN);
    assert.deepEqual(first.replaced, ['/'], 'the fragment left the address bar');
    assert.equal(first.requests[0].url, '/ticket');
    assert.equal(first.requests[0].init.method, 'POST');
    assert.equal(first.requests[0].init.headers['x-fernhive-token'], TOKEN);
    first.bridge.invoke('app_info');
    await tick();
    assert.equal(first.requests[1].url, '/ipc/app_info');
    assert.equal(first.requests[1].init.headers['x-fernhive-token'], TOKEN);

    // A reload of the tab: no fragment, the tab's own storage.
    const reloaded = loadBridge('http:', { storage: first.storage });
    assert.deepEqual(reloaded.replaced, []);
    reloaded.bridge.invoke('app_info');
    await tick();
    assert.equal(reloaded.requests.at(-1).init.headers['x-fernhive-token'], TOKEN);

    // Something that is not a token is neither kept nor sent.
    const odd = loadBridge('http:', { hash: '#token=../../x' });
    assert.equal(odd.storage.size, 0);
    assert.equal(odd.requests[0].init.headers['x-fernhive-token'], '');
  });

  test('in the browser a call names its page stream, and messages come over that stream', async () => {
    const { bridge, requests, streams } = loadBridge('http:', { hash: `#token=${TOKEN}` });
    answer(requests[0], { body: '{"ticket":"t1"}' });
    await tick();
    assert.equal(streams.length, 1);
    const [, stream, query] = /^\/channel\/([0-9a-f]{32})\?(.*)$/.exec(streams[0].url);
    assert.equal(query, 'ticket=t1');

    const channel = new bridge.Channel();
    const seen = [];
    channel.onmessage = (message) => seen.push(message);
    const call = bridge.invoke('ask_step', { onEvent: channel });
    await tick();
    assert.equal(requests[1].url, '/ipc/ask_step');
    assert.equal(requests[1].init.headers['x-fernhive-stream'], stream);
    streams[0].onmessage({ data: JSON.stringify([channel.id, 1, '{"event":"started"}']), lastEventId: '1' });
    answer(requests[1], { body: '{"answer":"yes"}', events: 1 });
    assert.deepEqual(plain(await call), { answer: 'yes' });
    assert.deepEqual(plain(seen), [{ event: 'started' }]);
  });

  test('in the browser a refused token or a program that is gone tells the page once that the tab lost it', async () => {
    const cases = [
      ['refused token', (call, requests) => answer(requests.at(-1), { status: 401, body: 'Open Fernhive from the address it printed when it started.' }),
        'Open Fernhive from the address it printed when it started.'],
      ['no program', (call, requests, runTimers) => failEveryTry(call, requests, runTimers),
        'Fernhive is not running at this address any more. Open the address it printed when it started.'],
    ];
    for (const [name, fail, sentence] of cases) {
      const { bridge, requests, dispatched, runTimers } = loadBridge('http:');
      for (let i = 0; i < 2; i += 1) {
        const call = bridge.invoke('attention_status', {});
        await tick();
        await fail(call, requests, runTimers);
        await assert.rejects(call);
      }
      assert.deepEqual(dispatched, [{ type: 'fernhive:lost', detail: sentence }], name);
    }
    // Any other refusal is only the command's own.
    const other = loadBridge('http:');
    const call = other.bridge.invoke('open_project', {});
    await tick();
    answer(other.requests.at(-1), { status: 400, body: '"there is no project named x"' });
    await assert.rejects(call);
    assert.deepEqual(other.dispatched, []);
    // The window never loses its program this way.
    const window = loadBridge('app:');
    const windowCall = window.bridge.invoke('app_info');
    await tick();
    answer(window.requests[0], { status: 401, body: 'no' });
    await assert.rejects(windowCall);
    assert.deepEqual(window.dispatched, []);
  });

  test('in the browser a tab whose program was started again at its address says so and asks for the new address', async () => {
    const gone = 'Fernhive is not running at this address any more. Open the address it printed when it started.';
    const restarted =
      'Fernhive was restarted, so this tab no longer reaches it. Paste the new address it printed when it started into the address bar.';
    const refusal = { status: 401, body: 'Open Fernhive from the address it printed when it started.' };
    const { bridge, requests, streams, dispatched, runTimers, storage } = loadBridge('http:', { hash: `#token=${TOKEN}` });
    answer(requests[0], { body: '{"ticket":"t1"}' });
    await tick();
    // The program ends: a call reaches nothing.
    const call = bridge.invoke('attention_status', {});
    await tick();
    await failEveryTry(call, requests, runTimers);
    await assert.rejects(call);
    assert.deepEqual(plain(dispatched.map((d) => d.detail)), [gone]);
    // It starts again on the same port: the page's stream opens again, and the new program refuses
    // the token the old one took.
    streams[0].onerror();
    runTimers();
    await tick();
    assert.equal(requests.at(-1).url, '/ticket');
    answer(requests.at(-1), refusal);
    await tick();
    assert.deepEqual(plain(dispatched.map((d) => d.detail)), [gone, restarted]);
    const asked = requests.length;
    runTimers();
    await tick();
    assert.equal(requests.length, asked, 'the stream stops asking once the token is known to be out of date');

    // A reload of the tab still knows that its token was taken once; a call refused says the same.
    const reloaded = loadBridge('http:', { storage });
    const refused = reloaded.bridge.invoke('app_info');
    await tick();
    answer(reloaded.requests.at(-1), refusal);
    await assert.rejects(refused);
    assert.deepEqual(plain(reloaded.dispatched), [{ type: 'fernhive:lost', detail: restarted }]);
  });

  test('in the browser a call that got no answer is sent again under its id before the program counts as gone', async () => {
    const { bridge, requests, runTimers, dispatched } = loadBridge('http:', { hash: `#token=${TOKEN}` });
    const channel = new bridge.Channel();
    const call = bridge.invoke('run_stage', { stageId: 's', onEvent: channel });
    await tick();
    const first = requests.at(-1);
    first.resolve(Promise.reject(new TypeError('Failed to fetch')));
    await tick();
    runTimers();
    await tick();
    const again = requests.at(-1);
    assert.notEqual(again, first, 'sent again');
    assert.match(first.init.headers['x-fernhive-call'], /^[0-9a-f]{32}$/);
    assert.equal(again.init.headers['x-fernhive-call'], first.init.headers['x-fernhive-call'], 'under the same id');
    assert.equal(again.init.body, first.init.body);
    answer(again, { body: '"ran once"' });
    assert.equal(await call, 'ran once');
    assert.deepEqual(dispatched, []);

    // Every call has an id of its own; a call that never gets an answer is sent four times in all.
    const other = bridge.invoke('app_info');
    await tick();
    assert.notEqual(requests.at(-1).init.headers['x-fernhive-call'], first.init.headers['x-fernhive-call']);
    assert.equal(await failEveryTry(other, requests, runTimers), 4);
    await assert.rejects(other);
    assert.equal(dispatched.length, 1);
  });

  test('in the browser a new address pasted into an open tab is taken up at once', async () => {
    const NEW = 'fedcba9876543210'.repeat(2);
    const tab = loadBridge('http:', { hash: `#token=${TOKEN}` });
    tab.pasteHash(`#token=${TOKEN}`);
    assert.equal(tab.reloads(), 0, 'the same address only leaves the address bar');
    assert.deepEqual(tab.replaced, ['/', '/']);
    tab.pasteHash('#token=not-a-token');
    assert.equal(tab.reloads(), 0);
    tab.pasteHash(`#token=${NEW}`);
    assert.equal(tab.storage.get('fernhive-token'), NEW);
    assert.equal(tab.reloads(), 1, 'the tab loads again with its new token');
    // The load that follows takes the new token from the tab's storage.
    const reloaded = loadBridge('http:', { storage: tab.storage });
    reloaded.bridge.invoke('app_info');
    await tick();
    assert.equal(reloaded.requests.at(-1).init.headers['x-fernhive-token'], NEW);
  });

  test('in the browser the stream comes back after a failure with a new ticket, naming the last event', async () => {
    const { requests, streams, runTimers } = loadBridge('http:', { hash: `#token=${TOKEN}` });
    answer(requests[0], { status: 401, body: '"Open Fernhive from the address it printed when it started."' });
    await tick();
    assert.equal(streams.length, 0, 'no stream without a ticket');
    runTimers();
    answer(requests[1], { body: '{"ticket":"t2"}' });
    await tick();
    assert.equal(streams.length, 1);
    streams[0].onmessage({ data: '[1,1,"x"]', lastEventId: '7' });
    streams[0].onerror();
    assert.equal(streams[0].closed, true, 'a spent ticket is not shown again');
    runTimers();
    assert.equal(requests[2].url, '/ticket');
    answer(requests[2], { body: '{"ticket":"t3"}' });
    await tick();
    assert.equal(streams.length, 2);
    assert.match(streams[1].url, /\?ticket=t3&last=7$/);
  });

  test('raw bytes go as they are with the name header', async () => {
    const { bridge, requests } = loadBridge('app:');
    const bytes = new Uint8Array([0, 255, 10]);
    const call = bridge.invoke('add_source_bytes', bytes, { headers: { name: 'a%20b.txt' } });
    await tick();
    assert.equal(requests[0].url, 'ipc://localhost/add_source_bytes');
    assert.equal(requests[0].init.body, bytes);
    assert.equal(requests[0].init.headers.name, 'a%20b.txt');
    assert.equal(requests[0].init.headers['content-type'], 'application/octet-stream');
    answer(requests[0], { body: '{"added":1}' });
    assert.deepEqual(plain(await call), { added: 1 });
  });

  test('command keys are percent-encoded', async () => {
    const { bridge, requests } = loadBridge('app:');
    bridge.invoke('plugin:window|start_dragging');
    await tick();
    assert.equal(requests[0].url, 'ipc://localhost/plugin%3Awindow%7Cstart_dragging');
  });

  test('drop listeners hear every drop until they unlisten', async () => {
    const { bridge, requests } = loadBridge('app:');
    const heard = [];
    const listening = bridge.listenDragDrop((event) => heard.push(event));
    await tick();
    assert.equal(requests[0].url, 'ipc://localhost/plugin%3Aevent%7Clisten');
    const sent = JSON.parse(requests[0].init.body);
    assert.equal(sent.event, 'drag-drop');
    answer(requests[0], { body: '7' });
    const unlisten = await listening;

    bridge.__deliver([[sent.handler, 1, '{"type":"enter","paths":["/tmp/a"]}']]);
    bridge.__deliver([[sent.handler, 2, '{"type":"drop","paths":["/tmp/a"]}']]);
    assert.deepEqual(plain(heard), [
      { type: 'enter', paths: ['/tmp/a'] },
      { type: 'drop', paths: ['/tmp/a'] },
    ]);

    const ending = unlisten();
    await tick();
    assert.deepEqual(JSON.parse(requests[1].init.body), { event: 'drag-drop', eventId: 7 });
    answer(requests[1]);
    await ending;
    bridge.__deliver([[sent.handler, 3, '{"type":"leave","paths":[]}']]);
    assert.equal(heard.length, 2);
  });

  test('the bridge cannot be replaced by the page', () => {
    const { bridge } = loadBridge('app:');
    assert.ok(Object.isFrozen(bridge));
  });
});
