// The card as a keyboard, a screen reader and Windows' high contrast meet it: axe-core's
// WCAG 2.1 A/AA rules in each state the listener can see, what the accessibility tree says
// of the controls, keyboard use, the status line's writes, and forced colours.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, buildPage, openPage, Station, TEXT, screenshotPath } from './harness.mjs';
import { AXE_SOURCE, RULE_SETS, LONG_SONG, pageAxe } from './a11y-checks.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A station of the case's own, set up by prepare; close: the page is built against it, then it
// is shut, so nothing answers at all.
async function withPage({ prepare, close = false, viewport } = {}, fn) {
  const station = await Station.start({ songSeconds: 3600 });
  await prepare?.(station);
  const html = buildPage(station.url);
  if (close) await station.close();
  const p = await openPage(browser, html, { station, viewport });
  try {
    await fn(p, station);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
    if (!close) await station.close();
  }
}

async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(pageAxe, RULE_SETS);
}

// What the browser's own accessibility tree says of a node (Chromium's, over its protocol).
async function axNode(p, selector) {
  const cdp = await p.context.newCDPSession(p.page);
  try {
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const n = nodes[0];
    const prop = (name) => n.properties?.find((x) => x.name === name)?.value.value;
    return { role: n.role?.value, name: n.name?.value, pressed: prop('pressed') };
  } finally {
    await cdp.detach();
  }
}

const coverShown = (p) => p.page.waitForFunction(() => {
  const a = document.getElementById('art');
  return !a.hidden && a.complete && a.naturalWidth > 0;
}, null, { timeout: 10000 });
const cardState = (p) => p.page.evaluate(() => document.getElementById('card').className);
const untilClass = (p, word) => p.page.waitForFunction((w) => document.getElementById('card').classList.contains(w), word, { timeout: 30000 });

test('no WCAG 2.1 A/AA or best-practice violation, and the button says its state, in every state', async (t) => {
  const cases = [
    // The station answers the stream's headers and sends nothing: the card waits for audio.
    ['connecting', { prepare: (st) => st.control('stall', { on: '1' }) },
      (p) => untilClass(p, 'loading'), 'true', false],
    ['playing', {}, async (p) => { await p.waitStatus(TEXT.live); await coverShown(p); }, 'true', true],
    ['paused', {}, async (p) => { await p.waitStatus(TEXT.live); await p.page.click('#play'); await p.waitStatus(TEXT.paused); }, 'false', false],
    ['long texts', { prepare: (st) => st.control('song', LONG_SONG) },
      async (p) => { await p.waitStatus(TEXT.live); await p.page.waitForFunction((t) => document.getElementById('title').textContent === t, LONG_SONG.title); }, 'true', false],
    ['station unreachable', { close: true }, (p) => p.waitStatus(TEXT.restoring, 40000), 'true', false],
  ];
  await Promise.all(cases.map(([name, setup, reach, pressed, cover]) => t.test(name, () => withPage(setup, async (p) => {
    await reach(p);
    await p.page.waitForTimeout(400); // the fit run 300 ms after load
    const seen = { cls: await cardState(p), status: await p.status() };
    assert.deepEqual(await axeViolations(p.page), [], JSON.stringify(seen));
    assert.deepEqual(await axNode(p, '#play'),
      { role: 'button', name: 'Avvia o metti in pausa la diretta', pressed }, JSON.stringify(seen));
    if (cover) assert.deepEqual(await axNode(p, '#art'), { role: 'image', name: 'Copertina del brano', pressed: undefined });
  }))));
});

test('keyboard: Tab reaches play then volume with a visible ring; Space, Enter and the arrows work and are announced', () => withPage({}, async (p) => {
  const { page } = p;
  await p.waitStatus(TEXT.live);
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    const s = getComputedStyle(el);
    return { id: el.id, ring: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}` };
  });
  const ring = 'solid 3px rgb(7, 147, 74)';
  // Short texts are not stops of their own.
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { id: 'play', ring });
  await page.keyboard.press('Space');
  await p.waitStatus(TEXT.paused);
  assert.equal((await axNode(p, '#play')).pressed, 'false');
  await page.keyboard.press('Enter');
  assert.equal((await axNode(p, '#play')).pressed, 'true');
  await p.waitStatus(TEXT.live);

  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { id: 'vol', ring });
  // Chromium's protocol reports no aria-valuetext (not even an ARIA slider's), so the text is
  // read from the attribute the reader is given.
  const slider = async () => {
    const n = await axNode(p, '#vol');
    return [n.role, n.name, await page.getAttribute('#vol', 'aria-valuetext'),
      await page.evaluate(() => document.getElementById('aud').volume.toFixed(2))];
  };
  assert.deepEqual(await slider(), ['slider', 'Volume', '90 %', '0.90']);
  for (const [key, text, volume] of [['ArrowLeft', '88 %', '0.88'], ['Home', '0 %', '0.00'], ['ArrowUp', '2 %', '0.02'], ['End', '100 %', '1.00']]) {
    await page.keyboard.press(key);
    assert.deepEqual(await slider(), ['slider', 'Volume', text, volume], key);
  }
}));

test('the status line is written only when its text changes; the host hears every state', () => withPage({ close: true }, async (p) => {
  // Every write of the status line from here on, with the text it replaced.
  await p.page.evaluate(() => {
    window.__writes = [];
    new MutationObserver((records) => {
      for (const r of records) {
        const before = [...r.removedNodes].map((n) => n.textContent).join('');
        window.__writes.push([before, r.target.textContent]);
      }
    }).observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  // Two back-off waits and the attempts around them.
  await p.page.waitForTimeout(9000);
  const writes = await p.page.evaluate(() => window.__writes);
  const states = await p.states();
  assert.ok(writes.length >= 2, JSON.stringify(writes));
  assert.deepEqual(writes.filter(([was, now]) => was === now), [], JSON.stringify(writes));
  // The same display text came in several state events in a row; the tray got each of them.
  const repeated = states.filter((s, i) => i > 0 && s.status === states[i - 1].status);
  assert.ok(repeated.length > 0 && states.length > writes.length, JSON.stringify(states.map((s) => [s.args[0], s.status])));
}));

// Reads pixels of a PNG through a canvas in a blank page.
async function pixels(png, points) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async ({ src, points }) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)]);
    }, { src: `data:image/png;base64,${png.toString('base64')}`, points });
  } finally {
    await page.close();
  }
}

test('forced colours, light and dark: the play button keeps a visible circle and its icon', async (t) => {
  for (const colorScheme of ['light', 'dark']) {
    await t.test(colorScheme, () => withPage({}, async (p) => {
      const { page } = p;
      await p.waitStatus(TEXT.live);
      await page.emulateMedia({ forcedColors: 'active', colorScheme });
      await page.screenshot({ path: screenshotPath(`a11y-forced-colors-${colorScheme}.png`) });
      const box = await page.locator('#play').boundingBox();
      const margin = 8;
      const shot = await page.screenshot({ clip: { x: box.x - margin, y: box.y - margin, width: box.width + 2 * margin, height: box.height + 2 * margin } });
      const midY = Math.round(margin + box.height / 2);
      const [outside, edge, inside, icon] = await pixels(shot, [
        [2, midY], // beside the button
        [margin + 1, midY], // its left edge
        [margin + 8, midY], // inside the circle, clear of the icon
        [Math.round(margin + box.width / 2 - 5), midY], // the pause icon's left bar
      ]);
      const differ = (a, b) => a.some((v, i) => Math.abs(v - b[i]) > 60);
      assert.ok(differ(edge, outside), `edge ${edge} against the page ${outside}`);
      assert.ok(differ(icon, inside), `icon ${icon} against the button ${inside}`);
    }));
  }
});

test('a long title or artist takes the focus and shows more of itself, and the card stays in the window', async (t) => {
  for (const viewport of [{ width: 400, height: 640 }, { width: 900, height: 1000 }]) {
    await t.test(`${viewport.width} × ${viewport.height}`, () => withPage({ viewport, prepare: (st) => st.control('song', LONG_SONG) }, async (p) => {
      const { page } = p;
      await p.page.waitForFunction((t) => document.getElementById('title').textContent === t, LONG_SONG.title, { timeout: 10000 });
      await page.waitForTimeout(400);
      const look = (id) => page.evaluate((id) => {
        const el = document.getElementById(id);
        const r = document.getElementById('card').getBoundingClientRect();
        return {
          focused: document.activeElement === el,
          shown: el.clientHeight,
          full: el.scrollHeight,
          scrollTop: el.scrollTop,
          card: { top: r.top, bottom: r.bottom },
          win: innerHeight,
        };
      }, id);
      for (const id of ['title', 'artist']) {
        const cut = await look(id);
        assert.ok(cut.full > cut.shown + 1, `${id} cut: ${JSON.stringify(cut)}`);
        await page.keyboard.press('Tab');
        const open = await look(id);
        assert.ok(open.focused, `${id} has the focus`);
        assert.ok(open.shown > cut.shown, `${id} shows more while focused: ${JSON.stringify([cut, open])}`);
        assert.ok(open.card.top >= 0 && open.card.bottom <= open.win, `card in the window: ${JSON.stringify(open)}`);
        if (id === 'title') await page.screenshot({ path: screenshotPath(`a11y-long-title-focused-${viewport.width}x${viewport.height}.png`) });
        if (open.full > open.shown + 1) {
          // What still does not fit scrolls with the keyboard.
          await page.keyboard.press('End');
          await page.waitForFunction((id) => {
            const el = document.getElementById(id);
            return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
          }, id, { timeout: 5000 }).catch(() => {}); // the scroll may be animated
          const end = await look(id);
          assert.ok(end.scrollTop > 0 && end.scrollTop + end.shown >= end.full - 1, `${id} scrolled: ${JSON.stringify(end)}`);
        }
      }
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'play');
      const back = await look('title');
      assert.ok(back.full > back.shown + 1 && back.scrollTop === 0, `clamped again: ${JSON.stringify(back)}`);
      assert.deepEqual(await axeViolations(page), []);
    }));
  }
});
