// Long-play soak of the Linux desktop player: a private virtual display, session bus, sound
// server (a null sink) and tray watcher, the local station changing song every --song-seconds,
// and the player left playing. Every --every seconds it prints the memory of the host process,
// of the web engine's processes and of all of them, their CPU use, whether sound is playing,
// how long the sink's monitor was quiet and how many song changes the tray has shown; at the end
// (or on Ctrl-C) the curve's figures beside the baseline.
//
//   node bench/soak.mjs [--player build/linux-demo/host/SonvellaRarodo] [--minutes 120]
//                       [--song-seconds 20] [--every 60]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop, sinkState, waitFor, monitor } from '../tests/desktop/session.mjs';
import { startWatcher } from '../tests/desktop/tray-host.mjs';
import { option, tree, memory, cpuSeconds, footprint } from './procs.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PLAYER = path.resolve(option('--player', path.join(ROOT, 'build/linux-demo/host/SonvellaRarodo')));
const MINUTES = Number(option('--minutes', '120'));
const SONG_SECONDS = Number(option('--song-seconds', '20'));
const EVERY = Number(option('--every', '60'));
const STATION_PORT = 47880;
// Measured before: the web process over 25 minutes of play.
const BASELINE = { from: 184.6, to: 192.3, minutes: 25, lateSlope: 2 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = [];
function start(cmd, argv, env) {
  const child = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output = (child.output + d).slice(-4000); });
  child.on('exit', () => { child.exited = true; });
  started.push(child);
  return child;
}
async function stop(child) {
  if (child.exited) return;
  child.kill('SIGTERM');
  for (let i = 0; i < 50 && !child.exited; i++) await sleep(100);
  if (!child.exited) child.kill('SIGKILL');
}

// Listens to the null sink's monitor for the whole run, in quarter-second windows: a window
// whose loudest sample is under QUIET is silence. The songs fade in and out, so a join between
// songs can be quiet for a moment; a drop is a quiet stretch of a second or more.
const WINDOW = 2000;  // samples: the monitor records at 8 kHz
const QUIET = 30;
function listen(env) {
  const ear = { windows: 0, quiet: 0, run: 0, longest: 0, drops: 0, child: null };
  const rec = monitor(env);
  ear.child = rec;
  let max = 0, n = 0;
  rec.stdout.on('data', (chunk) => {
    for (let i = 0; i + 1 < chunk.length; i += 2) {
      max = Math.max(max, Math.abs(chunk.readInt16LE(i)));
      if (++n < WINDOW) continue;
      ear.windows++;
      if (max < QUIET) {
        ear.quiet++;
        if (++ear.run === 4) ear.drops++;
        ear.longest = Math.max(ear.longest, ear.run);
      } else {
        ear.run = 0;
      }
      max = 0;
      n = 0;
    }
  });
  return ear;
}

// The engine's processes by kind; the host is the root.
const kind = (name) => (/WebProc/.test(name) ? 'web' : /Network/.test(name) ? 'network' : 'other');

function sample(playerPid) {
  const mems = tree(playerPid).map((pid) => ({ pid, ...memory(pid) }));
  const sum = (list, field = 'rss') => list.reduce((s, m) => s + m[field], 0);
  const rest = mems.slice(1);
  const web = rest.filter((m) => kind(m.name) === 'web');
  return {
    host: mems[0]?.rss ?? 0,
    hostPss: mems[0]?.pss ?? 0,
    web: sum(web),
    // what the web process's RSS is made of: heaps, mapped files (code pages come in as
    // new paths run), shared memory
    webAnon: sum(web, 'anon'),
    webFile: sum(web, 'file'),
    webShmem: sum(web, 'shmem'),
    webFootprint: web.reduce((s, m) => s + footprint(m.pid), 0),
    network: sum(rest.filter((m) => kind(m.name) === 'network')),
    cpuHost: cpuSeconds(playerPid),
    cpuWeb: web.reduce((s, m) => s + cpuSeconds(m.pid), 0),
    all: sum(mems),
    processes: mems.length,
  };
}

// Least-squares slope in MB per hour of the points (minutes, MB).
function slope(points) {
  if (points.length < 2) return NaN;
  const n = points.length;
  const mx = points.reduce((s, p) => s + p[0], 0) / n;
  const my = points.reduce((s, p) => s + p[1], 0) / n;
  const sxx = points.reduce((s, p) => s + (p[0] - mx) ** 2, 0);
  const sxy = points.reduce((s, p) => s + (p[0] - mx) * (p[1] - my), 0);
  return sxx ? (sxy / sxx) * 60 : NaN;
}

const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '–');
const at = (rows, minute) => rows.reduce((best, r) => (Math.abs(r.minute - minute) < Math.abs(best.minute - minute) ? r : best), rows[0]);

function report(rows, ear) {
  if (rows.length === 0) return void console.log('soak: no samples');
  const first = rows[0], last = rows[rows.length - 1];
  const late = rows.filter((r) => r.minute >= last.minute - 12);
  const half = rows.filter((r) => r.minute >= last.minute / 2);
  console.log('');
  console.log(`soak: ${f1(last.minute)} min of play, a song every ${SONG_SECONDS} s, ${last.songs} song changes seen in the tray`);
  console.log(`soak: silent samples (null sink not RUNNING): ${rows.filter((r) => r.sink !== 'RUNNING').length} of ${rows.length}`);
  if (ear) {
    console.log(`soak: heard on the monitor: ${f1(ear.quiet / 4)} s quiet of ${f1(ear.windows / 4)} s, longest quiet stretch ${f1(ear.longest / 4)} s,` +
      ` drops of a second or more: ${ear.drops}`);
  }
  const minutes = last.minute - first.minute;
  if (minutes > 0) {
    const cpu = (key) => f1((last[key] - first[key]) / (minutes * 60) * 100);
    console.log(`soak: CPU over the run: host ${cpu('cpuHost')} %, web process ${cpu('cpuWeb')} % of one core`);
  }
  for (const key of ['web', 'webAnon', 'webFile', 'webShmem', 'webFootprint', 'host', 'network', 'all']) {
    const series = rows.map((r) => [r.minute, r[key]]);
    const r25 = at(rows, BASELINE.minutes);
    const peak = Math.max(...rows.map((r) => r[key]));
    console.log(`soak: ${key.padEnd(12)} MB ${f1(first[key])} -> ${f1(r25[key])} MB at ${f1(r25.minute)} min -> ${f1(last[key])} MB at ${f1(last.minute)} min` +
      ` (peak ${f1(peak)}); slope ${f1(slope(series))} MB/h overall, ${f1(slope(half.map((r) => [r.minute, r[key]])))} MB/h second half,` +
      ` ${f1(slope(late.map((r) => [r.minute, r[key]])))} MB/h last 12 min`);
  }
  console.log(`soak: baseline  web RSS ${BASELINE.from} -> ${BASELINE.to} MB over ${BASELINE.minutes} min, about +${BASELINE.lateSlope} MB/h over the last 12 min`);
}

async function main() {
  if (!existsSync(PLAYER)) throw new Error(`no player at ${PLAYER}: build the linux-demo preset first`);
  const desktop = await startDesktop();
  const work = mkdtempSync(path.join(tmpdir(), 'sv-soak-'));
  const rows = [];
  let watcher;
  let ear;
  let finished = false;
  const finish = async () => {
    if (finished) return;
    finished = true;
    report(rows, ear);
    ear?.child.kill();
    watcher?.close();
    for (const c of started.reverse()) await stop(c);
    await desktop.stop();
    rmSync(work, { recursive: true, force: true });
  };
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => finish().then(() => process.exit(0)));
  try {
    const env = { ...desktop.env, HOME: work, XDG_CONFIG_HOME: `${work}/.config`, XDG_CACHE_HOME: `${work}/.cache`,
      XDG_DATA_HOME: `${work}/.local/share` };
    watcher = await startWatcher(env.DBUS_SESSION_BUS_ADDRESS);
    const station = start('node', [path.join(ROOT, 'station/server.mjs'), '--port', String(STATION_PORT),
      '--song-seconds', String(SONG_SECONDS)], env);
    await waitFor(() => station.output.includes('station listening on'), 'the station', 10000);
    const player = start(PLAYER, [], env);
    await waitFor(() => watcher.items.size > 0, 'the tray icon', 30000);
    await waitFor(async () => (await sinkState(env)) === 'RUNNING', 'sound', 30000);
    ear = listen(env);
    const t0 = Date.now();
    console.log(`soak: player ${PLAYER}, ${MINUTES} min, a sample every ${EVERY} s; MB RSS, CPU % since the last sample`);
    console.log('soak:   min     host      web  network      all  procs  sink      songs   web: anon     file    shmem' +
      '  footprint   cpu: host  web   quiet s');
    let lastTip = null;
    let songs = 0;
    const tipWatch = setInterval(() => {
      const view = [...watcher.items.values()].at(-1);
      const tip = JSON.stringify(view?.props.ToolTip ?? null);
      if (view && tip !== lastTip) {
        if (lastTip !== null) songs++;
        lastTip = tip;
      }
    }, 1000);
    while (!player.exited && (Date.now() - t0) / 60000 < MINUTES) {
      const minute = (Date.now() - t0) / 60000;
      const row = { minute, ...sample(player.pid), sink: await sinkState(env).catch(() => '?'), songs, quiet: ear.quiet / 4 };
      const prev = rows.at(-1);
      const since = (key) => (prev ? f1((row[key] - prev[key]) / ((minute - prev.minute) * 60) * 100) : '–');
      rows.push(row);
      console.log(`soak: ${f1(minute).padStart(5)} ${f1(row.host).padStart(8)} ${f1(row.web).padStart(8)}` +
        ` ${f1(row.network).padStart(8)} ${f1(row.all).padStart(8)} ${String(row.processes).padStart(6)}` +
        `  ${String(row.sink).padEnd(9)} ${String(songs).padStart(5)}` +
        `   ${f1(row.webAnon).padStart(8)} ${f1(row.webFile).padStart(8)} ${f1(row.webShmem).padStart(8)} ${f1(row.webFootprint).padStart(10)}` +
        `   ${since('cpuHost').padStart(9)} ${since('cpuWeb').padStart(4)}   ${f1(row.quiet - (prev?.quiet ?? 0)).padStart(7)}`);
      await sleep(Math.max(0, t0 + rows.length * EVERY * 1000 - Date.now()));
    }
    clearInterval(tipWatch);
    if (player.exited) console.log(`soak: the player ended early: ${player.output.trim().slice(-500)}`);
  } finally {
    await finish();
  }
}

main().catch((e) => {
  console.error(`soak: ${e.message}`);
  process.exitCode = 1;
});
