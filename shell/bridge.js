// The page's bridge to the program. The window injects it before any page script runs; the
// browser mode serves it as /__bridge.js ahead of the page's module. It defines
// window.__FERNHIVE_BRIDGE__ with invoke, Channel and listenDragDrop (ui/src/transport.js uses them).
//
// Calls are POSTed to ipc://localhost/<command> in the window (page origin app://localhost) and to
// /ipc/<command> in the browser mode, each with its credential in the x-fernhive-token header: in
// the window the key the window writes into this script for its own top frame, in the browser mode
// the token of the address the program printed (in its fragment, which no browser sends to a
// server), kept in this tab's session storage so that a reload keeps working. Nothing the browser
// would attach by itself (a cookie) carries it. The fragment leaves the address bar once read; the
// printed address itself stays in the browser's history, and opens Fernhive again until its next
// start. A new address pasted into an open tab (the program started again) is taken up at once: the
// tab keeps its new token and loads again. A Channel in a call's arguments travels as its id.
// In the browser mode each call also carries an id of its own (x-fernhive-call): a call whose
// connection closed before its answer came is sent again under that id a few times, and the program
// answers a repeat from its record of the first, so no call ever runs twice.
// Channel messages reach the page as [channel, sequence, text] entries: in the window through
// __deliver, which the program evaluates; in the browser mode over one event stream per page,
// opened with a one-use ticket that a call with the token makes. Each answer says in its
// x-fernhive-events header how many messages its channel carried, and the call settles only once
// that many were handed to the channel's onmessage, in order.
(() => {
  'use strict';
  const KEY = '__FERNHIVE_BRIDGE__';
  if (window[KEY]) return;

  const windowMode = location.protocol === 'app:';
  const base = windowMode ? 'ipc://localhost/' : '/ipc/';
  // The page's own fetch, taken before any page script could replace it.
  const send = window.fetch.bind(window);
  // The window puts its key here; the browser mode leaves it alone.
  const WINDOW_KEY = '__FERNHIVE_WINDOW_KEY__';
  const TOKEN_ITEM = 'fernhive-token';
  // The token the program has taken from this tab (it answered a call or a ticket made with it).
  const TAKEN_ITEM = 'fernhive-token-taken';
  const TOKEN_SHAPE = /^[0-9a-f]{32}$/;
  // How long a settled call waits for messages its answer counted but that have not come.
  const LATE_MESSAGES_MS = 15000;
  // The pauses before a call whose connection closed unanswered is sent again (browser mode).
  const RESEND_PAUSES_MS = [50, 250, 1000];

  const randomWords = (count) => {
    const words = new Uint32Array(count);
    crypto.getRandomValues(words);
    return words;
  };
  // A random whole number below 2^53, exact in JSON.
  const randomId = () => {
    const [high, low] = randomWords(2);
    return (high & 0x1fffff) * 0x100000000 + low;
  };

  const channels = new Map();

  class Channel {
    constructor() {
      this.id = randomId();
      this.onmessage = () => {};
      Object.defineProperty(this, 'state', {
        value: { next: 1, held: new Map(), delivered: 0, waiters: [] },
        enumerable: false,
      });
    }
  }

  function hand(channel, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = text;
    }
    try {
      channel.onmessage(message);
    } catch (error) {
      console.error(error);
    }
  }

  function deliver(batch) {
    for (const entry of batch || []) {
      if (!Array.isArray(entry) || entry.length !== 3) continue;
      const [id, sequence, text] = entry;
      const channel = channels.get(id);
      if (!channel) continue;
      const { state } = channel;
      if (sequence < state.next) continue;
      state.held.set(sequence, text);
      while (state.held.has(state.next)) {
        const next = state.held.get(state.next);
        state.held.delete(state.next);
        state.next += 1;
        state.delivered += 1;
        hand(channel, next);
      }
      state.waiters = state.waiters.filter((waiter) => {
        if (state.delivered < waiter.count) return true;
        clearTimeout(waiter.timer);
        waiter.resolve();
        return false;
      });
    }
  }

  function delivered(channel, count) {
    const { state } = channel;
    if (state.delivered >= count) return Promise.resolve();
    return new Promise((resolve) => {
      const waiter = { count, resolve, timer: null };
      state.waiters.push(waiter);
      waiter.timer = setTimeout(() => {
        state.waiters = state.waiters.filter((other) => other !== waiter);
        console.warn(`${count - state.delivered} progress message(s) did not arrive`);
        resolve();
      }, LATE_MESSAGES_MS);
    });
  }

  // The browser mode's token: from the address's fragment (which then leaves the address bar,
  // though not the browser's history), else from this tab's session storage.
  function browserToken() {
    const given = new URLSearchParams(location.hash.slice(1)).get('token');
    if (given !== null && TOKEN_SHAPE.test(given)) {
      try {
        sessionStorage.setItem(TOKEN_ITEM, given);
      } catch {
        // Storage refused: the token serves this page load only.
      }
      history.replaceState(history.state, '', location.pathname + location.search);
      return given;
    }
    try {
      const kept = sessionStorage.getItem(TOKEN_ITEM);
      return kept !== null && TOKEN_SHAPE.test(kept) ? kept : '';
    } catch {
      return '';
    }
  }

  const credential = windowMode ? WINDOW_KEY : browserToken();

  // Whether the program has taken this tab's token, in this load or an earlier one of the tab: a
  // token it took once and refuses now belongs to an earlier start of the program.
  let taken = false;
  if (!windowMode && credential !== '') {
    try {
      taken = sessionStorage.getItem(TAKEN_ITEM) === credential;
    } catch {
      // Storage refused: only this load's answers tell.
    }
  }
  function tokenTaken() {
    if (windowMode || taken || credential === '') return;
    taken = true;
    try {
      sessionStorage.setItem(TAKEN_ITEM, credential);
    } catch {
      // Storage refused: a reload no longer knows that the token was taken.
    }
  }
  const hexWords = (count) => Array.from(randomWords(count), (word) => word.toString(16).padStart(8, '0')).join('');

  if (!windowMode) {
    // The address pasted again, or a new one after the program started again: only its fragment
    // differs, so the page does not load again by itself. A new token is kept and the tab loads
    // again with it; the same token only leaves the address bar.
    window.addEventListener('hashchange', () => {
      const given = new URLSearchParams(location.hash.slice(1)).get('token');
      if (given === null || !TOKEN_SHAPE.test(given)) return;
      let kept = false;
      try {
        sessionStorage.setItem(TOKEN_ITEM, given);
        kept = true;
      } catch {
        // Storage refused: the token stays in the address for the next load to read.
      }
      if (kept) history.replaceState(history.state, '', location.pathname + location.search);
      if (given !== credential) location.reload();
    });
  }

  // In the browser mode a tab can outlive the program that served it: a call that reaches no program
  // (it quit, or was started again on another port) or that the program refuses for want of its
  // token means the tab has lost Fernhive. The page is told by the event "fernhive:lost", carrying
  // what to do; it is told again only when that changes, as when the program it could not reach
  // answers at this address again, started anew with a token of its own.
  const NOT_RUNNING = 'Fernhive is not running at this address any more. Open the address it printed when it started.';
  const RESTARTED =
    'Fernhive was restarted, so this tab no longer reaches it. Paste the new address it printed when it started into the address bar.';
  let lostSaid = null;
  function losing(sentence) {
    if (windowMode || lostSaid === sentence) return;
    lostSaid = sentence;
    window.dispatchEvent(new CustomEvent('fernhive:lost', { detail: sentence }));
  }

  let stream = '';
  if (!windowMode) {
    stream = hexWords(4);
    // The page's event stream. An EventSource cannot send the token, so each opening shows a
    // one-use ticket; after any failure the stream is opened again with a new one, naming the last
    // event it received so that none is lost or repeated.
    let lastSeen = 0;
    let pause = 500;
    let waiting = null;
    const again = () => {
      if (waiting === null) waiting = setTimeout(open, pause);
      pause = Math.min(pause * 2, 10000);
    };
    async function open() {
      waiting = null;
      let ticket;
      try {
        const answer = await send('/ticket', { method: 'POST', headers: { 'x-fernhive-token': credential } });
        if (answer.status === 401 && taken) {
          // A program at this address that refuses the token it took before: a new start.
          losing(RESTARTED);
          return;
        }
        if (!answer.ok) throw new Error(`status ${answer.status}`);
        ({ ticket } = await answer.json());
        tokenTaken();
      } catch {
        again();
        return;
      }
      const query = new URLSearchParams({ ticket });
      if (lastSeen > 0) query.set('last', String(lastSeen));
      const events = new EventSource(`/channel/${stream}?${query}`);
      events.onopen = () => {
        pause = 500;
      };
      events.onmessage = (event) => {
        const id = Number(event.lastEventId);
        if (Number.isSafeInteger(id) && id > 0) lastSeen = id;
        try {
          deliver([JSON.parse(event.data)]);
        } catch (error) {
          console.error(error);
        }
      };
      events.onerror = () => {
        events.close();
        again();
      };
    }
    open();
  }

  async function invoke(command, payload = {}, options = {}) {
    const headers = { 'x-fernhive-token': credential };
    let body;
    let progress = null;
    if (payload instanceof Uint8Array || payload instanceof ArrayBuffer) {
      body = payload;
      headers['content-type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(payload ?? {}, function replace(key, value) {
        if (!(value instanceof Channel)) return value;
        channels.set(value.id, value);
        if (this === payload && key === 'onEvent') progress = value;
        return value.id;
      });
      headers['content-type'] = 'application/json';
    }
    Object.assign(headers, options?.headers || {});
    headers['x-fernhive-token'] = credential;
    if (stream) headers['x-fernhive-stream'] = stream;
    if (!windowMode) headers['x-fernhive-call'] = hexWords(4);

    let response;
    let text;
    for (let sent = 0; ; sent += 1) {
      try {
        response = await send(base + encodeURIComponent(command), { method: 'POST', headers, body });
        text = await response.text();
        break;
      } catch {
        // No answer: the connection closed first. Sent again under the same id (a call that ran
        // already is answered from the program's record), and only then is the program gone.
        if (!windowMode && sent < RESEND_PAUSES_MS.length) {
          await new Promise((done) => setTimeout(done, RESEND_PAUSES_MS[sent]));
          continue;
        }
        if (progress) channels.delete(progress.id);
        losing(NOT_RUNNING);
        throw `Fernhive's core cannot be reached, so ${command} did not run.`;
      }
    }
    if (progress) {
      const count = Number(response.headers.get('x-fernhive-events') || 0);
      await delivered(progress, count);
      channels.delete(progress.id);
    }
    let value = null;
    if (text !== '') {
      try {
        value = JSON.parse(text);
      } catch {
        value = text;
      }
    }
    if (response.ok) {
      tokenTaken();
      return value;
    }
    if (response.status === 401) {
      if (taken) losing(RESTARTED);
      else losing(typeof value === 'string' && value !== '' ? value : 'Open Fernhive from the address it printed when it started.');
    }
    throw value;
  }

  // Listens to the program's event `event` ("drag-drop", "work"): the handler gets each payload.
  // Gives the function that stops listening.
  async function listen(event, handler) {
    const channel = new Channel();
    channel.onmessage = handler;
    let id;
    try {
      id = await invoke('plugin:event|listen', { event, handler: channel });
    } catch (error) {
      channels.delete(channel.id);
      throw error;
    }
    return async () => {
      channels.delete(channel.id);
      await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  function listenDragDrop(handler) {
    return listen('drag-drop', handler);
  }

  Object.defineProperty(window, KEY, {
    value: Object.freeze({ invoke, Channel, listen, listenDragDrop, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
