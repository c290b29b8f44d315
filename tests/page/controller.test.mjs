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
