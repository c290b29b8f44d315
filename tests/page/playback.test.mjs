import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadEngine, flush, mounts, encodeAddress, STREAM } from './fakes.mjs';

const CONNECTING = 'Connessione…';
const RESTORING = 'Ripristino del flusso…';

// An engine already initialised, with `n` streams taken from the endpoint while paused.
async function started(n = 1) {
  const env = loadEngine();
  env.player.init(env.audio);
  if (n > 1) {
    const list = Array.from({ length: n }, (_, i) => [`http://radio.test/s${i}.mp3`, 'MP3']);
    env.answer(200, mounts(...list));
  }
  return env;
}

const streamOf = (src) => src.replace(/[?&]_t=\d+$/, '');

describe('reconnection schedule', () => {
  // Each attempt fails once, through its rejected play request, at the moment it starts.
  const single = [
    { n: 1, expect: [[2000, 0], [4000, 0], [8000, 0], [15000, 0], [15000, 0], [15000, 0]] },
    {
      n: 2,
      expect: [[400, 1], [2000, 1], [400, 0], [4000, 0], [400, 1], [8000, 1], [400, 0], [15000, 0], [400, 1], [15000, 1]],
    },
    {
      n: 3,
      expect: [[400, 1], [400, 2], [2000, 2], [400, 0], [400, 1], [4000, 1], [400, 2], [400, 0], [8000, 0],
        [400, 1], [400, 2], [15000, 2]],
    },
  ];
  for (const { n, expect } of single) {
    test(`${n} stream(s), each failure reported once`, async () => {
      const env = await started(n);
      const urls = n > 1 ? Array.from({ length: n }, (_, i) => `http://radio.test/s${i}.mp3`) : [STREAM];
      env.player.play();
      assert.equal(streamOf(env.audio.src), urls[0]);
      const seen = [];
      for (let i = 0; i < expect.length; i++) {
        const before = env.states.length;
        env.audio.rejectPlay('NotSupportedError');
        await flush();
        const during = env.states.slice(before).map((s) => s.status);
        const wait = await env.untilAttempt();
        seen.push([wait, urls.indexOf(streamOf(env.audio.src))]);
        // A switch keeps the display as it was; a back-off announces itself at once.
        assert.deepEqual(during, wait === 400 ? [] : [RESTORING], `failure ${i + 1}`);
        assert.equal(env.lastState().status, RESTORING);
      }
      assert.deepEqual(seen, expect);
    });
  }

  // The element reports a late load failure twice: error event, then the rejected play request.
  const double = [
    { n: 1, expect: [[4000, 0], [15000, 0], [15000, 0]] },
    { n: 2, expect: [[2000, 1], [4000, 0], [8000, 1]] },
  ];
  for (const { n, expect } of double) {
    test(`${n} stream(s), each failure reported twice advances two steps`, async () => {
      const env = await started(n);
      const urls = n > 1 ? ['http://radio.test/s0.mp3', 'http://radio.test/s1.mp3'] : [STREAM];
      env.player.play();
      const seen = [];
      for (let i = 0; i < expect.length; i++) {
        env.clock.advance(301);
        env.audio.fire('error');
        env.audio.rejectPlay('NotSupportedError');
        await flush();
        const wait = await env.untilAttempt();
        seen.push([wait, urls.indexOf(streamOf(env.audio.src))]);
      }
      assert.deepEqual(seen, expect);
    });
  }

  test('the playing event resets the back-off', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.rejectPlay('NotSupportedError');
    await flush();
    assert.equal(await env.untilAttempt(), 2000);
    env.audio.rejectPlay('NotSupportedError');
    await flush();
    assert.equal(await env.untilAttempt(), 4000);
    env.audio.startPlaying();
    assert.deepEqual(env.lastState(), { state: 'playing', status: 'In diretta', at: env.clock.now });
    env.clock.advance(1000);
    env.audio.fire('error');
    assert.equal(await env.untilAttempt(), 2000);
  });

  test('a stream that ends while wanted is reconnected, not stopped', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.startPlaying();
    env.clock.advance(10_000);
    // End of media: a pause with ended already set, then ended.
    env.audio.ended = true;
    env.audio.paused = true;
    env.audio.fire('pause');
    env.audio.fire('ended');
    assert.equal(env.lastState().status, RESTORING);
    assert.equal(await env.untilAttempt(), 2000);
    assert.equal(env.player.isActive(), true);
  });

  // Chromium pauses an element whose connection broke, right after its error event.
  test('the pause that follows a stream error is not taken for the listener', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.startPlaying();
    env.clock.advance(8000);
    env.audio.error = { code: 2 };
    env.audio.fire('error');
    env.audio.paused = true;
    env.audio.fire('pause');
    assert.deepEqual([env.lastState().state, env.lastState().status], ['loading', RESTORING]);
    assert.equal(await env.untilAttempt(), 2000);
    assert.equal(env.player.isActive(), true);
  });

  test('without any stream the engine keeps re-checking, then backs off fully', async () => {
    const env = loadEngine({ code: '' });
    env.player.init(env.audio);
    env.player.play();
    assert.deepEqual(env.lastState(), { state: 'loading', status: CONNECTING, at: env.clock.now });
    // Re-checks every 3 s until the watchdog's fourth loading tick (at 20 s) fails over for 15 s.
    env.clock.advance(19_999);
    assert.equal(env.lastState().status, CONNECTING);
    env.clock.advance(1);
    assert.equal(env.lastState().status, RESTORING);
    const failedAt = env.clock.now;
    env.clock.advance(14_999);
    assert.equal(env.lastState().status, RESTORING);
    env.clock.advance(1);
    assert.deepEqual(env.lastState(), { state: 'loading', status: CONNECTING, at: failedAt + 15_000 });
    assert.equal(env.attempts(), 0);
    // The first poll that supplies streams is used by the next re-check.
    env.answer(200, mounts(['http://radio.test/found.mp3', 'mp3']));
    env.clock.advance(3000);
    assert.equal(streamOf(env.audio.src), 'http://radio.test/found.mp3');
  });
});

describe('events the engine causes itself', () => {
  // For 300 ms after the engine changes the source, pause and error are its own.
  const cases = [
    { event: 'pause', after: 0, acted: false },
    { event: 'pause', after: 299, acted: false },
    { event: 'pause', after: 300, acted: true },
    { event: 'error', after: 299, acted: false },
    { event: 'error', after: 300, acted: true },
  ];
  for (const { event, after, acted } of cases) {
    test(`${event} ${after} ms after the source was set is ${acted ? 'acted on' : 'ignored'}`, async () => {
      const env = await started(1);
      env.player.play();
      env.audio.startPlaying();
      env.clock.advance(after);
      env.audio.fire(event);
      const expected = !acted ? 'In diretta' : event === 'pause' ? 'In pausa' : RESTORING;
      assert.equal(env.lastState().status, expected);
    });
  }

  test('the earliest of overlapping windows ends them', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.startPlaying();
    env.clock.advance(1000);
    env.player.stop();
    env.clock.advance(200);
    env.player.play();
    env.audio.startPlaying();
    env.clock.advance(100); // 300 ms after stop, 100 ms after play
    env.audio.fire('error');
    assert.equal(env.lastState().status, RESTORING);
  });

  test('stop drops the source and its own pause event is not taken for the listener', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.startPlaying();
    env.clock.advance(5000);
    const loads = env.audio.loads;
    const before = env.states.length;
    env.player.stop();
    env.clock.advance(0); // the element's pause event
    assert.equal(env.audio.hasAttribute('src'), false);
    assert.equal(env.audio.loads, loads + 1);
    assert.deepEqual(env.states.slice(before).map((s) => [s.state, s.status]), [['paused', 'In pausa']]);
    env.player.stop('Fermato');
    assert.equal(env.lastState().status, 'Fermato');
  });

  test('a pause from outside stops playback for good', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.startPlaying();
    env.clock.advance(4000);
    env.audio.paused = true;
    env.audio.fire('pause');
    assert.deepEqual([env.lastState().state, env.lastState().status], ['paused', 'In pausa']);
    assert.equal(env.audio.hasAttribute('src'), false);
    const n = env.attempts();
    env.clock.advance(60_000);
    assert.equal(env.attempts(), n);
    assert.equal(env.player.isActive(), false);
  });
});

describe('watchdog', () => {
  // One counter for both rules: ticks while loading carry over into playing.
  const cases = [
    { name: 'loading that lasts fails over on the fourth tick', script: [], failTick: 4 },
    { name: 'a frozen stream fails over after two unchanged ticks', script: ['play'], failTick: 3 },
    { name: 'loading ticks count towards a freeze once playing', script: ['', '', 'play'], failTick: 3 },
    { name: 'one loading tick then a freeze', script: ['', 'play'], failTick: 2 },
    { name: 'an advancing stream is never abandoned', script: ['play'], advancing: true, failTick: null },
  ];
  for (const { name, script, failTick, advancing } of cases) {
    test(name, async () => {
      const env = await started(1);
      env.player.play();
      let failedAt = null;
      for (let tick = 1; tick <= 6 && failedAt === null; tick++) {
        if (script[tick - 1] === 'play') env.audio.startPlaying();
        if (advancing) env.audio.currentTime += 4.9;
        const before = env.states.length;
        env.clock.advance(5000);
        if (env.states.slice(before).some((s) => s.status === RESTORING)) failedAt = tick;
      }
      assert.equal(failedAt, failTick);
    });
  }

  test('a loading tick that falls inside a back-off wait replaces the wait', async () => {
    const env = await started(1);
    const t0 = env.clock.now; // the watchdog ticks at t0 + 5 s, 10 s, ...
    env.player.play();
    for (let i = 0; i < 3; i++) {
      env.audio.rejectPlay('NotSupportedError');
      await flush();
      await env.untilAttempt(); // 2, 4, 8 s: the fourth attempt starts at t0 + 14 s
    }
    // Loading ticks at 15 s and 20 s, then the attempt fails: a 15 s wait begins with two ticks counted.
    env.clock.advance(t0 + 20_001 - env.clock.now);
    env.audio.fire('error');
    const wait = await env.untilAttempt();
    // The tick at 30 s is the fourth: it fails over again and starts a fresh 15 s wait.
    assert.equal(wait, 45_000 - 20_001);
    assert.ok(env.states.some((s) => s.at === t0 + 30_000 && s.status === RESTORING));
  });
});

describe('listener actions', () => {
  test('toggle during a back-off stops and cancels the pending attempt', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.rejectPlay('NotSupportedError');
    await flush();
    assert.equal(env.player.isActive(), true);
    const n = env.attempts();
    env.player.toggle();
    assert.deepEqual([env.lastState().state, env.lastState().status], ['paused', 'In pausa']);
    env.clock.advance(60_000);
    assert.equal(env.attempts(), n);
    env.player.toggle();
    assert.deepEqual([env.lastState().state, env.lastState().status], ['loading', CONNECTING]);
    assert.equal(env.attempts(), n + 1);
  });

  test('play while playing starts a new attempt on a fresh address', async () => {
    const env = await started(1);
    env.player.play();
    env.audio.startPlaying();
    env.clock.advance(1234);
    env.player.play();
    assert.equal(env.attempts(), 2);
    assert.notEqual(env.audio.srcs[0], env.audio.srcs[1]);
    assert.deepEqual([env.lastState().state, env.lastState().status], ['loading', CONNECTING]);
  });

  const refusals = [
    { name: 'NotAllowedError', blocked: true },
    { name: 'SecurityError', blocked: true },
    { name: 'AbortError', blocked: false },
  ];
  for (const { name, blocked } of refusals) {
    test(`a play request rejected with ${name}`, async () => {
      const env = await started(1);
      env.player.play();
      env.audio.rejectPlay(name);
      await flush();
      if (blocked) {
        assert.deepEqual([env.lastState().state, env.lastState().status], ['paused', 'Tocca play per ascoltare']);
        assert.deepEqual(env.statuses, ['blocked']);
        assert.equal(env.player.isActive(), false);
      } else {
        assert.deepEqual([env.lastState().state, env.lastState().status], ['loading', CONNECTING]);
        assert.deepEqual(env.statuses, []);
      }
      // Blocked: nothing retries by itself. Aborted: the attempt is left to the element and the watchdog.
      env.clock.advance(blocked ? 60_000 : 5000);
      await flush();
      assert.equal(env.attempts(), 1);
      assert.equal(env.states.some((s) => s.status === RESTORING), false);
    });
  }

  test('a late rejection of a superseded attempt is ignored', async () => {
    const env = await started(1);
    env.player.play();
    const first = env.audio.pending;
    env.audio.pending = null;
    env.player.play();
    first.reject(Object.assign(new Error('x'), { name: 'NotAllowedError' }));
    await flush();
    assert.deepEqual(env.statuses, []);
    assert.equal(env.player.isActive(), true);
  });

  test('toggle from paused plays, from loading or playing stops', async () => {
    const env = await started(1);
    env.player.toggle();
    assert.equal(env.lastState().state, 'loading');
    env.player.toggle();
    assert.equal(env.lastState().state, 'paused');
    env.player.toggle();
    env.audio.startPlaying();
    env.player.toggle();
    assert.equal(env.lastState().state, 'paused');
  });
});

describe('environment', () => {
  const cases = [
    { name: 'online while playing normally reconnects at once and resets the back-off',
      setup: 'playing', event: 'online', attempt: true, text: CONNECTING },
    { name: 'online during a back-off reconnects at once', setup: 'backoff', event: 'online', attempt: true, text: CONNECTING },
    { name: 'online when not wanted does nothing', setup: 'stopped', event: 'online', attempt: false },
    { name: 'visible again with the element paused retries, keeping the back-off',
      setup: 'backoff', event: 'visible', attempt: true, text: RESTORING },
    { name: 'visible again while playing does nothing', setup: 'playing', event: 'visible', attempt: false },
    { name: 'becoming hidden does nothing', setup: 'backoff', event: 'hidden', attempt: false },
  ];
  for (const { name, setup, event, attempt, text } of cases) {
    test(name, async () => {
      const env = await started(1);
      env.player.play();
      if (setup === 'playing') {
        env.audio.startPlaying();
      } else if (setup === 'backoff') {
        env.audio.rejectPlay('NotSupportedError');
        await flush();
        env.audio.paused = true;
      } else {
        env.player.stop();
      }
      env.clock.advance(500);
      const n = env.attempts();
      if (event === 'online') env.win.fire('online');
      else {
        env.doc.visibilityState = event;
        env.doc.fire('visibilitychange');
      }
      assert.equal(env.attempts(), attempt ? n + 1 : n);
      if (attempt) {
        assert.equal(env.lastState().status, text);
        // After an online reset the next failure waits the first step again.
        env.audio.rejectPlay('NotSupportedError');
        await flush();
        const wait = await env.untilAttempt();
        assert.equal(wait, event === 'online' ? 2000 : 4000);
      }
    });
  }
});

describe('stream addresses', () => {
  const cases = [
    { url: 'http://radio.test/live.mp3', expect: /^http:\/\/radio\.test\/live\.mp3\?_t=(\d+)$/ },
    { url: 'http://radio.test/live.mp3?sid=1', expect: /^http:\/\/radio\.test\/live\.mp3\?sid=1&_t=(\d+)$/ },
    { url: 'http://radio.test/è.mp3', expect: /^http:\/\/radio\.test\/è\.mp3\?_t=(\d+)$/ },
  ];
  for (const { url, expect } of cases) {
    test(`the fallback ${url} is decoded and busted`, () => {
      const env = loadEngine({ stream: url });
      env.player.init(env.audio);
      env.player.play();
      const m = env.audio.src.match(expect);
      assert.ok(m, env.audio.src);
      assert.equal(Number(m[1]), env.clock.now);
    });
  }

  const broken = [
    ['not Base64', '%%%%'],
    ['not reversed', Buffer.from(STREAM).toString('base64')],
    ['invalid UTF-8', Buffer.from([0xff, 0xfe, 0x41]).toString('base64').split('').reverse().join('')],
    ['empty', ''],
  ];
  for (const [name, code] of broken) {
    test(`a fallback code that is ${name} gives no usable stream`, () => {
      const env = loadEngine({ code });
      env.player.init(env.audio);
      env.player.play();
      const src = env.audio.srcs[0];
      assert.ok(src === undefined || !src.startsWith('http://radio.test/stream'), String(src));
      if (src === undefined) assert.equal(env.lastState().status, CONNECTING);
    });
  }
});

describe('element failures never escape', () => {
  const cases = [
    { name: 'play throws', setup: (a) => { a.playMode = 'throw'; } },
    { name: 'play returns nothing', setup: (a) => { a.playMode = 'none'; } },
    { name: 'load and pause throw', setup: (a) => { a.loadThrows = true; a.pauseThrows = true; } },
  ];
  for (const { name, setup } of cases) {
    test(`${name}: the attempt stands and the error event still reconnects`, async () => {
      const env = await started(1);
      setup(env.audio);
      env.player.play();
      assert.deepEqual([env.lastState().state, env.lastState().status], ['loading', CONNECTING]);
      env.clock.advance(300);
      env.audio.fire('error');
      assert.equal(await env.untilAttempt(), 2000);
      env.player.stop();
      assert.equal(env.lastState().state, 'paused');
    });
  }

  test('a throwing subscriber does not keep the others from their event', () => {
    const env = loadEngine();
    const order = [];
    env.player.on('state', () => { order.push('a'); throw new Error('boom'); });
    env.player.on('state', () => order.push('b'));
    env.player.on('nonsense', () => order.push('never'));
    env.player.init(env.audio);
    env.player.play();
    assert.deepEqual(order, ['a', 'b']);
    assert.equal(env.states.length, 1);
  });

  test('init is once only and binds the element', () => {
    const env = loadEngine();
    env.player.init(env.audio);
    const other = new env.audio.constructor(env.clock);
    env.player.init(other);
    assert.equal(env.audio.hasAttribute('crossorigin'), false);
    assert.equal(env.audio.preload, 'none');
    env.player.play();
    assert.equal(env.audio.srcs.length, 1);
    assert.equal(other.srcs.length, 0);
  });
});

describe('volume', () => {
  test('setVolume mutes exactly at zero', () => {
    const env = loadEngine();
    env.player.init(env.audio);
    const seen = [0.4, 0, 0.02, 1].map((v) => {
      env.player.setVolume(v);
      return [env.audio.volume, env.player.isMuted()];
    });
    assert.deepEqual(seen, [[0.4, false], [0, true], [0.02, false], [1, false]]);
    env.player.setMuted(true);
    assert.equal(env.player.isMuted(), true);
  });

  test('volumeSupported tells an element that ignores volume and restores the old value', () => {
    const env = loadEngine();
    env.player.init(env.audio);
    env.audio.volume = 0.8;
    assert.equal(env.player.volumeSupported(), true);
    assert.equal(env.audio.volume, 0.8);
    env.audio.ignoresVolume = true;
    assert.equal(env.player.volumeSupported(), false);
    const bare = loadEngine();
    assert.equal(bare.player.volumeSupported(), false, 'no element yet');
  });
});
