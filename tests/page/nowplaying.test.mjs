import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadEngine, flush, mounts, API, SITE, STREAM } from './fakes.mjs';

const DEFAULT = { title: 'Sonvella Rarodo in diretta', artist: 'Sempre accesa, sempre con te', art: '' };
const song = (title, artist, art) => ({ now_playing: { song: { title, artist, art } } });
const plain = (x) => JSON.parse(JSON.stringify(x));
const streamOf = (src) => src.replace(/[?&]_t=\d+$/, '');

function ready() {
  const env = loadEngine();
  env.player.init(env.audio);
  return env;
}

describe('now-playing record', () => {
  test('polls at once and every 15 s with a cache-defeating query and no headers', () => {
    const env = ready();
    assert.equal(env.requests.length, 1);
    const first = env.requests[0];
    assert.deepEqual([first.method, first.url, first.async, first.timeout, first.headers, first.sent],
      ['GET', `${API}?_=${env.clock.now}`, true, 6000, {}, true]);
    env.clock.advance(14_999);
    assert.equal(env.requests.length, 1);
    env.clock.advance(1);
    assert.equal(env.requests.length, 2);
    assert.equal(env.lastRequest().url, `${API}?_=${env.clock.now}`);
  });

  // Each row: the responses in turn, and the "meta" events they should cause.
  const cases = [
    { name: 'a song replaces the defaults',
      responses: [[200, song('Onde', 'Lia Moro', 'http://radio.test/covers/1.png')]],
      events: [{ title: 'Onde', artist: 'Lia Moro', art: 'http://radio.test/covers/1.png' }] },
    { name: 'empty texts fall back to the defaults',
      responses: [[200, song('', 'Lia Moro', '')], [200, song('Onde', '', '')]],
      events: [{ ...DEFAULT, artist: 'Lia Moro' }, { ...DEFAULT, title: 'Onde' }] },
    { name: 'no song, or only empty texts and placeholder art, emits nothing',
      responses: [[200, {}], [200, { now_playing: {} }], [200, song('', '', 'http://radio.test/static/img/generic_song.jpg')]],
      events: [] },
    { name: 'identical responses emit once',
      responses: [[200, song('Onde', 'Lia', '')], [200, song('Onde', 'Lia', '')], [200, song('Onde', 'Lia', '')]],
      events: [{ title: 'Onde', artist: 'Lia', art: '' }] },
    { name: 'any one field changing emits again',
      responses: [[200, song('A', 'B', '')], [200, song('A', 'B', 'http://x/c.png')], [200, song('A', 'C', 'http://x/c.png')]],
      events: [{ title: 'A', artist: 'B', art: '' }, { title: 'A', artist: 'B', art: 'http://x/c.png' },
        { title: 'A', artist: 'C', art: 'http://x/c.png' }] },
    { name: 'failures leave the record as it was',
      responses: [[200, song('Onde', 'Lia', '')], [500, '<html>error</html>'], [200, '{not json'], [0, ''], ['timeout'],
        [200, 'null'], [200, '[]'], [200, '5'], [200, '"Onde"'], [404, song('Other', 'X', '')], [200, song('Onde', 'Lia', '')]],
      events: [{ title: 'Onde', artist: 'Lia', art: '' }] },
    { name: 'numbers and booleans are the station\'s text; null, objects and arrays count as missing',
      responses: [[200, song(1999, 0, '')], [200, song(true, 12.5, '')], [200, song(null, ['Lia'], '')],
        [200, song({ text: 'x' }, [], 7)]],
      events: [{ title: '1999', artist: '0', art: '' }, { title: 'true', artist: '12.5', art: '' },
        { ...DEFAULT }] },
    { name: 'unexpected shapes around the song count as no song',
      responses: [[200, { now_playing: [] }], [200, { now_playing: { song: ['Onde', 'Lia'] } }],
        [200, { now_playing: { song: 'Onde' } }], [200, { now_playing: 'Onde' }]],
      events: [] },
    { name: 'hostile texts pass through untouched',
      responses: [[200, song('<b>x</b>\u0000', '\u202eabc', 'http://x/a.png')]],
      events: [{ title: '<b>x</b>\u0000', artist: '\u202eabc', art: 'http://x/a.png' }] },
  ];
  for (const { name, responses, events } of cases) {
    test(name, () => {
      const env = ready();
      responses.forEach(([status, body], i) => {
        if (i > 0) env.clock.advance(15_000);
        if (status === 'timeout') env.lastRequest().timeOut();
        else env.answer(status, body);
      });
      assert.deepEqual(env.metas, events);
      assert.deepEqual(plain(env.player.getMeta()), events.length ? events[events.length - 1] : DEFAULT);
    });
  }

  // Placeholder artwork of the server counts as no cover.
  const arts = [
    ['http://radio.test/covers/7.png', true],
    ['https://cdn.test/GENERIC_SONG.jpg', false],
    ['https://cdn.test/art/generic_song', false],
    ['https://cdn.test/album_art.png', false],
    ['https://cdn.test/album_art_large.png', true],
    ['https://cdn.test/Static/Img/cover.png', false],
    ['https://cdn.test/static/images/cover.png', true],
  ];
  for (const [art, kept] of arts) {
    test(`cover ${art} is ${kept ? 'kept' : 'dropped'}`, () => {
      const env = ready();
      env.answer(200, song('T', 'A', art));
      assert.equal(env.player.getMeta().art, kept ? art : '');
    });
  }

  test('polls are skipped while hidden and not playing, and resume when either changes', () => {
    const env = ready();
    env.doc.visibilityState = 'hidden';
    env.clock.advance(30_000);
    assert.equal(env.requests.length, 1);
    env.player.play();
    env.clock.advance(15_000);
    assert.equal(env.requests.length, 2);
    env.player.stop();
    env.clock.advance(15_000);
    assert.equal(env.requests.length, 2);
    env.doc.visibilityState = 'visible';
    env.clock.advance(15_000);
    assert.equal(env.requests.length, 3);
  });

  test('the defaults are exposed and cannot be altered', () => {
    const env = ready();
    assert.deepEqual(plain(env.player.defaultMeta), DEFAULT);
    try { env.player.defaultMeta.title = 'x'; } catch { /* frozen */ }
    env.answer(200, song('', '', ''));
    assert.equal(env.player.getMeta().title, DEFAULT.title);
  });
});

describe('stream discovery', () => {
  const cases = [
    { name: 'only MP3 mounts are taken, in their order, format compared case-insensitively',
      mounts: [['http://s/a.aac', 'AAC'], ['http://s/b.mp3', 'MP3'], ['http://s/c.ogg', 'ogg'], ['http://s/d.mp3', 'mp3']],
      expect: ['http://s/b.mp3', 'http://s/d.mp3', 'http://s/d.mp3'] },
    { name: 'non-MP3 mounts only keep the previous list',
      mounts: [['http://s/a.aac', 'AAC'], ['http://s/o.opus', 'opus']],
      expect: [STREAM, STREAM, STREAM] },
    { name: 'mounts without an address are skipped',
      mounts: [['', 'mp3'], [undefined, 'mp3'], ['http://s/z.mp3', 'MP3']],
      expect: ['http://s/z.mp3', 'http://s/z.mp3', 'http://s/z.mp3'] },
    { name: 'no mounts keep the previous list', mounts: [], expect: [STREAM, STREAM, STREAM] },
    { name: 'entries that are not objects, or hold no text address and format, are skipped',
      body: { station: { mounts: [null, 5, 'http://s/x.mp3', ['http://s/y.mp3', 'mp3'], { url: 7, format: 'mp3' },
        { url: 'http://s/z.mp3', format: ['mp3'] }, { url: 'http://s/ok.mp3', format: 'mp3' }] } },
      expect: ['http://s/ok.mp3', 'http://s/ok.mp3', 'http://s/ok.mp3'] },
    { name: 'an element that knows none of the types still gets the list',
      canPlay: () => '', mounts: [['http://s/b.mp3', 'mp3'], ['http://s/d.mp3', 'mp3']],
      expect: ['http://s/b.mp3', 'http://s/d.mp3', 'http://s/d.mp3'] },
    { name: 'a throwing canPlayType counts as no',
      canPlay: () => { throw new Error('x'); }, mounts: [['http://s/b.mp3', 'mp3']],
      expect: ['http://s/b.mp3', 'http://s/b.mp3', 'http://s/b.mp3'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const env = loadEngine();
      if (c.canPlay) env.audio.canPlay = c.canPlay;
      env.player.init(env.audio);
      env.answer(200, c.body ?? mounts(...c.mounts));
      env.player.play();
      const seen = [streamOf(env.audio.src)];
      for (let i = 0; i < 2; i++) {
        env.audio.rejectPlay('NotSupportedError');
        await flush();
        await env.untilAttempt();
        seen.push(streamOf(env.audio.src));
      }
      assert.deepEqual(seen, c.expect);
    });
  }

  // Only a real array is a list of streams. The first row once froze the page for minutes per poll.
  const notLists = [
    ['an object with a huge length', { length: 4294967295 }],
    ['an object with a length and entries', { length: 1, 0: { url: 'http://s/a.mp3', format: 'mp3' } }],
    ['a string', 'http://s/a.mp3'],
    ['a number', 3],
  ];
  for (const [name, value] of notLists) {
    test(`mounts given as ${name} leave the streams unchanged, quickly`, () => {
      const env = ready();
      const t0 = performance.now();
      env.answer(200, { station: { mounts: value }, now_playing: { song: { title: 'Onde', artist: 'Lia' } } });
      assert.ok(performance.now() - t0 < 1000, 'the answer is handled at once');
      assert.equal(env.player.getMeta().title, 'Onde', 'the song is still taken');
      env.player.play();
      assert.equal(streamOf(env.audio.src), STREAM);
    });
  }
  for (const station of [[], 'x', null, { mounts: null }]) {
    test(`a station of ${JSON.stringify(station)} leaves the streams unchanged`, () => {
      const env = ready();
      env.answer(200, { station });
      env.player.play();
      assert.equal(streamOf(env.audio.src), STREAM);
    });
  }

  // Two streams, the engine on the second; then a poll brings a new list of two.
  for (const { state, expect } of [{ state: 'paused', expect: 'http://n/0.mp3' }, { state: 'loading', expect: 'http://n/1.mp3' }]) {
    test(`a new list while ${state} ${state === 'paused' ? 'starts from its first entry' : 'keeps the position'}`, async () => {
      const env = loadEngine();
      env.player.init(env.audio);
      env.answer(200, mounts(['http://o/0.mp3', 'mp3'], ['http://o/1.mp3', 'mp3']));
      env.player.play();
      env.audio.rejectPlay('NotSupportedError');
      await flush();
      await env.untilAttempt();
      assert.equal(streamOf(env.audio.src), 'http://o/1.mp3');
      if (state === 'paused') env.player.stop();
      env.clock.advance(15_000 - 400); // the next poll
      assert.equal(env.requests.length, 2);
      env.answer(200, mounts(['http://n/0.mp3', 'mp3'], ['http://n/1.mp3', 'mp3']));
      env.player.play(); // play keeps the index: the attempt shows where the list stands
      assert.equal(streamOf(env.audio.src), expect);
    });
  }
});

describe('media session', () => {
  test('follows the record, with the website icons when there is no cover', () => {
    const env = ready();
    const icons = [
      { src: `${SITE}assets/icon-512.png`, sizes: '512x512', type: 'image/png' },
      { src: `${SITE}assets/icon-192.png`, sizes: '192x192', type: 'image/png' },
    ];
    assert.deepEqual(plain(env.session.metadata),
      { title: DEFAULT.title, artist: DEFAULT.artist, album: 'Sonvella Rarodo', artwork: icons });
    env.answer(200, song('Onde', 'Lia', 'http://radio.test/covers/2.png'));
    // The cover goes to the session once the page has it; the icons until then.
    assert.deepEqual(plain(env.session.metadata), { title: 'Onde', artist: 'Lia', album: 'Sonvella Rarodo', artwork: icons });
    assert.deepEqual(env.images.map((i) => i.url), ['http://radio.test/covers/2.png']);
    env.images[0].onload();
    assert.deepEqual(plain(env.session.metadata),
      { title: 'Onde', artist: 'Lia', album: 'Sonvella Rarodo', artwork: [{ src: 'http://radio.test/covers/2.png', sizes: '512x512' }] });
    env.session.metadata = null;
    env.player.play();
    assert.equal(env.session.metadata, null, 'loading does not touch it');
    env.audio.startPlaying();
    assert.equal(env.session.metadata.title, 'Onde', 'playing refreshes it');
  });

  test('a cover address it cannot resolve still gives the title and artist, with the website icons', () => {
    const env = ready();
    env.answer(200, song('Onde', 'Lia', '/covers/1.png'));
    env.images[0].onload(); // as if it had loaded
    assert.deepEqual(plain(env.session.metadata), {
      title: 'Onde', artist: 'Lia', album: 'Sonvella Rarodo',
      artwork: [
        { src: `${SITE}assets/icon-512.png`, sizes: '512x512', type: 'image/png' },
        { src: `${SITE}assets/icon-192.png`, sizes: '192x192', type: 'image/png' },
      ],
    });
  });

  test('"playing" again with the same record sets nothing again; a change or a cleared session does', () => {
    const env = ready();
    env.answer(200, song('Onde', 'Lia', 'http://radio.test/covers/2.png'));
    env.images[0].onload();
    env.player.play();
    env.audio.startPlaying();
    const sets = env.session.sets;
    for (let i = 0; i < 5; i++) { // stream restarts
      env.player.play();
      env.audio.startPlaying();
    }
    env.clock.advance(15_000);
    env.answer(200, song('Onde', 'Lia', 'http://radio.test/covers/2.png')); // the same song again
    assert.equal(env.session.sets, sets);
    env.session.current = null; // the environment dropped it
    env.audio.startPlaying();
    assert.equal(env.session.metadata.title, 'Onde');
    env.clock.advance(15_000);
    env.answer(200, song('Onde', 'Lia', 'http://radio.test/covers/3.png'));
    env.images[1].onload();
    assert.equal(env.session.metadata.artwork[0].src, 'http://radio.test/covers/3.png');
    assert.equal(env.session.sets, sets + 3, 'the icons while the new cover loads, then the cover');
  });

  test('every cover loads into the same image, and the cover the session gets is the last one asked for', () => {
    const env = ready();
    for (const [i, title] of ['Uno', 'Due', 'Tre'].entries()) {
      env.answer(200, song(title, 'Lia', `http://radio.test/covers/${i + 1}.png`));
      env.clock.advance(15_000);
    }
    assert.equal(env.images.length, 3, 'three covers asked for');
    assert.equal(new Set(env.images).size, 1, 'by one image');
    assert.equal(env.images[0].url, 'http://radio.test/covers/3.png');
    env.images[0].onload();
    assert.deepEqual([env.session.metadata.title, env.session.metadata.artwork[0].src], ['Tre', 'http://radio.test/covers/3.png']);
  });

  test('a cover that loads after the song changed is not given to the session', () => {
    const env = ready();
    env.answer(200, song('Onde', 'Lia', 'http://radio.test/covers/2.png'));
    env.clock.advance(15_000);
    env.answer(200, song('Altra', 'Lia', ''));
    env.images[0].onload();
    assert.equal(env.session.metadata.title, 'Altra');
    assert.match(env.session.metadata.artwork[0].src, /icon-512/);
  });

  test('its actions play and stop the engine', () => {
    const env = ready();
    assert.deepEqual(Object.keys(env.session.handlers).sort(), ['pause', 'play', 'stop']);
    const { play } = env.session.handlers;
    play({ action: 'play' });
    assert.equal(env.lastState().state, 'loading');
    for (const name of ['pause', 'stop']) {
      env.player.play();
      env.session.handlers[name]({ action: name });
      assert.deepEqual([env.lastState().state, env.lastState().status], ['paused', 'In pausa']);
    }
  });

  test('an environment without a media session works the same', () => {
    const env = loadEngine({ mediaSession: false });
    env.player.init(env.audio);
    env.answer(200, song('Onde', 'Lia', ''));
    env.player.play();
    env.audio.startPlaying();
    assert.equal(env.lastState().status, 'In diretta');
    assert.equal(env.metas.length, 1);
  });
});
