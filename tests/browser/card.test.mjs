import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startSuite, stopSuite, withStationPage, TEXT, screenshotPath } from './harness.mjs';

let station;
let browser;
let html;
before(async () => ({ station, browser, html } = await startSuite()));
after(() => stopSuite({ browser, station }));

async function use(options, fn) {
  const p = await openPage(browser, html, { station, ...options });
  try {
    await fn(p);
    assert.deepEqual(p.unexpectedRequests(), []);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
}

const geometry = (p) => p.page.evaluate(() => {
  const card = document.getElementById('card');
  const r = card.getBoundingClientRect();
  const zoom = card.style.zoom;
  card.style.zoom = '1';
  const natural = { w: card.offsetWidth, h: card.offsetHeight };
  card.style.zoom = zoom;
  return {
    zoom: Number(zoom),
    natural,
    rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
    win: { w: innerWidth, h: innerHeight },
    scroll: { w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight },
  };
});

test('the card at 400 × 640, for a person to look at', () => use({}, async (p) => {
  await p.waitStatus(TEXT.live);
  await p.page.waitForFunction(() => {
    const a = document.getElementById('art');
    return !a.hidden && a.complete && a.naturalWidth > 0;
  }, null, { timeout: 10000 });
  await p.page.waitForTimeout(400); // the fit run 300 ms after load
  await p.page.screenshot({ path: screenshotPath('card-400x640.png') });
  const g = await geometry(p);
  assert.equal(g.zoom, 1);
  assert.ok(g.rect.bottom <= g.win.h && g.rect.top >= 0, JSON.stringify(g));
}));

test('the host hears of the cover the card shows once it shows it, and of the logo after a cover that fails', () =>
  withStationPage(browser, {}, null, async (st, p) => {
    const covers = async () => (await p.calls()).filter((c) => c.fn === 'svCover');
    await p.page.waitForFunction(() => window.__calls.some((c) => c.fn === 'svCover'), null, { timeout: 20000 });
    const [first] = await covers();
    assert.match(first.args[0], /^http:\/\/127\.0\.0\.1:\d+\/covers\//);
    assert.equal(first.shown, first.args[0], 'the card showed that very cover when the host heard of it');

    await st.control('song', { title: 'Senza copertina', artist: 'Nessuno', art: `${st.url}/covers/missing.png` });
    await p.page.waitForFunction(() => window.__calls.filter((c) => c.fn === 'svCover').length === 2, null, { timeout: 30000 });
    const [, second] = await covers();
    assert.deepEqual([second.args[0], second.shown], ['', ''], 'the card shows the logo, and so does the host');
  }));

test('the card fits the window: shrunk uniformly when small, natural size and centred when large', async (t) => {
  for (const viewport of [{ width: 300, height: 400 }, { width: 240, height: 300 }, { width: 1200, height: 1000 }]) {
    await t.test(`${viewport.width} × ${viewport.height}`, () => use({ viewport }, async (p) => {
      await p.waitStatus(TEXT.live);
      await p.page.waitForTimeout(400);
      const g = await geometry(p);
      const expected = Math.min(1, (viewport.height - 20) / g.natural.h, (viewport.width - 20) / g.natural.w);
      assert.ok(Math.abs(g.zoom - expected) < 1e-6, `zoom ${g.zoom}, expected ${expected}`);
      assert.ok(g.rect.left >= 0 && g.rect.top >= 0 && g.rect.right <= viewport.width && g.rect.bottom <= viewport.height,
        JSON.stringify(g));
      assert.deepEqual(g.scroll, { w: viewport.width, h: viewport.height }, 'nothing scrolls');
      if (expected === 1) {
        assert.ok(Math.abs((g.rect.left + g.rect.right) / 2 - viewport.width / 2) < 1, 'centred across');
        assert.ok(Math.abs((g.rect.top + g.rect.bottom) / 2 - viewport.height / 2) < 1, 'centred down');
      } else {
        assert.ok(expected < 1);
      }
    }));
  }

  await t.test('a window resized smaller shrinks the card, larger restores it', () => use({}, async (p) => {
    await p.waitStatus(TEXT.live);
    await p.page.setViewportSize({ width: 320, height: 380 });
    await p.page.waitForFunction(() => Number(document.getElementById('card').style.zoom) < 1);
    await p.page.setViewportSize({ width: 800, height: 900 });
    await p.page.waitForFunction(() => Number(document.getElementById('card').style.zoom) === 1);
  }));
});

test('very long titles and artists stop after a few lines; the card is not shrunk for text', async (t) => {
  const cases = [
    ['one 5400-character word', { title: 'W'.repeat(5400), artist: 'x'.repeat(900) }],
    ['many short words', { title: 'parola '.repeat(800).trim(), artist: 'Artista '.repeat(400).trim() }],
  ];
  for (const [name, song] of cases) {
    await t.test(name, () => withStationPage(browser, {}, (st) => st.control('song', { ...song, art: '' }), async (st, p) => {
      await p.page.waitForFunction((t) => document.getElementById('title').textContent === t, song.title, { timeout: 10000 });
      await p.page.waitForTimeout(100); // the fit run after "meta"
      const seen = await p.page.evaluate(() => {
        const shown = (el) => ({ cut: el.scrollHeight > el.clientHeight + 1, tip: el.title.length });
        return { title: shown(document.getElementById('title')), artist: shown(document.getElementById('artist')) };
      });
      assert.deepEqual(seen, { title: { cut: true, tip: song.title.length }, artist: { cut: true, tip: song.artist.length } });
      const g = await geometry(p);
      assert.equal(g.zoom, 1, JSON.stringify(g));
      assert.ok(g.rect.bottom <= g.win.h && g.rect.right <= g.win.w, JSON.stringify(g));
    }));
  }
});

test('the play button stops and restarts the stream', () => use({}, async (p) => {
  await p.waitStatus(TEXT.live);
  const icons = () => p.page.evaluate(() => ({
    play: getComputedStyle(document.querySelector('.i-play')).display,
    pause: getComputedStyle(document.querySelector('.i-pause')).display,
    cls: document.getElementById('card').className,
  }));
  const streamsBefore = station.state().streamsOpen;
  await p.page.click('#play');
  await p.waitStatus(TEXT.paused);
  assert.deepEqual(await icons(), { play: 'block', pause: 'none', cls: 'card' });
  assert.deepEqual(await p.page.evaluate(() => {
    const a = document.getElementById('aud');
    return [a.paused, a.hasAttribute('src')];
  }), [true, false]);
  const states = await p.states();
  assert.deepEqual(states[states.length - 1].args, ['paused']);
  // The connection is dropped, not just muted.
  const deadline = Date.now() + 10000;
  while (station.state().streamsOpen >= streamsBefore && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.ok(station.state().streamsOpen < streamsBefore, 'stream connection closed');

  await p.page.click('#play');
  await p.waitStatus(TEXT.live);
  assert.deepEqual(await icons(), { play: 'none', pause: 'block', cls: 'card playing' });
  const again = await p.states();
  assert.deepEqual(again.slice(states.length).map((s) => s.args[0]).slice(0, 1), ['loading']);
  assert.equal(again[states.length].status, TEXT.connecting);

  // The tray runs exactly this.
  await p.page.evaluate(() => window.RadioPlayer && window.RadioPlayer.toggle());
  await p.waitStatus(TEXT.paused);
}));

test('the volume slider sets the element’s volume, muting at zero', () => use({}, async (p) => {
  await p.waitStatus(TEXT.live);
  const el = () => p.page.evaluate(() => {
    const a = document.getElementById('aud');
    return [Math.round(a.volume * 100) / 100, a.muted];
  });
  assert.deepEqual(await el(), [0.9, false]);
  // A real drag to the left end, then the keyboard.
  const box = await p.page.locator('#vol').boundingBox();
  await p.page.mouse.click(box.x + 1, box.y + box.height / 2);
  assert.deepEqual(await el(), [0, true]);
  await p.page.focus('#vol');
  await p.page.keyboard.press('ArrowRight');
  assert.deepEqual(await el(), [0.02, false]);
  await p.page.keyboard.press('End');
  assert.deepEqual(await el(), [1, false]);
  assert.equal(await p.page.evaluate(() => document.getElementById('card').classList.contains('novol')), false);
}));

test('an environment that ignores volume changes hides the slider', async () => {
  const context = await browser.newContext({ viewport: { width: 400, height: 640 } });
  try {
    await context.addInitScript(() => {
      const d = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'volume');
      Object.defineProperty(HTMLMediaElement.prototype, 'volume', { get: d.get, set() {}, configurable: true });
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.setContent(html);
    const seen = await page.evaluate(() => ({
      novol: document.getElementById('card').classList.contains('novol'),
      shown: getComputedStyle(document.querySelector('.vol')).display,
    }));
    assert.deepEqual(seen, { novol: true, shown: 'none' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
