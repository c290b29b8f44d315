import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, flush, STREAM } from './fakes.mjs';

const streamOf = (src) => src.replace(/[?&]_t=\d+$/, '');

describe('how the page starts', () => {
  test('a first load plays once the document has loaded, without a click', async () => {
    const env = loadPage();
    env.clock.advance(100);
    assert.equal(env.attempts(), 0, 'nothing is asked for while the document loads');
    env.loaded();
    env.clock.advance(0);
    await flush();
    assert.equal(streamOf(env.audio.src), STREAM);
    assert.equal(env.elements.card.className, 'card loading');
    assert.deepEqual(env.hostStates, ['loading']);
  });

  // The host sets the flag before the page's first script when it loads the page again.
  const again = [
    ['with the host bridge', true],
    ['without it', false],
  ];
  for (const [what, bridge] of again) {
    test(`a page loaded again while paused stays paused, ${what}`, async () => {
      const env = loadPage({ bridge, before: (win) => { win.svStartPaused = true; } });
      assert.equal(env.elements.status.textContent, 'In pausa', 'the card says so at once');
      env.loaded();
      // long enough for every timer of the page: watchdog, polls, the start after load
      env.clock.advance(60000);
      await flush();
      assert.deepEqual(env.audio.srcs, [], 'the stream was never asked for');
      assert.equal(env.audio.paused, true);
      assert.equal(env.elements.card.className, 'card', 'the play icon shows');
      assert.equal(env.elements.play.getAttribute('aria-pressed'), 'false');
      assert.deepEqual(env.hostStates, bridge ? ['paused'] : []);
      assert.equal(env.lastState().state, 'paused');

      env.elements.play.fire('click');
      assert.equal(streamOf(env.audio.src), STREAM, 'the play button starts it');
      assert.equal(env.elements.card.className, 'card loading');
    });
  }
});

describe('the cover the host is told of', () => {
  const song = (title, art) => ({ now_playing: { song: { title, artist: 'Lia', art } } });

  test('only a cover the card shows, once loaded; the logo ("") when the card shows it', async () => {
    const env = loadPage();
    env.loaded();
    env.clock.advance(0);
    const poll = (body) => {
      env.answer(200, body);
      env.clock.advance(15000);
    };
    const art = env.elements.art;

    poll(song('A', 'http://radio.test/a.png'));
    assert.deepEqual(env.hostCovers, [], 'not while it loads');
    art.onload();
    assert.equal(art.hidden, false);
    assert.deepEqual(env.hostCovers, ['http://radio.test/a.png']);

    poll(song('B', 'http://radio.test/b.png'));
    assert.deepEqual(env.hostCovers, ['http://radio.test/a.png'], 'the old cover still shows');
    art.onerror();
    assert.equal(art.hidden, true);
    assert.deepEqual(env.hostCovers, ['http://radio.test/a.png', ''], 'a cover that failed: the logo');

    poll(song('C', ''));
    poll(song('D', 'http://radio.test/d.png'));
    art.onload();
    poll(song('E', ''));
    assert.deepEqual(env.hostCovers, ['http://radio.test/a.png', '', 'http://radio.test/d.png', ''],
      'each change once, nothing for a song that keeps the logo');
  });
});
