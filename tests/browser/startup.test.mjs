import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startSuite, stopSuite, TEXT } from './harness.mjs';

let station;
let browser;
let html;
before(async () => ({ station, browser, html } = await startSuite()));
after(() => stopSuite({ browser, station }));

const song = () => station.state().song;

// How far the document had loaded each time the audio element was asked to load.
function recordLoads() {
  window.__loads = [];
  const load = HTMLMediaElement.prototype.load;
  HTMLMediaElement.prototype.load = function () {
    window.__loads.push(document.readyState);
    return load.apply(this, arguments);
  };
}

test('plays at load without a click and follows the station’s songs', async () => {
  const p = await openPage(browser, html, { station, init: recordLoads });
  try {
    await p.waitStatus(TEXT.live);
    // The stream is asked for only once the document has loaded.
    assert.deepEqual(await p.page.evaluate(() => window.__loads), ['complete']);
    const states = await p.states();
    // Each call to the host comes after the card was updated for that state.
    assert.deepEqual([states[0].args, states[0].status, states[0].cls], [['loading'], TEXT.connecting, 'card loading']);
    const last = states[states.length - 1];
    assert.deepEqual([last.args, last.status, last.cls], [['playing'], TEXT.live, 'card playing']);
    for (const s of states.slice(0, -1)) {
      assert.equal(s.args[0], 'loading');
      assert.ok([TEXT.connecting, TEXT.buffering].includes(s.status), s.status);
    }
    const look = await p.page.evaluate(() => ({
      pauseIcon: getComputedStyle(document.querySelector('.i-pause')).display,
      playIcon: getComputedStyle(document.querySelector('.i-play')).display,
      statusColor: getComputedStyle(document.getElementById('status')).color,
    }));
    assert.deepEqual(look, { pauseIcon: 'block', playIcon: 'none', statusColor: 'rgb(6, 107, 55)' });
    await p.page.waitForFunction(() => {
      const a = document.getElementById('aud');
      return !a.paused && a.currentTime > 0.5;
    }, null, { timeout: 10000 });

    // Title, artist, cover and document title follow the first answer of the endpoint.
    const a = song();
    await p.page.waitForFunction(() => !document.getElementById('art').hidden, null, { timeout: 10000 });
    const shown = await p.page.evaluate(() => ({
      title: document.getElementById('title').textContent,
      artist: document.getElementById('artist').textContent,
      doc: document.title,
      art: document.getElementById('art').src,
      artLoaded: document.getElementById('art').naturalWidth > 0,
    }));
    assert.deepEqual(shown, { title: a.title, artist: a.artist, doc: `${a.artist} – ${a.title}`, art: a.art, artLoaded: true });
    let metas = await p.metas();
    assert.equal(metas.length, 1);
    assert.deepEqual(metas[0].args, [a.artist, a.title]);
    assert.deepEqual([metas[0].title, metas[0].artist, metas[0].docTitle], [a.title, a.artist, `${a.artist} – ${a.title}`]);

    // The next poll answers the same song: the host is not called again.
    await p.untilPolls(2);
    assert.equal((await p.metas()).length, 1);

    station.control('next');
    const b = song();
    assert.notEqual(b.title, a.title);
    await p.untilPolls(3);
    metas = await p.metas();
    assert.equal(metas.length, 2);
    assert.deepEqual(metas[1].args, [b.artist, b.title]);
    assert.equal(await p.page.title(), `${b.artist} – ${b.title}`);
    await p.page.waitForFunction((src) => document.getElementById('art').src === src && !document.getElementById('art').hidden, b.art);
    assert.equal(await p.status(), TEXT.live);

    assert.deepEqual(p.unexpectedRequests(), []);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('without the host bridge the page works the same', async () => {
  const p = await openPage(browser, html, { station, bridge: false });
  try {
    // Loaded from a string, as the host does: no origin of its own.
    assert.equal(await p.page.evaluate(() => self.origin), 'null');
    await p.waitStatus(TEXT.live);
    const a = song();
    await p.page.waitForFunction((t) => document.title === t, `${a.artist} – ${a.title}`, { timeout: 10000 });
    assert.equal(await p.page.evaluate(() => typeof window.svMeta), 'undefined');
    assert.deepEqual(p.unexpectedRequests(), []);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});
