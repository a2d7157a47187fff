import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  BRIDGE_KEY,
  LOST_EVENT,
  SERVED_MARKER,
  createTransport,
  encodeFileName,
  isSafetyStop,
  safetyStopWording,
  transportMode,
  waveFailures,
} from '../../src/transport.js';

// A bridge that records what the page sends and answers from a table.
function fakeBridge(answers = {}) {
  const sent = [];
  class Channel {
    onmessage = null;
  }
  const bridge = {
    Channel,
    sent,
    dropHandler: null,
    unlistened: 0,
    async invoke(command, payload, options) {
      sent.push({ command, payload, options });
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      if (typeof answer === 'function') return answer(payload);
      return answer;
    },
    async listenDragDrop(handler) {
      bridge.dropHandler = handler;
      return () => {
        bridge.unlistened += 1;
      };
    },
  };
  return bridge;
}

const desktop = (bridge) => ({ location: { protocol: 'fernhive:' }, [BRIDGE_KEY]: bridge });

// A window whose document answers the served-marker query as given.
const page = (protocol, { marker = false, bridge = null } = {}) => ({
  location: { protocol },
  document: { querySelector: (selector) => (marker && selector === SERVED_MARKER ? { name: 'fernhive-served' } : null) },
  ...(bridge ? { [BRIDGE_KEY]: bridge } : {}),
});

test('mode: the bridge wins; the served marker without it is unreachable; otherwise the protocol decides', () => {
  const cases = [
    ['bridge in the window', desktop(fakeBridge()), 'desktop'],
    ['bridge and marker in browser mode', page('http:', { marker: true, bridge: fakeBridge() }), 'desktop'],
    ['marker without bridge over http', page('http:', { marker: true }), 'unreachable'],
    ['marker without bridge in the window', page('app:', { marker: true }), 'unreachable'],
    ['plain http', page('http:'), 'preview'],
    ['plain https', { location: { protocol: 'https:' } }, 'preview'],
    ['a file', { location: { protocol: 'file:' } }, 'preview'],
    ['another scheme', { location: { protocol: 'fernhive:' } }, 'unreachable'],
    ['about:', { location: { protocol: 'about:' } }, 'unreachable'],
    ['a document that throws', { location: { protocol: 'http:' }, document: { querySelector: () => { throw new Error('x'); } } }, 'preview'],
    ['no window', undefined, 'unreachable'],
  ];
  for (const [name, win, mode] of cases) assert.equal(transportMode(win), mode, name);
});

describe('with the bridge', () => {
  test('call hands the command and its arguments over and gives back the answer or rejection unchanged', async () => {
    const bridge = fakeBridge({ get_state: { ok: 1 }, open_project: new Error('No such project') });
    const transport = createTransport({ win: desktop(bridge) });
    assert.equal(transport.mocked, false);
    assert.deepEqual(await transport.call('get_state'), { ok: 1 });
    await assert.rejects(transport.call('open_project', { id: 'p1' }), (e) => e === 'No such project');
    assert.deepEqual(
      bridge.sent.map((s) => [s.command, s.payload]),
      [
        ['get_state', {}],
        ['open_project', { id: 'p1' }],
      ],
    );
  });

  test('run passes a channel as onEvent whose handler receives the events', async () => {
    const events = [];
    const bridge = fakeBridge({
      run_stage: (payload) => {
        payload.onEvent.onmessage({ event: 'started', engine: 'api', what: 'draft' });
        payload.onEvent.onmessage({ event: 'finished', ok: true, note: '' });
        return { ok: true };
      },
    });
    const transport = createTransport({ win: desktop(bridge) });
    assert.deepEqual(await transport.run('run_stage', { stage: 'draft' }, (e) => events.push(e.event)), { ok: true });
    assert.deepEqual(events, ['started', 'finished']);
    assert.equal(bridge.sent[0].payload.stage, 'draft');
    assert.ok(bridge.sent[0].payload.onEvent instanceof bridge.Channel);
  });

  test('a wave with failed steps rejects with one line per failed step, in answer order', async () => {
    const cases = [
      [[{ stage: 'draft', ok: true, note: '' }, { stage: 'check', ok: false, note: 'timed out' }], 'check: timed out'],
      [[{ stage: 'a', ok: false, note: 'x' }, { stage: 'b', ok: false, note: 'y' }], 'a: x\nb: y'],
      [[{ stage: 'a', note: 'no ok field' }, { stage: 'b', ok: 0, note: 'falsy' }], null],
    ];
    for (const [answer, rejection] of cases) {
      const transport = createTransport({ win: desktop(fakeBridge({ run_wave: answer })) });
      const result = transport.run('run_wave', { stages: [] }, () => {});
      if (rejection === null) assert.deepEqual(await result, answer);
      else await assert.rejects(result, (e) => e === rejection);
    }
    // Only waves are checked.
    const other = createTransport({ win: desktop(fakeBridge({ review: [{ stage: 'a', ok: false, note: 'x' }] })) });
    assert.deepEqual(await other.run('review', {}, () => {}), [{ stage: 'a', ok: false, note: 'x' }]);
  });

  test('a file goes as raw bytes with its name percent-encoded in one header', async () => {
    const bridge = fakeBridge({ add_source_bytes: { id: 's1' } });
    const transport = createTransport({ win: desktop(bridge) });
    const file = new File([new Uint8Array([1, 2, 3])], 'Q3 report (final).pdf');
    assert.deepEqual(await transport.addFile(file), { id: 's1' });
    const { payload, options } = bridge.sent[0];
    assert.ok(payload instanceof Uint8Array);
    assert.deepEqual([...payload], [1, 2, 3]);
    assert.deepEqual(options, { headers: { name: 'Q3%20report%20(final).pdf' } });
  });

  test('dropped files: a drop gives its paths, hovering gives none and true, leaving gives none and false', async () => {
    const bridge = fakeBridge();
    const transport = createTransport({ win: desktop(bridge) });
    const calls = [];
    const stop = transport.onDrop((paths, hovering) => calls.push([paths, hovering]));
    await Promise.resolve();
    bridge.dropHandler({ type: 'enter', paths: ['/home/you/a.pdf'] });
    bridge.dropHandler({ type: 'over', paths: [] });
    bridge.dropHandler({ type: 'drop', paths: ['/home/you/a.pdf'] });
    bridge.dropHandler({ type: 'leave', paths: [] });
    assert.deepEqual(calls, [
      [[], true],
      [[], true],
      [['/home/you/a.pdf'], false],
      [[], false],
    ]);
    await new Promise((done) => setTimeout(done, 0));
    stop();
    assert.equal(bridge.unlistened, 1);
  });
});

describe('the program\'s long work', () => {
  // A bridge whose program tells work events to the page's listener.
  function workBridge(answers) {
    const bridge = fakeBridge(answers);
    bridge.workHandler = null;
    bridge.listen = async (event, handler) => {
      if (event === 'work') bridge.workHandler = handler;
      return () => {};
    };
    return bridge;
  }
  const begun = (id) => ({ work: { id, kind: 'final_files', key: '', state: 'working' } });

  test('a call that began work settles with its answer once the program tells its end; no call is held meanwhile', async () => {
    const bridge = workBridge({ final_files: begun('w1'), work_state: { id: 'w1', state: 'working' } });
    const transport = createTransport({ win: desktop(bridge) });
    let settled = false;
    const answer = transport.call('final_files', {}).then((value) => {
      settled = true;
      return value;
    });
    // The program's call was answered at once; the page waits for the event, not for a call.
    await new Promise((done) => setImmediate(done));
    assert.equal(settled, false);
    assert.deepEqual(bridge.sent.map((s) => s.command), ['final_files', 'work_state']);
    bridge.workHandler({ id: 'w1', kind: 'final_files', project: 'demo', state: 'made', answer: { files: [] } });
    assert.deepEqual(await answer, { files: [] });
  });

  test('a refused or stopped work rejects with its sentence; one that ended before the call was answered is not missed', async () => {
    const bridge = workBridge({
      export_package: begun('w2'),
      work_state: (payload) => (payload.id === 'w3' ? { id: 'w3', state: 'made', answer: 'early' } : { id: payload.id, state: 'working' }),
      export_run_report: begun('w3'),
      export_client_files: begun('w4'),
    });
    const transport = createTransport({ win: desktop(bridge) });
    const refused = transport.call('export_package', {});
    await new Promise((done) => setImmediate(done));
    bridge.workHandler({ id: 'w2', state: 'refused', error: 'The package holds a secret' });
    await assert.rejects(refused, (e) => e === 'The package holds a secret');
    // Ended before its call was answered: the program's record answers.
    assert.equal(await transport.call('export_run_report', {}), 'early');
    // Told before: remembered.
    bridge.workHandler({ id: 'w4', state: 'made', answer: 4 });
    assert.equal(await transport.call('export_client_files', {}), 4);
  });

  test('onWork hears every change; works lists the open project\'s work', async () => {
    const bridge = workBridge({ work_list: { works: [{ id: 'w1', kind: 'package', state: 'working' }] } });
    const transport = createTransport({ win: desktop(bridge) });
    const heard = [];
    const stop = transport.onWork((record) => heard.push(record.state));
    await new Promise((done) => setImmediate(done));
    bridge.workHandler({ id: 'w1', state: 'working' });
    bridge.workHandler({ id: 'w1', state: 'made', answer: null });
    stop();
    bridge.workHandler({ id: 'w5', state: 'working' });
    assert.deepEqual(heard, ['working', 'made']);
    assert.deepEqual(await transport.works(), { works: [{ id: 'w1', kind: 'package', state: 'working' }] });
  });

  test('an answer that only looks like work in part is given as it is', async () => {
    const bridge = workBridge({ a: { work: { id: 'w1' } }, b: { work: { id: 'w1', state: 'working' }, more: 1 } });
    const transport = createTransport({ win: desktop(bridge) });
    assert.deepEqual(await transport.call('a'), { work: { id: 'w1' } });
    assert.deepEqual(await transport.call('b'), { work: { id: 'w1', state: 'working' }, more: 1 });
  });
});

describe('without the bridge', () => {
  test('in a plain browser the responder answers calls, runs and files', async () => {
    const seen = [];
    const responder = {
      call: async (command, args) => (seen.push(['call', command, args]), 'answer'),
      rehearseStep: async (command, args, handler) => (handler({ event: 'finished', ok: true, note: '' }), seen.push(['step', command]), { ok: true }),
      rehearseWave: async (args, handler) => (seen.push(['wave']), [{ stage: 'a', ok: false, note: 'rehearsed failure' }]),
      addFile: async (file) => (seen.push(['file', file.name]), { id: 'f' }),
    };
    const transport = createTransport({ win: { location: { protocol: 'http:' } }, responder });
    assert.equal(transport.mocked, true);
    assert.equal(await transport.call('projects_overview'), 'answer');
    assert.deepEqual(await transport.run('ask_step', {}, () => {}), { ok: true });
    await assert.rejects(transport.run('run_wave', {}, () => {}), (e) => e === 'a: rehearsed failure');
    assert.deepEqual(await transport.addFile(new File(['x'], 'n.txt')), { id: 'f' });
    assert.equal(typeof transport.onDrop(() => {}), 'function');
    assert.deepEqual(seen, [['call', 'projects_overview', {}], ['step', 'ask_step'], ['wave'], ['file', 'n.txt']]);
  });

  test('served by the application without its bridge, nothing is faked: every call rejects', async () => {
    const responder = { call: async () => 'fake answer' };
    const transport = createTransport({ win: page('http:', { marker: true }), responder });
    assert.equal(transport.unreachable, true);
    assert.equal(transport.mocked, false);
    await assert.rejects(transport.call('save_key', {}), /cannot be reached/);
    await assert.rejects(transport.run('run_stage', {}, () => {}), /cannot be reached/);
    await assert.rejects(transport.addFile(new File(['x'], 'n.txt')), /cannot be reached/);
  });
});

test('file names are percent-encoded as URI components', () => {
  const cases = [
    ['Q3 report (final).pdf', 'Q3%20report%20(final).pdf'],
    ['résumé.docx', 'r%C3%A9sum%C3%A9.docx'],
    ["a-b_c.d!e~f*g'h", "a-b_c.d!e~f*g'h"],
    ['50%/#?&.txt', '50%25%2F%23%3F%26.txt'],
  ];
  for (const [name, header] of cases) assert.equal(encodeFileName(name), header);
});

test('wave failures only for run_wave list answers', () => {
  assert.equal(waveFailures('run_wave', { not: 'a list' }), '');
  assert.equal(waveFailures('run_stage', [{ stage: 'a', ok: false, note: 'x' }]), '');
  assert.equal(waveFailures('run_wave', []), '');
});

describe('safety stops', () => {
  const onHold = 'stopped: AI work is on hold. The provider refused the key. Check your usage with the provider, then quit and reopen Fernhive to go on.';
  const charged =
    'stopped: the connection dropped after sending, so Fernhive cannot tell whether the request was charged. It counted the most the request could have cost and stopped all AI work, so nothing more is spent until you have checked.';

  test('the test', () => {
    const cases = [
      [onHold, true],
      [charged, true],
      [`S${onHold.slice(1)}`, false],
      [`S${charged.slice(1)}`, false],
      [onHold.replace('stopped:', 'paused:'), false],
      ['stopped: the budget ran out', false],
      [null, false],
    ];
    for (const [note, expected] of cases) assert.equal(isSafetyStop(note), expected, String(note));
  });

  test('the wording', () => {
    const cases = [
      [onHold, 'The provider refused the key.'],
      [
        charged,
        'The connection dropped after sending, so Fernhive cannot tell whether the request was charged. It counted the most the request could have cost and stopped all AI work, so nothing more is spent until you have checked.',
      ],
      ['stopped: AI work is on hold. spend cap reached... Check your usage with the provider, then quit and reopen Fernhive to go on', 'Spend cap reached.'],
      ['paused:   waiting for the provider  ', 'Waiting for the provider.'],
      ['stopped:', ''],
      ['stopped: AI work is on hold.', ''],
      ['plain note without prefix.', 'Plain note without prefix.'],
    ];
    for (const [note, text] of cases) assert.equal(safetyStopWording(note), text, note);
  });
});

test('onLost: the sentence of the bridge\'s lost event reaches every listener, also one that comes later, and a new one replaces it', () => {
  const listeners = [];
  const win = {
    ...page('http:', { marker: true, bridge: fakeBridge() }),
    addEventListener: (type, handler) => listeners.push({ type, handler }),
  };
  const transport = createTransport({ win });
  const heard = [];
  const stop = transport.onLost((sentence) => heard.push(['early', sentence]));
  for (const { type, handler } of listeners) {
    if (type === LOST_EVENT) {
      handler({ detail: 'Open Fernhive from the address it printed when it started.' });
      handler({ detail: 'Open Fernhive from the address it printed when it started.' });
    }
  }
  transport.onLost((sentence) => heard.push(['late', sentence]));
  stop();
  for (const { type, handler } of listeners) if (type === LOST_EVENT) handler({ detail: 'Fernhive was restarted.' });
  assert.deepEqual(heard, [
    ['early', 'Open Fernhive from the address it printed when it started.'],
    ['late', 'Open Fernhive from the address it printed when it started.'],
    ['late', 'Fernhive was restarted.'],
  ]);
  // Without the bridge (the preview) nothing is listened to, and nothing is ever lost.
  const preview = createTransport({ win: { location: { protocol: 'http:' }, addEventListener: () => assert.fail() }, responder: {} });
  preview.onLost(() => assert.fail());
});
