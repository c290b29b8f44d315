// How long the listener hears nothing when the station cuts a playing stream, in the two web
// engines: the built page in Chromium (the engine of WebView2) and the Linux build (WebKitGTK).
// Both play into a private PulseAudio null sink; its monitor is recorded, and the gap is the
// longest silence from the cut until sound flows again. Also printed: when the engine's next
// stream request reached the station, how much audio it had been sent ahead of real time, and
// how many cover images were fetched again meanwhile (the song does not change).
// Usage: node bench/cut.mjs [--cuts N] [--only chromium|webkit]
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStation } from '../station/server.mjs';
import { startDesktop } from '../tests/desktop/session.mjs';
import { startWatcher } from '../tests/desktop/tray-host.mjs';
import { buildPage } from '../tests/browser/harness.mjs';
import { waitFor, sleep } from '../tests/wait.mjs';
import { option } from './procs.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const CUTS = Number(option('--cuts', 3));
const ONLY = option('--only', '');
const PLAYER = path.join(ROOT, 'build/linux-demo/host/SonvellaRarodo');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const WINDOW_MS = 50;
const PLAY_BEFORE_CUT_MS = 10000;
const GIVE_UP_MS = 60000;

// Records the null sink's monitor: for every 50 ms, whether anything was audible.
function recordSink(env) {
  const rec = spawn('parec', ['-d', 'null.monitor', '--raw', '--format=s16le', '--channels=1', '--rate=8000',
    '--latency-msec=10'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const windows = []; // { at, loud }
  let current = null;
  rec.stdout.on('data', (chunk) => {
    const at = performance.now();
    let loud = false;
    for (let i = 0; i + 1 < chunk.length && !loud; i += 2) loud = Math.abs(chunk.readInt16LE(i)) > 64;
    const slot = Math.floor(at / WINDOW_MS);
    if (!current || current.slot !== slot) windows.push((current = { slot, at, loud }));
    else current.loud ||= loud;
  });
  return {
    heardSince: (t) => windows.some((w) => w.at > t && w.loud),
    // The longest silence from t on, once sound has flowed for a second after `back`; else null.
    gapAfter(t, back) {
      const after = windows.filter((w) => w.at >= t);
      let longest = 0;
      let silentFrom = null;
      let loudFrom = null;
      for (const w of after) {
        if (w.loud) {
          if (silentFrom !== null) longest = Math.max(longest, w.at - silentFrom);
          silentFrom = null;
          loudFrom ??= w.at;
          if (w.at > back && w.at - Math.max(loudFrom, back) > 1000) return longest;
        } else {
          silentFrom ??= w.at;
          loudFrom = null;
        }
      }
      return null;
    },
    stop: () => rec.kill(),
  };
}

async function cutAndMeasure(station, sink) {
  const results = [];
  for (let i = 0; i < CUTS; i++) {
    await sleep(PLAY_BEFORE_CUT_MS);
    const before = station.control('state');
    const coverRequests = (st) => Object.entries(st.requests).filter(([p]) => p.startsWith('/covers/')).reduce((n, [, k]) => n + k, 0);
    const ahead = before.listeners.map((l) => l.sentSeconds - l.openSeconds)[0] ?? NaN;
    const cutAt = performance.now();
    station.control('drop');
    // Sound is back once it flows past the end of what the engine had buffered at the cut.
    let reconnect = null;
    const { gap } = await waitFor(() => {
      if (reconnect === null && station.control('state').streamsTotal > before.streamsTotal) reconnect = performance.now() - cutAt;
      const silence = reconnect === null ? null : sink.gapAfter(cutAt, cutAt + ahead * 1000 + 500);
      return silence === null ? null : { gap: silence };
    }, 'sound after the cut', { timeout: GIVE_UP_MS, every: 100 });
    results.push({ gap, reconnect, ahead, covers: coverRequests(station.control('state')) - coverRequests(before) });
  }
  return results;
}

async function chromiumRun(desktop) {
  const station = await startStation({ port: 0, mounts: ['live'], songSeconds: 3600 });
  const tmp = mkdtempSync(path.join(tmpdir(), 'sv-cut-'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    env: { ...process.env, ...desktop.env, TMPDIR: tmp },
    args: ['--autoplay-policy=no-user-gesture-required', '--no-first-run', '--disable-gpu'],
    ignoreDefaultArgs: ['--mute-audio'], // the driver mutes the browser unless told not to
  });
  const sink = recordSink(desktop.env);
  try {
    const page = await browser.newPage();
    await page.setContent(buildPage(station.url));
    await waitFor(() => sink.heardSince(0), 'sound', { timeout: 20000 });
    return await cutAndMeasure(station, sink);
  } finally {
    sink.stop();
    await browser.close();
    await station.close();
    rmSync(tmp, { recursive: true, force: true });
  }
}

async function webkitRun(desktop) {
  if (!existsSync(PLAYER)) throw new Error(`${PLAYER} is missing: build the linux-demo preset first`);
  const watcher = await startWatcher(desktop.env.DBUS_SESSION_BUS_ADDRESS);
  // The demo build plays from the station on its fixed port.
  const station = await startStation({ port: 47880, mounts: ['live'], songSeconds: 3600 });
  const sink = recordSink(desktop.env);
  const player = spawn(PLAYER, [], { env: desktop.env, stdio: 'ignore' });
  try {
    await waitFor(() => sink.heardSince(0), 'sound', { timeout: 30000 });
    return await cutAndMeasure(station, sink);
  } finally {
    player.kill();
    sink.stop();
    await station.close();
    await watcher.close?.();
  }
}

const fmt = (ms) => (ms == null ? '    -   ' : `${(ms / 1000).toFixed(1).padStart(5)} s`);

async function main() {
  const runs = [['Chromium', chromiumRun], ['WebKitGTK', webkitRun]]
    .filter(([name]) => !ONLY || name.toLowerCase().startsWith(ONLY));
  console.log(`cut of a playing stream, ${CUTS} cuts each, ${PLAY_BEFORE_CUT_MS / 1000} s of play before each`);
  console.log('engine      silence   next request   sent ahead at the cut   cover requests during the cut');
  // Each engine on a desktop of its own, so one's sound server state cannot touch the other.
  for (const [name, fn] of runs) {
    const desktop = await startDesktop();
    try {
      for (const r of await fn(desktop)) {
        console.log(`${name.padEnd(10)} ${fmt(r.gap)}   ${fmt(r.reconnect)}      ${r.ahead.toFixed(1)} s` +
          `                 ${r.covers}`);
      }
    } finally {
      await desktop.stop();
    }
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
