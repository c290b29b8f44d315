import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startStation, SONGS } from '../../station/server.mjs';
import { waitFor } from './helpers.mjs';

const PLACEHOLDER = /(album_art\.|generic_song|\/static\/img\/)/i;

let st;
before(async () => {
  st = await startStation({ port: 0, songSeconds: 1 });
});
after(() => st.close());
beforeEach(() => st.control('reset'));

const api = (query = '?_=1') => fetch(`${st.url}/api/nowplaying/demo${query}`);
const apiJSON = async () => (await api()).json();
const control = async (action, query = '', method = 'POST') =>
  (await fetch(`${st.url}/control/${action}${query}`, { method })).json();

function pngSize(buf) {
  assert.equal(buf.subarray(1, 4).toString(), 'PNG');
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

describe('now-playing', () => {
  test('normal: MP3 mounts on this station, a song whose cover the station serves', async () => {
    const r = await api();
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^application\/json/);
    const body = await r.json();
    assert.equal(body.station.name, 'Sonvella Rarodo');
    assert.deepEqual(body.station.mounts.map((m) => [m.url, m.format]), [
      [`${st.url}/stream/live.mp3`, 'MP3'],
      [`${st.url}/stream/backup.mp3`, 'MP3'],
    ]);
    const { title, artist, art } = body.now_playing.song;
    assert.ok(title && artist);
    assert.ok(art.startsWith(`${st.url}/covers/`), art);
    const cover = await fetch(art);
    assert.equal(cover.status, 200);
    assert.equal(cover.headers.get('content-type'), 'image/png');
    pngSize(Buffer.from(await cover.arrayBuffer()));
    for (const m of body.station.mounts) assert.equal((await fetch(m.url, { method: 'HEAD' })).status, 200, m.url);
  });

  test('a station started with one mount lists only that one; an unknown mount is refused', async () => {
    const single = await startStation({ port: 0, mounts: ['live'] });
    try {
      const body = await (await fetch(`${single.url}/api/nowplaying/demo`)).json();
      assert.deepEqual(body.station.mounts.map((m) => m.url), [`${single.url}/stream/live.mp3`]);
    } finally {
      await single.close();
    }
    await assert.rejects(startStation({ port: 0, mounts: ['nothere'] }), /unknown mount/);
  });

  test('any code and any query string give the record', async () => {
    for (const url of [`${st.url}/api/nowplaying/other`, `${st.url}/api/nowplaying/demo?_=${Date.now()}&a=b`]) {
      const body = await (await fetch(url)).json();
      assert.ok(body.now_playing.song.title, url);
    }
  });

  test('the song rotates through the playlist on its own, and on next', async () => {
    const first = (await apiJSON()).now_playing.song;
    const titles = SONGS.map((s) => s.title);
    assert.ok(titles.includes(first.title));
    await waitFor(async () => (await apiJSON()).now_playing.song.title !== first.title, 'the next song');
    const before = (await apiJSON()).now_playing.song;
    const next = await control('next');
    assert.notEqual(next.song.title, before.title);
    assert.equal(titles.indexOf(next.song.title), (titles.indexOf(before.title) + 1) % titles.length);
  });

  test('song fixes the current song until next or reset', async () => {
    const fixed = await control('song', '?title=Prova%20%C3%A8&artist=Io&art=');
    assert.equal(fixed.ok, true);
    for (let i = 0; i < 2; i++) {
      assert.deepEqual((await apiJSON()).now_playing.song, { title: 'Prova è', artist: 'Io', album: '', art: '' });
      await new Promise((r) => setTimeout(r, 1100)); // past a rotation of the playlist
    }
    await control('reset');
    assert.notEqual((await apiJSON()).now_playing.song.title, 'Prova è');
  });

  test('fault modes', async (t) => {
    const cases = {
      invalid: async (r) => {
        assert.equal(r.status, 200);
        await assert.rejects(r.json());
      },
      html: async (r) => {
        assert.equal(r.status, 500);
        assert.match(r.headers.get('content-type'), /^text\/html/);
        assert.match(await r.text(), /^<!doctype html>/i);
      },
      nosong: async (r) => {
        const b = await r.json();
        assert.ok(b.station.mounts.length);
        assert.ok(b.now_playing && !('song' in b.now_playing));
      },
      empty: async (r) => {
        const { title, artist, art } = (await r.json()).now_playing.song;
        assert.deepEqual([title, artist, art], ['', '', '']);
      },
      placeholder: async (r) => {
        const arts = [(await r.json()).now_playing.song.art];
        for (let i = 0; i < 2; i++) arts.push((await apiJSON()).now_playing.song.art);
        for (const a of arts) assert.match(a, PLACEHOLDER);
        // each kind of placeholder appears
        assert.ok(arts.some((a) => /generic_song/i.test(a)) && arts.some((a) => /album_art\./.test(a)) && arts.some((a) => /\/static\/img\//.test(a)));
      },
      nonmp3: async (r) => {
        const mounts = (await r.json()).station.mounts;
        assert.ok(mounts.length >= 2);
        for (const m of mounts) assert.notEqual(m.format.toLowerCase(), 'mp3');
      },
      many: async (r) => {
        const mounts = (await r.json()).station.mounts;
        assert.ok(mounts.length >= 12);
        const formats = new Set(mounts.map((m) => String(m.format ?? '').toLowerCase()));
        assert.ok(formats.has('mp3') && formats.has('aac') && formats.has('ogg') && formats.has('opus'));
        assert.notEqual(mounts[0].format.toLowerCase(), 'mp3', 'the MP3 mounts are not simply first');
        for (const m of mounts.filter((m) => m.url && String(m.format).toLowerCase() === 'mp3')) {
          assert.equal((await fetch(m.url, { method: 'HEAD' })).status, 200, m.url);
        }
      },
      hostile: async (r) => {
        const { title, artist } = (await r.json()).now_playing.song;
        assert.equal(title.length, 5000);
        assert.match(title, /<img [^>]*onerror=/);
        assert.ok(artist.includes('\u0000') && artist.includes('\u200f') && artist.includes('\u202e'));
        assert.match(artist, /<i /);
      },
      numbers: async (r) => {
        const { title, artist } = (await r.json()).now_playing.song;
        assert.deepEqual([title, artist], [1999, 0]);
      },
      arraylike: async (r) => {
        assert.deepEqual((await r.json()).station.mounts, { length: 4294967295 });
      },
    };
    for (const [mode, check] of Object.entries(cases)) {
      await t.test(mode, async () => {
        assert.deepEqual(await control('api', `?mode=${mode}`), { ok: true, apiMode: mode });
        const r = await api();
        assert.equal(r.headers.get('access-control-allow-origin'), '*');
        await check(r);
      });
    }
    assert.equal((await control('api', '?mode=bogus')).ok, false);
  });

  test('slow answers only after more than 6 s', async () => {
    await control('api', '?mode=slow');
    const t0 = Date.now();
    const body = await apiJSON();
    assert.ok(Date.now() - t0 > 6500, `${Date.now() - t0} ms`);
    assert.ok(body.now_playing.song.title);
  });
});

describe('site', () => {
  test('holdcovers keeps cover requests open until lifted; the icons are never held', async () => {
    await control('holdcovers', '?on=1');
    let answered = false;
    const cover = fetch(`${st.url}/covers/3.png`).then((r) => { answered = true; return r; });
    assert.equal((await fetch(`${st.url}/assets/icon-192.png`)).status, 200);
    await waitFor(async () => (await control('state')).coversHeld === 1, 'the held request');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(answered, false);
    await control('holdcovers', '?on=0');
    const r = await cover;
    assert.equal(r.status, 200);
    pngSize(Buffer.from(await r.arrayBuffer()));
    assert.equal((await control('state')).coversHeld, 0);
  });

  test('the website icons, the home page and CORS on every kind of answer', async () => {
    for (const [p, size] of [['/assets/icon-512.png', 512], ['/assets/icon-192.png', 192]]) {
      const r = await fetch(st.url + p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get('content-type'), 'image/png');
      assert.deepEqual(pngSize(Buffer.from(await r.arrayBuffer())), [size, size]);
    }
    const home = await fetch(`${st.url}/`);
    assert.match(await home.text(), /Sonvella Rarodo/);
    for (const [p, method] of [['/', 'GET'], ['/covers/1.png', 'GET'], ['/nothing', 'GET'], ['/control/state', 'GET'],
      ['/control/bogus', 'POST'], ['/api/nowplaying/demo', 'HEAD'], ['/stream/live.mp3', 'HEAD']]) {
      const r = await fetch(st.url + p, { method });
      assert.equal(r.headers.get('access-control-allow-origin'), '*', `${method} ${p}`);
      await r.arrayBuffer();
    }
  });

  test('a malformed address costs only that request', async () => {
    for (const p of ['/api/nowplaying/%E0%A4%A', '/control/%ZZ']) {
      const r = await fetch(st.url + p);
      assert.equal(r.status, 400, p);
    }
    assert.equal((await api()).status, 200);
  });

  test('state counts requests by path, the api and stream connections; reset clears the counts', async () => {
    await api();
    await api('?_=2');
    await fetch(`${st.url}/covers/2.png`);
    const s = await control('state', '', 'GET');
    assert.equal(s.ok, true);
    assert.equal(s.apiRequests, 2);
    assert.equal(s.requests['/api/nowplaying/demo'], 2);
    assert.equal(s.requests['/covers/2.png'], 1);
    assert.equal(Object.keys(s.requests).some((p) => p.startsWith('/control/')), false);
    assert.deepEqual([s.streamsOpen, s.streamsTotal], [0, 0]);
    await control('reset', '', 'GET');
    assert.deepEqual((await control('state')).requests, {});
  });
});

test('started from the command line it prints its one line and serves', async () => {
  const server = fileURLToPath(new URL('../../station/server.mjs', import.meta.url));
  const child = spawn(process.execPath, [server, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const line = await waitFor(() => /\n/.test(out) && out, 'the ready line');
    const m = /^station listening on (http:\/\/127\.0\.0\.1:(\d+))\n$/.exec(line);
    assert.ok(m, JSON.stringify(line));
    assert.notEqual(m[2], '0');
    const body = await (await fetch(`${m[1]}/api/nowplaying/demo`)).json();
    assert.equal(body.station.mounts[0].url, `${m[1]}/stream/live.mp3`);
  } finally {
    child.kill('SIGTERM');
  }
});
