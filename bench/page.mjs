// Benchmark of the built player page against two bare audio elements, all in headless Chromium on
// the same local stream: <audio autoplay src> and <audio src> started by a one-line script play()
// (the page's own way of starting). Prints the figures beside their targets:
//   start   time from handing over the document to the first "playing" (medians of alternating runs),
//           for station bursts of 2 s, 4 s (about a 64 KB burst at 128 kbit/s) and 7 s;
//           page <= 1.1 x each bare element
//   replay  after the stream is dropped and comes straight back, audio plays again within 2.5 s of
//           the buffered audio running out (the page's 2 s back-off is the floor)
//   size    the built page in bytes
// Usage: node bench/page.mjs [--runs N] [--drops N]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startStation } from '../station/server.mjs';
import { buildPage } from '../tests/browser/harness.mjs';
import { sleep } from '../tests/wait.mjs';
import { option } from './procs.mjs';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const RUNS = Number(option('--runs', 7));
const DROPS = Number(option('--drops', 3));
const ORIGINAL_PAGE_BYTES = 176200;
const BURSTS = [2, 4, 7];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (v) => (v == null ? '   -   ' : `${v.toFixed(0).padStart(5)} ms`);

// Chromium needs somewhere to play to; a private sound server with a null sink stands in for a card.
function startSoundServer(dir) {
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir };
  const r = spawnSync('pulseaudio', ['--daemonize=yes', '--exit-idle-time=-1', '-n', '--use-pid-file=yes',
    '--load=module-null-sink sink_name=null', '--load=module-native-protocol-unix'], { env, encoding: 'utf8' });
  if (r.status !== 0) {
    console.error(`(no private sound server: ${(r.stderr || r.error?.message || '').trim()}; Chromium falls back to its own)`);
    return null;
  }
  return { env, stop: () => spawnSync('pulseaudio', ['-k'], { env }) };
}

// Every media event of the document, stamped with the wall clock; put first into every document.
// The first "playing" is also reported on the console, so the start runs wait without polling the
// page from outside, which would run the driver's own scripts in it while the stream loads.
const RECORDER = `<script>
  window.__media = [{ type: 'document', at: Date.now() }];
  for (const type of ['playing', 'waiting', 'stalled', 'pause', 'ended', 'error', 'emptied', 'loadstart']) {
    document.addEventListener(type, (e) => {
      const el = e.target;
      window.__media.push({ type, at: Date.now(), src: (el && el.currentSrc) || '' });
      if (type === 'playing' && !window.__played) { window.__played = true; console.debug('bench:playing'); }
    }, true);
  }
</script>`;
const withRecorder = (html) => html.replace(/<head>/i, (h) => h + RECORDER);

// The host hands the page over as a string, which gives it a null origin; setContent into a new
// tab's first document does the same. (A data: address or a navigated about:blank would count as an
// insecure public client, which Chromium refuses the loopback station.)
async function load(context, html) {
  const page = await context.newPage();
  const played = page.waitForEvent('console', { predicate: (m) => m.text() === 'bench:playing', timeout: 20000 });
  const start = Date.now();
  await page.setContent(withRecorder(html), { waitUntil: 'commit' });
  await played;
  return { page, start };
}

async function firstPlaying(browser, html) {
  const context = await browser.newContext();
  try {
    const { page, start } = await load(context, html);
    const ev = await page.evaluate(() => window.__media);
    const at = (type) => ev.find((e) => e.type === type).at - start;
    return { playing: at('playing'), doc: at('document'), loadstart: at('loadstart') };
  } finally {
    await context.close();
  }
}

// "stalled" only says the download paused; the element may still be playing what it holds.
const STOPS = ['waiting', 'pause', 'ended', 'error', 'emptied'];

// Cuts (drop) or ends (end) the stream once audio has played for a while. The buffered audio runs
// out when the element has played everything the station had sent; "playing again" is the first
// "playing" after the element stopped, or, when it never stopped (Chromium's own loader took up
// the stream again in time), playback going on past the end of the old data.
async function interruption(browser, html, station, action, timeout) {
  const context = await browser.newContext();
  try {
    const { page } = await load(context, html);
    await sleep(3000);
    const played = await page.evaluate(() => document.querySelector('audio').currentTime);
    const open = station.control('state').listeners.sort((x, y) => x.openSeconds - y.openSeconds)[0];
    const cutAt = Date.now();
    station.control(action);
    const ahead = open.sentSeconds - played;
    const again = await page.waitForFunction(({ cutAt, oldEnd, STOPS }) => {
      const ev = window.__media.filter((e) => e.at >= cutAt);
      const stop = ev.findIndex((e) => STOPS.includes(e.type));
      if (stop >= 0) {
        const p = ev.slice(stop).find((e) => e.type === 'playing');
        return p ? { at: p.at, stoppedAt: ev[stop].at } : false;
      }
      const a = document.querySelector('audio');
      return !a.paused && a.currentTime > oldEnd + 1 ? { at: null } : false;
    }, { cutAt, oldEnd: played + ahead, STOPS }, { timeout, polling: 50 }).then((h) => h.jsonValue(), () => undefined);
    const events = await page.evaluate((t) => window.__media.filter((e) => e.at >= t && e.type !== 'document')
      .map((e) => `${e.type}@${e.at - t}`), cutAt);
    const connections = station.control('state').streamsTotal;
    const ranOut = ahead * 1000;
    let gap = null, how = 'never played again';
    if (again && again.at == null) [gap, how] = [0, 'no interruption'];
    else if (again) [gap, how] = [Math.max(0, again.at - cutAt - ranOut), `stopped at ${again.stoppedAt - cutAt} ms, playing at ${again.at - cutAt} ms`];
    return { ranOut, gap, how, events, connections };
  } finally {
    await context.close();
  }
}

async function main() {
  const work = mkdtempSync(path.join(tmpdir(), 'bench-page-'));
  const sound = startSoundServer(work);
  // One stream only, so a failed stream waits out the back-off instead of switching to another.
  const station = await startStation({ port: 0, mounts: ['live'] });
  let browser;
  try {
    const html = buildPage(station.url);
    const bareFor = (st) => ({
      autoplay: '<!DOCTYPE html><html><head><meta charset="utf-8"><title>bare</title></head><body>' +
        `<audio autoplay src="${st.url}/stream/live.mp3?_t=${Date.now()}"></audio></body></html>`,
      play: '<!DOCTYPE html><html><head><meta charset="utf-8"><title>bare</title></head><body>' +
        `<audio id="a" src="${st.url}/stream/live.mp3?_t=${Date.now()}"></audio>` +
        "<script>document.getElementById('a').play();</script></body></html>",
    });
    const bare = bareFor(station).autoplay;
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      env: sound ? sound.env : process.env,
      args: ['--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
        '--disable-component-update', '--no-first-run', '--disable-sync'],
    });

    const KINDS = ['page', 'autoplay', 'play'];
    const startTimes = async (st, docs) => {
      const times = { page: [], autoplay: [], play: [] };
      for (let i = 0; i < RUNS; i++) {
        // Rotate the order, so any drift of the machine touches all three alike.
        for (let k = 0; k < KINDS.length; k++) {
          const name = KINDS[(i + k) % KINDS.length];
          st.control('reset');
          times[name].push(await firstPlaying(browser, docs[name]));
        }
      }
      return times;
    };
    const starts = [];
    for (const burst of BURSTS) {
      const st = burst === 7 ? station : await startStation({ port: 0, mounts: ['live'], burstSeconds: burst });
      try {
        const docs = { page: st === station ? html : buildPage(st.url), ...bareFor(st) };
        starts.push({ burst, times: await startTimes(st, docs) });
      } finally {
        if (st !== station) await st.close();
      }
    }
    const cuts = { drop: [], end: [] };
    for (const action of ['drop', 'end']) {
      for (let i = 0; i < DROPS; i++) {
        station.control('reset');
        cuts[action].push(await interruption(browser, html, station, action, 30000));
      }
    }
    station.control('reset');
    const bareDrop = await interruption(browser, bare, station, 'drop', 15000);

    const col = (list, key) => median(list.map((t) => t[key]));
    console.log(`Chromium ${browser.version()}, one stream, ${RUNS} start runs per document and burst, ${DROPS} runs per interruption\n`);
    console.log('start: from handing over the document to the first "playing" (medians; document = its first script runs,');
    console.log('       loadstart = the audio element starts loading); bare autoplay = <audio autoplay src>,');
    console.log('       bare play() = <audio src> and a script calling play(), as the page starts');
    const label = { page: 'page         ', autoplay: 'bare autoplay', play: 'bare play()  ' };
    for (const { burst, times } of starts) {
      console.log(`  station burst ${burst} s`);
      for (const name of KINDS) {
        const list = times[name];
        console.log(`    ${label[name]}  playing ${ms(col(list, 'playing'))}   document ${ms(col(list, 'doc'))}   loadstart ${ms(col(list, 'loadstart'))}` +
          `   runs ${list.map((t) => t.playing).join(' ')}`);
      }
      const mp = col(times.page, 'playing');
      for (const name of ['autoplay', 'play']) {
        const mb = col(times[name], 'playing');
        console.log(`    page / ${label[name].trim().padEnd(13)} ${(mp / mb).toFixed(2)} x   target <= 1.10 x   ${mp <= 1.1 * mb ? 'met' : 'NOT met'}`);
      }
    }
    console.log('\nreplay: the stream is cut and comes straight back (times from the cut)');
    const report = (label, d) => {
      console.log(`  ${label} buffered audio ran out at ${ms(d.ranOut)}; gap after that ${ms(d.gap)} (${d.how})`);
      console.log(`          events ${d.events.join(' ') || 'none'}; stream connections in all ${d.connections}`);
    };
    for (const d of cuts.drop) report('page, drop', d);
    for (const d of cuts.end) report('page, end ', d);
    report('bare, drop', bareDrop);
    for (const action of ['drop', 'end']) {
      const gaps = cuts[action].map((d) => d.gap);
      const g = gaps.every((x) => x != null) ? median(gaps) : null;
      console.log(`  page ${action.padEnd(4)} median gap ${ms(g)}   target <= 2500 ms (the 2000 ms back-off is the floor)   ${g != null && g <= 2500 ? 'met' : 'NOT met'}`);
    }
    console.log(`\nsize: built page ${Buffer.byteLength(html)} bytes (the original page: ${ORIGINAL_PAGE_BYTES} bytes)`);
  } finally {
    if (browser) await browser.close();
    await station.close();
    if (sound) sound.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
