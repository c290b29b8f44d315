// Small stand-ins for what the engine touches in a browser: a clock with timers,
// an audio element, XMLHttpRequest, the document, the media session.
import vm from 'node:vm';
import { bundledEngine, bundledScripts } from './build.mjs';

export const STREAM = 'http://radio.test/stream/live.mp3';
export const API = 'http://radio.test/api/nowplaying/demo';
export const SITE = 'http://radio.test/';

export function encodeAddress(url) {
  return Buffer.from(url, 'utf8').toString('base64').split('').reverse().join('');
}

export class Clock {
  constructor(start = 1_700_000_000_000) {
    this.now = start;
    this.timers = [];
    this.seq = 0;
  }
  add(fn, ms, repeat) {
    const id = ++this.seq;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.push({ id, fn, at: this.now + delay, every: repeat ? Math.max(1, delay) : 0 });
    return id;
  }
  clear(id) {
    this.timers = this.timers.filter((t) => t.id !== id);
  }
  next() {
    let best = null;
    for (const t of this.timers) if (!best || t.at < best.at || (t.at === best.at && t.id < best.id)) best = t;
    return best;
  }
  // Runs every timer due up to now + ms, in time order, then leaves the clock there.
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const t = this.next();
      if (!t || t.at > end) break;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this.clear(t.id);
      t.fn();
    }
    this.now = end;
  }
}

export class Emitter {
  constructor() { this.handlers = {}; }
  addEventListener(name, fn) { (this.handlers[name] ||= []).push(fn); }
  removeEventListener(name, fn) {
    this.handlers[name] = (this.handlers[name] || []).filter((f) => f !== fn);
  }
  fire(name) { for (const fn of [...(this.handlers[name] || [])]) fn({ type: name, target: this }); }
}

export class FakeAudio extends Emitter {
  constructor(clock) {
    super();
    this.clock = clock;
    this.attrs = { crossorigin: 'anonymous' };
    this.preload = 'auto';
    this.srcs = [];          // every address the element was pointed at
    this.loads = 0;
    this.pauses = 0;
    this.paused = true;
    this.ended = false;
    this.error = null;
    this.currentTime = 0;
    this.muted = false;
    this._volume = 1;
    this.ignoresVolume = false;
    this.canPlay = () => 'maybe';
    this.playMode = 'promise'; // 'promise' | 'throw' | 'none'
    this.loadThrows = false;
    this.pauseThrows = false;
    this.pending = null;     // { resolve, reject } of the latest play request
  }
  get src() { return this.attrs.src || ''; }
  set src(v) { this.attrs.src = String(v); this.srcs.push(String(v)); }
  get volume() { return this._volume; }
  set volume(v) {
    if (!(v >= 0 && v <= 1)) throw new RangeError('volume out of range');
    if (!this.ignoresVolume) this._volume = v;
  }
  removeAttribute(name) { delete this.attrs[name]; }
  hasAttribute(name) { return name in this.attrs; }
  canPlayType(type) { return this.canPlay(type); }
  load() {
    this.loads++;
    if (this.loadThrows) throw new Error('load failed');
    // A new load interrupts the pending play request, as in browsers.
    if (this.pending) {
      const p = this.pending;
      this.pending = null;
      p.reject(Object.assign(new Error('interrupted by a new load request'), { name: 'AbortError' }));
    }
    this.paused = true;
    this.ended = false;
    this.error = null;
    this.currentTime = 0;
  }
  play() {
    if (this.playMode === 'throw') throw new Error('play failed');
    this.paused = false;
    if (this.playMode === 'none') return undefined;
    return new Promise((resolve, reject) => { this.pending = { resolve, reject }; });
  }
  pause() {
    this.pauses++;
    if (this.pauseThrows) throw new Error('pause failed');
    if (!this.paused) {
      this.paused = true;
      // Browsers deliver the pause event as a task of its own.
      this.clock.add(() => this.fire('pause'), 0, false);
    }
  }
  rejectPlay(name) {
    const p = this.pending;
    this.pending = null;
    if (p) p.reject(Object.assign(new Error(name), { name }));
  }
  // The element starts producing sound.
  startPlaying() {
    if (this.pending) { this.pending.resolve(); this.pending = null; }
    this.paused = false;
    this.fire('playing');
  }
}

export function makeXHRClass(requests) {
  return class FakeXHR {
    constructor() {
      this.readyState = 0;
      this.status = 0;
      this.responseText = '';
      this.timeout = 0;
      this.headers = {};
      requests.push(this);
    }
    open(method, url, async) { this.method = method; this.url = url; this.async = async; this.readyState = 1; }
    setRequestHeader(k, v) { this.headers[k] = v; }
    send() { this.sent = true; }
    respond(status, body) {
      this.readyState = 4;
      this.status = status;
      this.responseText = typeof body === 'string' ? body : JSON.stringify(body);
      this.onreadystatechange?.();
    }
    timeOut() {
      this.readyState = 4;
      this.status = 0;
      this.onreadystatechange?.();
      this.ontimeout?.();
    }
  };
}

// A fallback code the bundler would never write (broken ones) put in place of the built one.
function withFallbackCode(source, stream, code) {
  const built = `'${encodeAddress(stream)}'`;
  if (source.split(built).length !== 2) throw new Error('the built engine does not hold the fallback code once');
  return source.replace(built, () => JSON.stringify(code));
}

// Loads the engine, as the bundler built it, into a fresh context. Returns the player and the
// fakes around it.
export function loadEngine({ stream = STREAM, code, mediaSession = true, source = null } = {}) {
  const clock = new Clock();
  const audio = new FakeAudio(clock);
  const requests = [];
  const doc = new Emitter();
  doc.visibilityState = 'visible';
  Object.defineProperty(doc, 'hidden', { get: () => doc.visibilityState !== 'visible' });
  // Every assignment of metadata is counted: each one makes a browser fetch the artwork again.
  const session = {
    handlers: {}, sets: 0, current: null,
    get metadata() { return this.current; },
    set metadata(v) { this.sets++; this.current = v; },
    setActionHandler(name, fn) { this.handlers[name] = fn; },
  };
  // Like browsers, it refuses artwork it cannot resolve (the page from a string has no base address).
  class MediaMetadata {
    constructor(init) {
      for (const a of init.artwork ?? []) new URL(a.src);
      Object.assign(this, init);
    }
  }
  class FakeDate extends Date { static now() { return clock.now; } }
  // Images the engine loads; a test ends a load with images[i].onload().
  const images = [];
  class FakeImage { set src(v) { this.url = v; images.push(this); } }

  const win = new Emitter();
  Object.assign(win, {
    document: doc,
    navigator: mediaSession ? { mediaSession: session } : {},
    XMLHttpRequest: makeXHRClass(requests),
    setTimeout: (fn, ms) => clock.add(fn, ms, false),
    clearTimeout: (id) => clock.clear(id),
    setInterval: (fn, ms) => clock.add(fn, ms, true),
    clearInterval: (id) => clock.clear(id),
    atob: globalThis.atob,
    Image: FakeImage,
    Date: FakeDate,
    console,
  });
  if (mediaSession) win.MediaMetadata = MediaMetadata;
  win.window = win;

  if (!source) {
    source = bundledEngine({ site: SITE, api: API, stream });
    if (code !== undefined) source = withFallbackCode(source, stream, code);
  }
  vm.createContext(win);
  vm.runInContext(source, win, { filename: 'engine.js' });

  const player = win.RadioPlayer;
  const states = [];
  const metas = [];
  const statuses = [];
  player.on('state', (e) => states.push({ ...e, at: clock.now }));
  player.on('meta', (m) => metas.push({ ...m }));
  player.on('status', (s) => statuses.push(s));

  const env = {
    clock, audio, requests, doc, win, session, images, player, states, metas, statuses,
    lastState: () => states[states.length - 1],
    lastRequest: () => requests[requests.length - 1],
    // Answers the latest endpoint request.
    answer(status, body) { requests[requests.length - 1].respond(status, body); },
    attempts: () => audio.srcs.length,
    // Advances time until the engine points the element at a new address; returns the wait.
    async untilAttempt(limit = 60000) {
      const before = audio.srcs.length;
      const start = clock.now;
      while (audio.srcs.length === before) {
        const t = clock.next();
        if (!t || t.at - start > limit) throw new Error(`no new attempt within ${limit} ms`);
        clock.advance(t.at - clock.now);
        await flush();
      }
      return clock.now - start;
    },
  };
  return env;
}

// An element of the card: texts, classes, attributes, events.
class FakeElement extends Emitter {
  constructor(id) {
    super();
    Object.assign(this, { id, textContent: '', className: '', hidden: false, title: '', value: '', src: '' });
    this.classList = { add: (c) => { this.className = `${this.className} ${c}`.trim(); } };
    this.attributes = {};
  }
  setAttribute(name, value) { this.attributes[name] = String(value); }
  getAttribute(name) { return this.attributes[name] ?? null; }
  removeAttribute(name) { delete this.attributes[name]; }
}

// The whole page's script over the fakes: the engine, then the controller on a card of fake
// elements, with the host's bridge when given (svState calls land in hostStates, svCover calls
// in hostCovers). The document
// is still loading; env.loaded() fires its load event. `before` runs on the window first, as a
// host's script for every document does.
export function loadPage({ bridge = true, before } = {}) {
  const env = loadEngine();
  const elements = Object.fromEntries(['card', 'status', 'title', 'artist', 'art', 'vol', 'play']
    .map((id) => [id, new FakeElement(id)]));
  elements.vol.value = '0.9';
  elements.card.className = 'card';
  elements.status.textContent = 'Connessione…';
  env.doc.readyState = 'loading';
  env.doc.getElementById = (id) => (id === 'aud' ? env.audio : elements[id] ?? null);
  env.hostStates = [];
  env.hostCovers = [];
  if (bridge) {
    env.win.svState = (state) => { env.hostStates.push(state); return Promise.resolve(null); };
    env.win.svMeta = () => Promise.resolve(null);
    env.win.svCover = (url) => { env.hostCovers.push(url); return Promise.resolve(null); };
  }
  before?.(env.win);
  vm.runInContext(bundledScripts({ site: SITE, api: API, stream: STREAM })[1], env.win, { filename: 'controller.js' });
  env.elements = elements;
  env.loaded = () => {
    env.doc.readyState = 'complete';
    env.win.fire('load');
  };
  return env;
}

export function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

export function mounts(...specs) {
  return { station: { mounts: specs.map(([url, format]) => ({ url, format })) }, now_playing: {} };
}
