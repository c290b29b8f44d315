import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HOSTILE_TITLE, HOSTILE_ARTIST } from '../../station/server.mjs';
import { waitFor } from '../wait.mjs';
import { launch, withStationPage, TEXT, DEFAULT_TITLE, DEFAULT_ARTIST, DOCUMENT_TITLE } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

function withStation(apiMode, fn, setup) {
  return withStationPage(browser, {}, (station) => {
    station.control('api', { mode: apiMode });
    setup?.(station);
  }, fn);
}

const card = (p) => p.page.evaluate(() => ({
  title: document.getElementById('title').textContent,
  artist: document.getElementById('artist').textContent,
  doc: document.title,
  // What the listener sees: the hidden attribute must also take the image out of the layout.
  coverHidden: getComputedStyle(document.getElementById('art')).display === 'none',
}));
const INITIAL = { title: DEFAULT_TITLE, artist: DEFAULT_ARTIST, doc: DOCUMENT_TITLE, coverHidden: true };

test('endpoint answers that bring no song, or fail', { timeout: 120000 }, async (t) => {
  // The card keeps its initial texts, the host is not called, and the stream plays regardless.
  const quiet = ['invalid', 'html', 'nosong', 'empty', 'slow'];
  await Promise.all([
    ...quiet.map((mode) => t.test(mode, () => withStation(mode, async (station, p) => {
      await p.waitStatus(TEXT.live);
      await p.untilPolls(1);
      assert.deepEqual(await card(p), INITIAL);
      assert.deepEqual(await p.metas(), []);
    }))),

    t.test('only non-MP3 mounts: the built-in stream stays in use', () => withStation('nonmp3', async (station, p) => {
      await p.waitStatus(TEXT.live);
      await p.untilPolls(1);
      // A reconnection after the poll still goes to the built-in fallback.
      station.control('end');
      await p.waitStatus(TEXT.restoring, 30000);
      await p.waitStatus(TEXT.live, 30000);
      const paths = [...new Set(p.requests.filter((u) => u.includes('/stream/')).map((u) => new URL(u).pathname))];
      assert.deepEqual(paths, ['/stream/live.mp3']);
    })),

    t.test('placeholder art counts as no cover', () => withStation('placeholder', async (station, p) => {
      await p.untilPolls(1);
      const s = station.state().song;
      const metas = await p.metas();
      assert.equal(metas.length, 1);
      assert.deepEqual(metas[0].args, [s.artist, s.title]);
      assert.equal((await card(p)).coverHidden, true);
      assert.deepEqual(p.requests.filter((u) => /generic_song|album_art|static\/img/i.test(u)), []);
    })),

    t.test('failures after a good answer leave everything as it was', () => withStation('normal', async (station, p) => {
      await p.untilPolls(1);
      await p.page.waitForFunction(() => !document.getElementById('art').hidden, null, { timeout: 10000 });
      const shown = await card(p);
      assert.notDeepEqual(shown, INITIAL);
      station.control('api', { mode: 'html' });
      await p.untilPolls(2);
      station.control('api', { mode: 'invalid' });
      await p.untilPolls(3);
      assert.deepEqual(await card(p), shown);
      assert.equal((await p.metas()).length, 1);
      assert.equal(await p.status(), TEXT.live);
    })),

    t.test('a cover that fails to load leaves the logo in its place', () => withStation('normal', async (station, p) => {
      await p.untilPolls(1);
      await p.page.waitForFunction(() => document.title === 'Nessuno – Senza copertina');
      // The failed load hides the image; the placeholder logo shows through.
      await p.page.waitForFunction(() => document.getElementById('art').hidden, null, { timeout: 10000 });
      const ph = await p.page.evaluate(() => {
        const r = document.querySelector('.cover .ph').getBoundingClientRect();
        const box = document.querySelector('.cover').getBoundingClientRect();
        return { visible: r.width > 100 && r.height > 60, inside: r.top >= box.top && r.bottom <= box.bottom };
      });
      assert.deepEqual(ph, { visible: true, inside: true });
    }, (station) => station.control('song', { title: 'Senza copertina', artist: 'Nessuno', art: `${station.url}/covers/missing.png` }))),

    t.test('numbers are shown as text', () => withStation('numbers', async (station, p) => {
      await p.untilPolls(1);
      assert.deepEqual((await card(p)).title, '1999');
      assert.deepEqual((await p.metas()).map((m) => m.args), [['0', '1999']]);
    })),

    t.test('mounts that only look like a list: the page stays responsive and keeps its stream', () =>
      withStation('arraylike', async (station, p) => {
        await p.untilPolls(1);
        const answered = await Promise.race([p.page.evaluate(() => true), new Promise((r) => setTimeout(r, 3000, false))]);
        assert.equal(answered, true, 'the page answers within 3 s of the poll');
        await p.waitStatus(TEXT.live);
        const paths = [...new Set(p.requests.filter((u) => u.includes('/stream/')).map((u) => new URL(u).pathname))];
        assert.deepEqual(paths, ['/stream/live.mp3']);
        assert.equal((await card(p)).title, station.state().song.title);
      })),

    t.test('a relative cover address: the media controls still get title and artist', () => withStation('normal', async (station, p) => {
      await p.untilPolls(1);
      await p.page.waitForFunction(() => navigator.mediaSession.metadata?.title === 'Relativa', null, { timeout: 10000 });
      const md = await p.page.evaluate(() => {
        const m = navigator.mediaSession.metadata;
        return { artist: m.artist, artwork: m.artwork.map((a) => a.src) };
      });
      assert.deepEqual(md, { artist: 'Io', artwork: [`${station.url}/assets/icon-512.png`, `${station.url}/assets/icon-192.png`] });
    }, (station) => station.control('song', { title: 'Relativa', artist: 'Io', art: '/covers/2.png' }))),
  ]);
});

// Covers are held back only once the page has loaded (a held image would hold up its load event),
// and for a song other than the first, whose cover is already in.
test('a cover only shows for its own song, and a cover host that never answers cannot block the stream', { timeout: 90000 }, async (t) => {
  const holdAndShow = async (station, p, song) => {
    await p.waitStatus(TEXT.live);
    station.control('holdcovers', { on: 1 });
    station.control('song', song);
    await p.page.waitForFunction((t) => document.getElementById('title').textContent === t, song.title, { timeout: 30000 });
    return waitFor(() => station.state().coversHeld, 'the held cover request');
  };
  await Promise.all([
    t.test('a late cover of the previous song stays hidden', () => withStationPage(browser, {}, null, async (station, p) => {
      await holdAndShow(station, p, { title: 'Prima', artist: 'A', art: `${station.url}/covers/4.png` });
      station.control('song', { title: 'Seconda', artist: 'B', art: '' });
      await p.page.waitForFunction(() => document.title === 'B – Seconda', null, { timeout: 30000 });
      await p.page.evaluate(() => {
        window.__coverShown = false;
        new MutationObserver(() => { if (!document.getElementById('art').hidden) window.__coverShown = true; })
          .observe(document.getElementById('art'), { attributes: true });
      });
      station.control('holdcovers', { on: 0 });
      await p.page.waitForFunction(() => document.getElementById('art').complete, null, { timeout: 10000 });
      await p.page.waitForTimeout(300);
      assert.deepEqual(await p.page.evaluate(() => [document.getElementById('art').hidden, window.__coverShown]), [true, false]);
    })),

    t.test('stream restarts open no new cover requests while the cover host does not answer', () =>
      withStationPage(browser, {}, null, async (station, p) => {
        const cover = `${station.url}/covers/5.png`;
        const held = await holdAndShow(station, p, { title: 'Sospesa', artist: 'C', art: cover });
        const restarts = async (n) => {
          for (let i = 0; i < n; i++) {
            const before = (await p.states()).length;
            await p.page.evaluate(() => window.RadioPlayer.play());
            await p.page.waitForFunction((k) => window.__calls.filter((c) => c.fn === 'svState').slice(k)
              .some((c) => c.args[0] === 'playing'), before, { timeout: 20000 });
          }
          await p.page.waitForTimeout(500);
        };
        // Six held requests would be the browser's limit per host: the stream could not connect.
        await restarts(6);
        assert.equal(station.state().coversHeld, held);
        // Once the cover is in, the media controls get it.
        station.control('holdcovers', { on: 0 });
        await p.page.waitForFunction((src) => navigator.mediaSession.metadata?.artwork[0]?.src === src, cover, { timeout: 10000 });
      })),
  ]);
});

test('hostile texts are shown as text, long ones cut short, and the card keeps its size', { timeout: 60000 }, () => withStation('hostile', async (station, p) => {
  await p.untilPolls(1);
  await p.page.waitForFunction((t) => document.getElementById('title').textContent === t, HOSTILE_TITLE, { timeout: 10000 });
  const seen = await p.page.evaluate(() => ({
    artist: document.getElementById('artist').textContent,
    injected: document.querySelectorAll('#title *, #artist *').length,
    images: document.images.length,
    scripts: document.scripts.length,
    flag: window.__hostile,
    doc: document.title,
  }));
  assert.equal(seen.artist, HOSTILE_ARTIST);
  assert.deepEqual([seen.injected, seen.images, seen.scripts, seen.flag], [0, 3, 3, undefined]);
  assert.ok(seen.doc.includes('<b>Titolo</b>'));
  const metas = await p.metas();
  assert.deepEqual(metas.map((m) => m.args), [[HOSTILE_ARTIST, HOSTILE_TITLE]]);
  // A 5000-character title stops after two lines, its full text on hover: the card keeps its size.
  await p.page.waitForTimeout(100); // the fit run after "meta"
  const box = await p.page.evaluate(() => {
    const clamp = (el) => ({
      lines: Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)),
      cut: el.scrollHeight > el.clientHeight + 1,
      within: el.getBoundingClientRect().right <= document.getElementById('card').getBoundingClientRect().right,
      tip: el.title,
    });
    const r = document.getElementById('card').getBoundingClientRect();
    return {
      title: clamp(document.getElementById('title')),
      zoom: Number(document.getElementById('card').style.zoom),
      fits: r.bottom <= innerHeight && r.top >= 0,
    };
  });
  assert.deepEqual(box, { title: { lines: 2, cut: true, within: true, tip: HOSTILE_TITLE }, zoom: 1, fits: true });
  assert.equal(await p.page.getAttribute('#artist', 'title'), HOSTILE_ARTIST);
  await p.page.mouse.move(200, 300);
  assert.equal(await p.page.evaluate(() => window.__hostile), undefined);
}));
