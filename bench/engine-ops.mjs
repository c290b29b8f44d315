// Where does the Linux web process's memory go per song? A bare WebKitGTK view set up as the
// player's (bench/engine_ops.cpp) repeats one of the page's per-song operations 3,000 and then
// 12,000 times, 50 a second, against the local station, and the web process's anonymous memory
// is read before and after. Memory that grows per operation grows about four times as much over
// the longer run; an engine cache or heap settling at its working size grows about the same.
//
//   node bench/engine-ops.mjs [--driver build/linux-demo/bench/engine_ops] [--counts 3000,12000]
//                             [--limit MB] [--ops none,text,...] [--as-player [--stream-at-parse]]
//                             [--no-cache]
// The operations: the page's own (text, cover, preload, session, and song: all four; preload-one
// loads each cover into the same image instead of a new one; poll: the now-playing request with
// its cache-busting parameter, poll-fetch: the same by fetch, poll-cors: the same from another
// origin, as the player's page asks, poll-page: that request handled as the page handles it
// (timeout, answer parsed, the record and stream list made anew), poll-same: always the same
// address) and the bridge's round trip (post: the page's call alone; bridge: answered as the
// player answers; bridge-call: answered by one fixed function with arguments).
// --limit: the web process's memory limit (WebKit's memory pressure settings), where it starts
// to free its caches; unset, WebKit's default, which a desktop's RAM puts far above the page.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStation } from '../station/server.mjs';
import { startDesktop } from '../tests/desktop/session.mjs';
import { option } from './procs.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const DRIVER = path.resolve(option('--driver', path.join(ROOT, 'build/linux-demo/bench/engine_ops')));
const COUNTS = option('--counts', '3000,12000').split(',').map(Number);
const LIMIT = option('--limit', '');
// --as-player: each view also gets a data folder of its own, its document no base address, and
// the station's stream plays the whole time. --no-cache: the engine caches nothing, as the
// player's view was set up before. --stream-at-parse (with --as-player): the stream starts
// while the document is still loading, as the player's page started it before.
const AS_PLAYER = process.argv.includes('--as-player');
const NO_CACHE = process.argv.includes('--no-cache');
const AT_PARSE = process.argv.includes('--stream-at-parse');
const folders = [];
function setup() {
  const env = NO_CACHE ? { ENGINE_OPS_NO_CACHE: '1' } : {};
  if (!AS_PLAYER) return env;
  const folder = mkdtempSync(path.join(tmpdir(), 'sv-engine-ops-'));
  folders.push(folder);
  return { ...env, ENGINE_OPS_DATA_DIR: folder, ENGINE_OPS_NO_BASE: '1', ENGINE_OPS_AUDIO: AT_PARSE ? 'parse' : '1' };
}
const OPERATIONS = option('--ops', 'none,text,cover,preload,preload-one,poll,poll-fetch,poll-cors,poll-page,poll-same,session,song,post,bridge,bridge-call').split(',');
const BASELINE = 'a per-operation leak grows ×4 from 3,000 to 12,000 operations; a cache settling grows ×1';

function drive(env, operation, count, station) {
  return new Promise((resolve) => {
    const child = spawn(DRIVER, [operation, String(count), station],
      { env: { ...env, ...(LIMIT ? { ENGINE_OPS_LIMIT_MB: LIMIT } : {}), ...setup() }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', () => {});
    const timer = setTimeout(() => child.kill('SIGKILL'), count * 20 * 3 + 60000);
    child.on('exit', () => {
      clearTimeout(timer);
      const m = out.match(/anon ([\d.]+) -> ([\d.]+) MB/);
      resolve({ growth: m ? Number(m[2]) - Number(m[1]) : NaN, loading: /still loading/.test(out) });
    });
  });
}

async function main() {
  if (!existsSync(DRIVER)) throw new Error(`no driver at ${DRIVER}: build the linux-demo preset first`);
  const desktop = await startDesktop();
  const station = await startStation({ port: 0 });
  try {
    console.log(`engine-ops: web process anonymous memory growth, MB, after each count of operations` +
      (LIMIT ? `, memory limit ${LIMIT} MB` : '') + (NO_CACHE ? ', no cache' : '') +
      (AS_PLAYER ? `, the stream started ${AT_PARSE ? 'while the page loads' : 'once the page has loaded'}` : ''));
    console.log(`engine-ops: ${'operation'.padEnd(11)} ${COUNTS.map((c) => String(c).padStart(8)).join(' ')}   ratio`);
    // every run at once, each in a view of its own
    const runs = await Promise.all(OPERATIONS.map((operation) =>
      Promise.all(COUNTS.map((count) => drive(desktop.env, operation, count, station.url)))));
    for (const [i, operation] of OPERATIONS.entries()) {
      const growth = runs[i].map((r) => r.growth);
      const ratio = growth.at(-1) / growth[0];
      console.log(`engine-ops: ${operation.padEnd(11)} ${growth.map((g) => g.toFixed(1).padStart(8)).join(' ')}` +
        `   ${operation === 'none' || !Number.isFinite(ratio) ? '–' : `×${ratio.toFixed(1)}`}` +
        (runs[i].some((r) => r.loading) ? '   (WebKit: the page never finished loading)' : ''));
    }
    console.log(`engine-ops: baseline  ${BASELINE}`);
  } finally {
    await station.close();
    await desktop.stop();
    for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`engine-ops: ${e.message}`);
  process.exitCode = 1;
});
