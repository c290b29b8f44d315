// Benchmark of the Linux desktop player beside two native players on the same stream,
// run one after the other in one go: a private virtual display, session bus and sound
// server (a null sink), and the local station.
//
//   node bench/host.mjs [--player build/linux-demo/host/SonvellaRarodo] [--seconds 60] [--only ours]
//
// --only ours measures our player alone (a quick check while tuning; no targets are judged).
// The two other players come with `scripts/install-deps.sh --bench`.
//
// For each player: start -> window shown (xdotool sees a visible window), start -> first
// audio (the first audible sample on the null sink's monitor), the memory of the first
// process and of all its processes while playing (RSS and PSS), and CPU over --seconds of
// playing with the window shown, then hidden (our player: the tray icon's Activate over
// D-Bus; goodvibes: the window unmapped). Figures are printed beside the targets.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop } from '../tests/desktop/session.mjs';
import { startWatcher } from '../tests/desktop/tray-host.mjs';
import { waitFor, sleep } from '../tests/wait.mjs';
import { option, tree, memory, cpuSeconds } from './procs.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PLAYER = path.resolve(option('--player', path.join(ROOT, 'build/linux-demo/host/SonvellaRarodo')));
const SECONDS = Number(option('--seconds', '60'));
const ONLY_OURS = option('--only', '') === 'ours';
const SETTLE_MS = 8000;
const STATION_PORT = 47880;
const STREAM = `http://127.0.0.1:${STATION_PORT}/stream/live.mp3`;

const onPath = (cmd) => (process.env.PATH || '').split(':').some((d) => d && existsSync(path.join(d, cmd)));
const now = () => performance.now();
const work = mkdtempSync(path.join(tmpdir(), 'sv-bench-'));
const started = [];

function start(cmd, argv, env = {}, opts = {}) {
  const child = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: opts.stdio || ['ignore', 'ignore', 'pipe'] });
  child.stderrText = '';
  child.stderr?.on('data', (d) => { child.stderrText += d; });
  child.on('exit', () => { child.exited = true; });
  started.push(child);
  return child;
}

async function stop(child) {
  if (!child || child.exited) return;
  child.kill('SIGTERM');
  for (let i = 0; i < 50 && !child.exited; i++) await sleep(100);
  if (!child.exited) child.kill('SIGKILL');
}

function run(cmd, argv, env = {}) {
  try {
    return execFileSync(cmd, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch {
    return '';
  }
}

// ---------------------------------------------------------------- processes

// CPU % of the whole tree over the period, and each process's share as text.
async function cpuOver(root, seconds) {
  const pids = tree(root);
  const t0 = now();
  const before = pids.map(cpuSeconds);
  await sleep(seconds * 1000);
  const elapsed = (now() - t0) / 1000;
  const percent = pids.map((p, i) => (cpuSeconds(p) - before[i]) / elapsed * 100);
  const total = percent.reduce((a, b) => a + b, 0);
  const parts = pids.map((p, i) => `${memory(p).name} ${percent[i].toFixed(1)}`).join(', ');
  return { total, parts };
}

// ---------------------------------------------------------------- environment

// The same private desktop as the desktop test: Xvfb, a session bus, a PulseAudio null sink,
// and a StatusNotifierWatcher so the player's tray registers as on a desktop.
async function setUp() {
  if (run('ss', ['-ltn']).match(/127\.0\.0\.1:(47880|47823)\s/))
    throw new Error('port 47880 or 47823 is in use (a station or a player is running): stop it first');

  const desktop = await startDesktop();
  for (const key of ['DISPLAY', 'GDK_BACKEND', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'PULSE_SERVER', 'NO_AT_BRIDGE'])
    process.env[key] = desktop.env[key];
  const watcher = await startWatcher(desktop.env.DBUS_SESSION_BUS_ADDRESS);

  const station = start('node', [path.join(ROOT, 'station/server.mjs'), '--port', String(STATION_PORT)], {},
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  station.stdout.on('data', (d) => { out += d; });
  await waitFor(() => out.includes('station listening on'), 'station', { timeout: 10000, every: 20 });
  return { desktop, watcher };
}

// ---------------------------------------------------------------- measures

// Records the null sink's monitor and resolves with the time of the first audible sample.
function listenForAudio() {
  const rec = start('parec', ['-d', 'null.monitor', '--raw', '--format=s16le', '--channels=1', '--rate=8000',
    '--latency-msec=10'], {}, { stdio: ['ignore', 'pipe', 'ignore'] });
  let heard = null;
  const promise = new Promise((resolve) => {
    rec.stdout.on('data', (chunk) => {
      if (heard !== null) return;
      for (let i = 0; i + 1 < chunk.length; i += 2) {
        if (Math.abs(chunk.readInt16LE(i)) > 64) {
          heard = now();
          resolve(heard);
          break;
        }
      }
    });
  });
  return { rec, promise };
}

// Resolves with the time the first playing (uncorked) stream appears on the sound server.
function watchSinkInputs() {
  let done = false;
  const promise = (async () => {
    while (!done) {
      if (/Corked: no/.test(run('pactl', ['list', 'sink-inputs']))) return now();
      await sleep(15);
    }
    return null;
  })();
  return { promise, cancel: () => { done = true; } };
}

function visibleWindow(pid, name) {
  const found = name
    ? run('xdotool', ['search', '--onlyvisible', '--name', name])
    : run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]);
  return found.trim().split('\n').filter(Boolean)[0] || null;
}

async function measure(label, cmd, argv, { windowName, hide, hasWindow = true }) {
  const home = mkdtempSync(path.join(work, 'home-'));
  const env = { HOME: home, XDG_CONFIG_HOME: `${home}/.config`, XDG_CACHE_HOME: `${home}/.cache`,
    XDG_DATA_HOME: `${home}/.local/share` };
  const audio = listenForAudio();
  await sleep(300);  // the recorder is running before the player starts
  const t0 = now();
  const child = start(cmd, argv, env);
  const stream = watchSinkInputs();
  const result = { label };
  try {
    if (hasWindow) {
      let id = null;
      await waitFor(() => (id = visibleWindow(child.pid, windowName)), 'window', { timeout: 30000, every: 25 });
      result.window = now() - t0;
      result.windowId = id;
    }
    result.audio = (await Promise.race([audio.promise, sleep(30000).then(() => null)])) - t0;
    if (!(result.audio > 0)) throw new Error('no audio within 30 s');
    result.sinkInput = (await Promise.race([stream.promise, sleep(5000).then(() => null)])) - t0;
    await sleep(SETTLE_MS);
    const pids = tree(child.pid);
    const mems = pids.map(memory);
    result.own = mems[0];
    result.all = { rss: mems.reduce((s, m) => s + m.rss, 0), pss: mems.reduce((s, m) => s + m.pss, 0) };
    result.processes = mems.map((m) => m.name).join(', ');
    result.memoryParts = mems.map((m) => `${m.name} ${m.rss.toFixed(1)}/${m.pss.toFixed(1)}`).join(', ');
    ({ total: result.cpuShown, parts: result.cpuShownParts } = await cpuOver(child.pid, SECONDS));
    if (hide) {
      await hide(child, result.windowId);
      await waitFor(() => !visibleWindow(child.pid, windowName), 'window hidden', { timeout: 10000, every: 50 });
      await sleep(1000);
      ({ total: result.cpuHidden, parts: result.cpuHiddenParts } = await cpuOver(child.pid, SECONDS));
      const m = tree(child.pid).map(memory);
      result.allHidden = { rss: m.reduce((s, x) => s + x.rss, 0), pss: m.reduce((s, x) => s + x.pss, 0) };
    }
  } catch (e) {
    result.error = `${e.message}${child.stderrText ? ` (stderr: ${child.stderrText.trim().slice(-300)})` : ''}`;
  }
  stream.cancel();
  await stop(child);
  await stop(audio.rec);
  // The engine's helper processes end with the player; wait for the ports to come free.
  await waitFor(() => !run('ss', ['-ltn']).includes('127.0.0.1:47823 '), 'player gone', { timeout: 10000, every: 100 }).catch(() => {});
  await sleep(500);
  return result;
}

// ---------------------------------------------------------------- report

const f1 = (v) => (v === undefined || Number.isNaN(v) ? '–' : v.toFixed(1));
const ms = (v) => (v === undefined ? '–' : `${Math.round(v)} ms`);
const mb = (v) => (v === undefined ? '–' : `${v.toFixed(1)} MB`);

function report(results) {
  const [ours, native] = results;
  const row = (name, get) => `${name.padEnd(34)}${results.map((r) => String(get(r)).padStart(22)).join('')}`;
  console.log('');
  console.log(row('', (r) => r.label));
  console.log(row('start -> window shown', (r) => ms(r.window)));
  console.log(row('start -> playing sound stream', (r) => ms(r.sinkInput > 0 ? r.sinkInput : undefined)));
  console.log(row('start -> first audible sample', (r) => ms(r.audio)));
  console.log(row('first process RSS', (r) => mb(r.own?.rss)));
  console.log(row('first process PSS', (r) => mb(r.own?.pss)));
  console.log(row('all processes RSS', (r) => mb(r.all?.rss)));
  console.log(row('all processes PSS', (r) => mb(r.all?.pss)));
  console.log(row('all processes RSS, window hidden', (r) => mb(r.allHidden?.rss)));
  console.log(row(`CPU % shown (${SECONDS} s)`, (r) => f1(r.cpuShown)));
  console.log(row(`CPU % hidden (${SECONDS} s)`, (r) => f1(r.cpuHidden)));
  for (const r of results) {
    console.log(`  ${r.label}: processes ${r.processes || '–'}`);
    if (r.memoryParts) console.log(`  ${r.label}: RSS/PSS MB by process: ${r.memoryParts}`);
    if (r.cpuShownParts) console.log(`  ${r.label}: CPU % shown by process: ${r.cpuShownParts}`);
    if (r.cpuHiddenParts) console.log(`  ${r.label}: CPU % hidden by process: ${r.cpuHiddenParts}`);
    if (r.error) console.log(`  ${r.label}: ERROR ${r.error}`);
  }
  if (!native) return;
  console.log('\nTargets (our player):');
  const check = (ok) => (ok === undefined ? '  ?' : ok ? ' ok' : ' MISSED');
  const has = (v) => v !== undefined && !Number.isNaN(v);
  console.log(`${check(has(ours.sinkInput) ? ours.sinkInput < 1000 : undefined)}  first audio < 1 s: playing stream at ${ms(ours.sinkInput)}, audible sample at ${ms(ours.audio)}`);
  console.log(`${check(has(ours.own?.rss) ? ours.own.rss < 15 : undefined)}  host process < 15 MB: RSS ${mb(ours.own?.rss)}, PSS ${mb(ours.own?.pss)}`);
  console.log(`${check(has(ours.all?.rss) && has(native.all?.rss) ? ours.all.rss <= native.all.rss : undefined)}  all processes <= ${native.label}: RSS ${mb(ours.all?.rss)} vs ${mb(native.all?.rss)} (PSS ${mb(ours.all?.pss)} vs ${mb(native.all?.pss)})`);
  console.log(`${check(has(ours.cpuHidden) && has(native.cpuHidden) ? ours.cpuHidden <= native.cpuHidden : undefined)}  CPU hidden <= ${native.label}: ${f1(ours.cpuHidden)} % vs ${f1(native.cpuHidden)} %`);
}

async function main() {
  if (!existsSync(PLAYER)) throw new Error(`no player at ${PLAYER}: build the linux-demo preset first`);
  const missing = ONLY_OURS ? [] : ['goodvibes', 'mpv'].filter((p) => !onPath(p));
  if (missing.length) throw new Error(`${missing.join(' and ')} missing: run scripts/install-deps.sh --bench`);
  const { desktop, watcher } = await setUp();
  console.log(`bench: display ${process.env.DISPLAY}, ${SECONDS} s per CPU figure, stream ${STREAM}`);
  console.log('bench: first audio = the first uncorked sink input on the sound server (pactl, polled every');
  console.log('       15 ms), and the first audible sample on the null sink monitor (parec), which adds the');
  console.log('       null sink\'s own buffering (compare mpv, whose log says it plays 50 ms after start)');
  const results = [];

  results.push(await measure('Sonvella Rarodo', PLAYER, [], {
    windowName: '^Sonvella Rarodo$',
    hide: async () => {
      const item = [...watcher.items.values()].at(-1);
      if (!item) throw new Error('the tray icon never registered');
      await item.call('org.kde.StatusNotifierItem', 'Activate', 'ii', [0, 0]);
    },
  }));
  console.log('bench: Sonvella Rarodo done');
  if (ONLY_OURS) {
    report(results);
    await teardown(desktop, watcher);
    return;
  }
  results.push(await measure('goodvibes', 'goodvibes', [STREAM], {
    hide: async (child, id) => { run('xdotool', ['windowunmap', '--sync', id]); },
  }));
  console.log('bench: goodvibes done');
  results.push(await measure('mpv --no-video', 'mpv', ['--no-video', '--no-terminal', '--ao=pulse', STREAM],
    { hasWindow: false }));
  console.log('bench: mpv done');

  report(results);
  await teardown(desktop, watcher);
}

async function teardown(desktop, watcher) {
  await watcher.close();
  for (const c of started.reverse()) await stop(c);
  started.length = 0;
  await desktop.stop();
}

try {
  await main();
} catch (e) {
  console.error(`bench: ${e.message}`);
  process.exitCode = 1;
} finally {
  for (const c of started.reverse()) await stop(c);
  rmSync(work, { recursive: true, force: true });
}
