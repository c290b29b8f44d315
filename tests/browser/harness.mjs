// Shared setup of the browser tests: a local station on a free port, the page built
// against it with page/bundle.cmake, and Chromium loading it as the host does (a string,
// null origin), with a stub bridge that records every call.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStation } from '../../station/server.mjs';
import { buildPage as buildPageWith } from '../page/build.mjs';

const repo = new URL('../..', import.meta.url).pathname;

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const SCREENSHOT_DIR = process.env.SCREENSHOT_DIR || join(repo, 'out', 'screenshots');

export const TEXT = {
  connecting: 'Connessione…',
  restoring: 'Ripristino del flusso…',
  buffering: 'Buffering…',
  live: 'In diretta',
  paused: 'In pausa',
};
export const DEFAULT_TITLE = 'Sonvella Rarodo in diretta';
export const DEFAULT_ARTIST = 'Sempre accesa, sempre con te';
export const DOCUMENT_TITLE = 'Sonvella Rarodo – Mini player';

// The page as the build makes it, pointed at a local station.
export const buildPage = (stationUrl) => buildPageWith({
  site: `${stationUrl}/`, api: `${stationUrl}/api/nowplaying/demo`, stream: `${stationUrl}/stream/live.mp3`,
});

export async function launch() {
  // Chromium leaves temporary files of its own behind: they go in a folder that goes with it.
  const tmp = mkdtempSync(join(tmpdir(), 'sv-chromium-'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    env: { ...process.env, TMPDIR: tmp },
    args: [
      '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      '--disable-gpu',
    ],
  }).catch((err) => {
    removeChromiumFolder(tmp);
    throw err;
  });
  browser.on('disconnected', () => removeChromiumFolder(tmp));
  return browser;
}

// Chromium's helper processes may still be writing into the folder for a moment after the
// browser has gone (ENOTEMPTY); retry a while, and never throw from the disconnect event.
function removeChromiumFolder(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  } catch (err) {
    console.error(`could not remove ${dir}: ${err.message}`);
  }
}

// The host's bridge, replaced by recorders. Each state call also notes what the card
// showed at that moment, each meta call what the texts and the document title were, each
// cover call the cover the card showed.
function bridgeStub() {
  window.__calls = [];
  window.svState = function () {
    const status = document.getElementById('status');
    const card = document.getElementById('card');
    window.__calls.push({
      fn: 'svState', args: [...arguments], at: performance.now(),
      status: status && status.textContent, cls: card && card.className,
    });
    return Promise.resolve();
  };
  window.svCover = function () {
    const cover = document.getElementById('art');
    window.__calls.push({
      fn: 'svCover', args: [...arguments], at: performance.now(),
      shown: !cover.hidden && cover.complete && cover.naturalWidth > 0 ? cover.src : '',
    });
    return Promise.resolve();
  };
  window.svMeta = function () {
    window.__calls.push({
      fn: 'svMeta', args: [...arguments], at: performance.now(), docTitle: document.title,
      title: document.getElementById('title').textContent, artist: document.getElementById('artist').textContent,
    });
    return Promise.resolve();
  };
}

export class Station {
  static async start(options = {}) {
    const s = new Station();
    s.st = await startStation({ port: 0, ...options });
    s.url = s.st.url;
    return s;
  }
  control(action, params = {}) {
    const r = this.st.control(action, params);
    if (r && r.ok === false) throw new Error(`station control ${action}: ${r.error}`);
    return r;
  }
  state() { return this.st.control('state'); }
  close() { return this.st.close(); }
}

// Opens the built page in a fresh context. Returns the page and what it did.
// init: a script of the test's own that runs before the page's.
export async function openPage(browser, html, { viewport = { width: 400, height: 640 }, bridge = true, station, init } = {}) {
  const context = await browser.newContext({ viewport });
  if (bridge) await context.addInitScript(bridgeStub);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => { if (!r.url().startsWith('data:')) requests.push(r.url()); });
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    // The browser itself logs failed loads (a 500 from the endpoint, a missing cover);
    // those are not the page's doing. Everything else of type error is.
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) errors.push(`console: ${m.text()}`);
    if (m.type() === 'warning' && /Uncaught|Unhandled/.test(m.text())) errors.push(`console: ${m.text()}`);
  });
  page.on('crash', () => errors.push('crash'));
  let polls = 0;
  const isApi = (r) => /\/api\/nowplaying\//.test(r.url());
  page.on('requestfinished', (r) => { if (isApi(r)) polls++; });
  page.on('requestfailed', (r) => { if (isApi(r)) polls++; });
  await page.setContent(html, { waitUntil: 'load' });

  const p = {
    page, context, requests, errors,
    calls: () => page.evaluate(() => window.__calls || []),
    states: async () => (await p.calls()).filter((c) => c.fn === 'svState'),
    metas: async () => (await p.calls()).filter((c) => c.fn === 'svMeta'),
    status: () => page.textContent('#status'),
    waitStatus: (text, timeout = 30000) =>
      page.waitForFunction((t) => document.getElementById('status').textContent === t, text, { timeout, polling: 50 }),
    // Requests the page may make: streams, the endpoint, the covers and the website's two icons.
    unexpectedRequests: () => requests.filter((u) => {
      if (!station || !u.startsWith(station.url + '/')) return true;
      const path = u.slice(station.url.length);
      return !(/^\/stream\/[a-z0-9-]+\.mp3\?(.*&)?_t=\d+$/.test(path)
        || /^\/api\/nowplaying\/demo\?_=\d+$/.test(path)
        || /^\/covers\/[^/?]+$/.test(path)
        || /^\/assets\/icon-(512|192)\.png$/.test(path));
    }),
    // Waits until `count` endpoint requests have ended (answered, failed or timed out)
    // and the page has run the tasks queued by the last one.
    async untilPolls(count, timeout = 45000) {
      const end = Date.now() + timeout;
      while (polls < count) {
        if (Date.now() > end) throw new Error(`fewer than ${count} endpoint requests ended within ${timeout} ms`);
        await new Promise((r) => setTimeout(r, 50));
      }
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    },
    close: () => context.close(),
  };
  return p;
}

export function screenshotPath(name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  return join(SCREENSHOT_DIR, name);
}

// One station, its page and one browser shared by a whole test file.
export async function startSuite() {
  const station = await Station.start({ songSeconds: 3600 });
  return { station, html: buildPage(station.url), browser: await launch() };
}
export async function stopSuite({ browser, station } = {}) {
  await browser?.close();
  await station?.close();
}

// A station of the case's own (so cases run side by side), made ready by prepare, and the
// page built against it. Afterwards the page must have asked nothing else and logged no error.
export async function withStationPage(browser, stationOptions, prepare, fn) {
  const station = await Station.start({ songSeconds: 3600, ...stationOptions });
  await prepare?.(station);
  const p = await openPage(browser, buildPage(station.url), { station });
  try {
    await fn(station, p);
    assert.deepEqual(p.unexpectedRequests(), []);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
    await station.close();
  }
}
