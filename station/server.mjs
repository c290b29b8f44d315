// The local station's HTTP server: endless MP3 streams paced in real time, the now-playing JSON,
// cover images, the website's icons, and fault controls for the tests.
// Run `node station/server.mjs [--port N]` or import startStation().
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { HERE, SONGS, COVER_COUNT, API_MODES, loadMounts, nowPlayingRecord } from './catalog.mjs';

export { SONGS, HOSTILE_TITLE, HOSTILE_ARTIST, API_MODES } from './catalog.mjs';

export const DEFAULT_PORT = 47880;
const TICK_MS = 100;
// Sent beyond real time on every tick, so a client never waits on the timer's granularity.
const LEAD_SECONDS = 0.25;
const SLOW_MS = 7000;
const NO_FAULTS = { stall: false, refuse: false, streamStatus: 0, apiMode: 'normal', holdCovers: false };

// ---------------------------------------------------------------- songs

function currentSong(st) {
  if (st.fixedSong) return { ...st.fixedSong };
  const n = Math.floor((Date.now() - st.startedAt) / (st.songSeconds * 1000)) + st.songShift;
  const s = SONGS[((n % SONGS.length) + SONGS.length) % SONGS.length];
  return { title: s.title, artist: s.artist, album: s.album, art: `${st.base}/covers/${s.cover}.png` };
}

function nowPlaying(st, code) {
  const mode = st.faults.apiMode;
  return nowPlayingRecord({
    mode, code, song: currentSong(st), base: st.base, normalMounts: st.normalMounts, songSeconds: st.songSeconds,
    elapsed: Math.floor(((Date.now() - st.startedAt) / 1000) % st.songSeconds),
    listeners: st.listeners.size,
    turn: mode === 'placeholder' ? st.placeholderTurn++ : 0,
  });
}

// ---------------------------------------------------------------- streaming

function openStream(st, req, res, name) {
  const m = st.mounts[name];
  res.writeHead(200, {
    'Content-Type': 'audio/mpeg',
    'Cache-Control': 'no-cache, no-store',
    'Accept-Ranges': 'none',
    'icy-name': 'Sonvella Rarodo',
    'icy-br': '128',
  });
  if (req.method === 'HEAD') return void res.end();
  res.flushHeaders();
  st.counters.streamsTotal++;
  // Start the burst so that it ends at the mount's live point.
  const live = ((Date.now() - st.startedAt) / 1000) % m.loopSeconds;
  let from = (live - st.burstSeconds) % m.loopSeconds;
  if (from < 0) from += m.loopSeconds;
  let index = m.starts.findIndex((t) => t >= from);
  if (index < 0) index = 0;
  const listener = { res, name, mount: m, index, sent: 0, since: Date.now(), stalledFor: 0, lastTick: Date.now() };
  st.listeners.add(listener);
  const forget = () => st.listeners.delete(listener);
  res.on('close', forget);
  res.on('error', forget);
  pump(st, listener, Date.now());
}

function pump(st, l, now) {
  if (st.faults.stall) {
    l.stalledFor += now - l.lastTick;
    l.lastTick = now;
    return;
  }
  l.lastTick = now;
  if (l.res.destroyed || l.res.writableEnded || l.res.writableNeedDrain) return;
  const due = st.burstSeconds + (now - l.since - l.stalledFor) / 1000 + LEAD_SECONDS;
  const chunk = [];
  while (l.sent < due) {
    const f = l.mount.frames[l.index];
    chunk.push(f.data);
    l.sent += f.duration;
    l.index = (l.index + 1) % l.mount.frames.length;
  }
  if (chunk.length) l.res.write(Buffer.concat(chunk));
}

// Ends every open stream, abruptly (destroy) or cleanly (end); answers how many.
function closeStreams(st, how) {
  const n = st.listeners.size;
  for (const l of [...st.listeners]) l.res[how]();
  st.listeners.clear();
  return n;
}

// ---------------------------------------------------------------- controls

function state(st) {
  return {
    ok: true,
    streamsOpen: st.listeners.size,
    streamsTotal: st.counters.streamsTotal,
    streamsRefused: st.counters.streamsRefused,
    // Per open stream: seconds of audio sent so far and seconds since it opened.
    listeners: [...st.listeners].map((l) => ({
      mount: l.name,
      sentSeconds: Math.round(l.sent * 1000) / 1000,
      openSeconds: (Date.now() - l.since) / 1000,
    })),
    apiRequests: st.counters.apiRequests,
    coversHeld: st.heldCovers.size,
    requests: { ...st.counters.requests },
    ...st.faults,
    song: currentSong(st),
  };
}

const flag = (v) => v === undefined || v === '' || v === '1' || v === 'true' || v === 'on' || v === 1 || v === true;
const freshCounters = () => ({ streamsTotal: 0, streamsRefused: 0, apiRequests: 0, requests: {} });

function control(st, action, params = {}) {
  const p = params instanceof URLSearchParams ? Object.fromEntries(params) : params;
  const { faults } = st;
  switch (action) {
    case 'state':
      return state(st);
    case 'reset':
      Object.assign(faults, NO_FAULTS);
      releaseCovers(st);
      st.fixedSong = null;
      st.counters = freshCounters();
      return { ok: true };
    case 'drop':
      return { ok: true, dropped: closeStreams(st, 'destroy') };
    case 'end':
      return { ok: true, ended: closeStreams(st, 'end') };
    case 'stall':
      faults.stall = flag(p.on);
      return { ok: true, stall: faults.stall };
    case 'refuse':
      faults.refuse = flag(p.on);
      return { ok: true, refuse: faults.refuse };
    case 'streamstatus': {
      const code = Number(p.code ?? 0);
      if (!(code === 0 || (Number.isInteger(code) && code >= 400 && code <= 599))) {
        return { ok: false, error: 'code must be 0 or an HTTP error status' };
      }
      faults.streamStatus = code;
      return { ok: true, streamStatus: code };
    }
    case 'holdcovers':
      faults.holdCovers = flag(p.on);
      if (!faults.holdCovers) releaseCovers(st);
      return { ok: true, holdCovers: faults.holdCovers };
    case 'api': {
      const mode = p.mode ?? 'normal';
      if (!API_MODES.includes(mode)) return { ok: false, error: `mode must be one of ${API_MODES.join(', ')}` };
      faults.apiMode = mode;
      return { ok: true, apiMode: mode };
    }
    case 'next':
      st.fixedSong = null;
      st.songShift++;
      return { ok: true, song: currentSong(st) };
    case 'song':
      st.fixedSong = { title: p.title ?? '', artist: p.artist ?? '', album: p.album ?? '', art: p.art ?? '' };
      return { ok: true, song: currentSong(st) };
    default:
      return { ok: false, error: `unknown action ${action}` };
  }
}

// ---------------------------------------------------------------- HTTP

const FILES = {
  '/assets/icon-512.png': path.join(HERE, 'assets', 'icon-512.png'),
  '/assets/icon-192.png': path.join(HERE, 'assets', 'icon-192.png'),
};
for (let n = 1; n <= COVER_COUNT; n++) FILES[`/covers/${n}.png`] = path.join(HERE, 'covers', `${n}.png`);

const HOME_PAGE = `<!doctype html>
<html lang="it"><head><meta charset="utf-8"><title>Sonvella Rarodo</title>
<link rel="icon" href="/assets/icon-192.png"></head>
<body style="font-family: sans-serif; background: #fffdfa; color: #1b1a22">
<h1>Sonvella Rarodo</h1><p>Sempre accesa, sempre con te.</p>
<p><audio controls preload="none" src="/stream/live.mp3"></audio></p>
<ul><li><a href="/stream/live.mp3">/stream/live.mp3</a></li><li><a href="/stream/backup.mp3">/stream/backup.mp3</a></li>
<li><a href="/api/nowplaying/demo">/api/nowplaying/demo</a></li><li><a href="/control/state">/control/state</a></li></ul>
</body></html>
`;

function send(req, res, status, type, body, extra = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': data.length, ...extra });
  res.end(req.method === 'HEAD' ? undefined : data);
}
const sendJSON = (req, res, status, obj) =>
  send(req, res, status, 'application/json; charset=utf-8', JSON.stringify(obj), { 'Cache-Control': 'no-store' });

function serveStream(st, req, res, name) {
  if (st.faults.refuse) {
    st.counters.streamsRefused++;
    return void req.socket.destroy();
  }
  if (st.faults.streamStatus) {
    return send(req, res, st.faults.streamStatus, 'text/plain', `stream unavailable (${st.faults.streamStatus})\n`);
  }
  openStream(st, req, res, name);
}

function serveApi(st, req, res, code) {
  st.counters.apiRequests++;
  const mode = st.faults.apiMode;
  if (mode === 'invalid') return send(req, res, 200, 'application/json', '{"station": {"name": "Sonvella Rarodo", "mounts": [');
  if (mode === 'html') {
    return send(req, res, 500, 'text/html; charset=utf-8',
      '<!doctype html><html><head><title>500 Internal Server Error</title></head><body><h1>Internal Server Error</h1></body></html>\n');
  }
  if (mode === 'slow') {
    const t = setTimeout(() => {
      st.pending.delete(t);
      if (!res.destroyed) sendJSON(req, res, 200, nowPlaying(st, code));
    }, SLOW_MS);
    st.pending.add(t);
    return;
  }
  sendJSON(req, res, 200, nowPlaying(st, code));
}

// Held cover requests are answered when the hold is lifted (or dropped when the client leaves).
function releaseCovers(st) {
  const held = [...st.heldCovers];
  st.heldCovers.clear();
  for (const h of held) if (!h.res.destroyed) serveFile(st, h.req, h.res, h.p);
}

function serveFile(st, req, res, p) {
  if (st.faults.holdCovers && p.startsWith('/covers/')) {
    const h = { req, res, p };
    st.heldCovers.add(h);
    res.on('close', () => st.heldCovers.delete(h));
    return;
  }
  let data = st.fileCache.get(p);
  if (!data) st.fileCache.set(p, (data = readFileSync(FILES[p])));
  send(req, res, 200, 'image/png', data, { 'Cache-Control': 'max-age=3600' });
}

function handle(st, req, res) {
  res.setHeader('Access-Control-Allow-Origin', '*');
  res.on('error', () => {});
  const url = new URL(req.url, 'http://station');
  const p = url.pathname;
  if (!p.startsWith('/control/')) st.counters.requests[p] = (st.counters.requests[p] ?? 0) + 1;

  if (req.method === 'OPTIONS') {
    res.writeHead(204, { 'Access-Control-Allow-Methods': 'GET, HEAD, POST', 'Access-Control-Allow-Headers': '*' });
    return void res.end();
  }
  if (p.startsWith('/control/')) {
    if (req.method !== 'GET' && req.method !== 'POST') return send(req, res, 405, 'text/plain', 'method not allowed\n');
    const answer = control(st, decodeURIComponent(p.slice('/control/'.length)), url.searchParams);
    return sendJSON(req, res, answer.ok ? 200 : 400, answer);
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') return send(req, res, 405, 'text/plain', 'method not allowed\n');

  const stream = /^\/stream\/([a-z0-9_-]+)\.mp3$/.exec(p);
  if (stream && st.mounts[stream[1]]) return serveStream(st, req, res, stream[1]);
  const api = /^\/api\/nowplaying\/([^/]+)$/.exec(p);
  if (api) return serveApi(st, req, res, decodeURIComponent(api[1]));
  if (FILES[p]) return serveFile(st, req, res, p);
  if (p === '/') return send(req, res, 200, 'text/html; charset=utf-8', HOME_PAGE);
  send(req, res, 404, 'text/plain', 'not found\n');
}

// ---------------------------------------------------------------- the station

export async function startStation(options = {}) {
  const mounts = loadMounts();
  // The mounts the now-playing record lists in normal mode; a single one gives the page one stream.
  const normalMounts = options.mounts ?? ['live', 'backup'];
  for (const m of normalMounts) if (!mounts[m]) throw new Error(`unknown mount ${m}`);
  // Everything one running station knows and changes.
  const st = {
    mounts,
    normalMounts,
    burstSeconds: options.burstSeconds ?? 7,
    songSeconds: options.songSeconds ?? 30,
    startedAt: Date.now(),
    base: '',
    faults: { ...NO_FAULTS },
    songShift: 0, // added by `next`
    fixedSong: null, // set by `song`
    placeholderTurn: 0,
    counters: freshCounters(),
    listeners: new Set(),
    pending: new Set(), // slow API answers not yet sent
    heldCovers: new Set(), // cover requests held back by `holdcovers`
    fileCache: new Map(),
  };

  const timer = setInterval(() => {
    const now = Date.now();
    for (const l of st.listeners) pump(st, l, now);
  }, TICK_MS);
  timer.unref();

  // A malformed address (a broken %-escape) must cost the request, never the station.
  const server = http.createServer((req, res) => {
    try {
      handle(st, req, res);
    } catch {
      if (!res.headersSent) send(req, res, 400, 'text/plain', 'bad request\n');
      else res.destroy();
    }
  });
  server.on('clientError', (err, socket) => socket.destroy());
  try {
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(options.port ?? DEFAULT_PORT, '127.0.0.1', () => {
        server.off('error', reject);
        resolve();
      });
    });
  } catch (err) {
    clearInterval(timer);
    throw err;
  }
  const port = server.address().port;
  st.base = `http://127.0.0.1:${port}`;

  return {
    port,
    url: st.base,
    control: (action, params) => control(st, action, params),
    close() {
      clearInterval(timer);
      for (const t of st.pending) clearTimeout(t);
      closeStreams(st, 'destroy');
      for (const h of st.heldCovers) h.res.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// ---------------------------------------------------------------- command line

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const port = Number(argValue('--port') ?? process.env.STATION_PORT ?? DEFAULT_PORT);
  const songSeconds = argValue('--song-seconds');
  const burstSeconds = argValue('--burst');
  startStation({
    port,
    songSeconds: songSeconds ? Number(songSeconds) : undefined,
    burstSeconds: burstSeconds ? Number(burstSeconds) : undefined,
  }).then(
    (st) => {
      process.stdout.write(`station listening on ${st.url}\n`);
      const stop = () => st.close().then(() => process.exit(0));
      process.on('SIGINT', stop);
      process.on('SIGTERM', stop);
    },
    (err) => {
      console.error(`station: ${err.message}`);
      process.exit(1);
    },
  );
}
