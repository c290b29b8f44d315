// Does the page still recover on schedule while it is hidden? Chromium throttles timers in
// hidden pages, hardest ("intensive" throttling, one wake-up a minute) once a page has been
// hidden for five minutes and silent for a while, which is what a stream outage makes of a
// player whose window is hidden. This measures, in Debian's Chromium as a listener runs it
// (no test driver: those keep every page "visible"), the time from the station coming back
// after an outage to "playing", for the page in the front tab (the baseline) and for the page
// in a tab behind another one, each under its own Xvfb with a PulseAudio null sink.
//
//   node bench/hidden-page.mjs [--hidden-for 330] [--outage 90] [--stall]   (seconds)
// --stall: the outage is a stream that stops sending (caught by the page's stall watchdog)
// instead of a station that refuses connections (the back-off).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildPage, CHROMIUM, Station } from '../tests/browser/harness.mjs';
import { startDesktop } from '../tests/desktop/session.mjs';
import { sleep, waitFor } from '../tests/wait.mjs';
import { option } from './procs.mjs';

const hiddenFor = Number(option('--hidden-for', '330')) * 1000;
const outage = Number(option('--outage', '90')) * 1000;
const stall = process.argv.includes('--stall');

// The host's bridge, replaced by beacons to this script (the page's address carries ours).
const SHIM = '<script>(function(){var to=decodeURIComponent(location.hash.slice(1));' +
  'function send(k,v){try{navigator.sendBeacon(to+"/"+k+"?v="+encodeURIComponent(v)+"&vis="+document.visibilityState);}catch(e){}}' +
  'window.svState=function(s){send("state",s);return Promise.resolve();};' +
  'window.svMeta=function(){return Promise.resolve();};' +
  'document.addEventListener("visibilitychange",function(){send("visibility",document.visibilityState);});' +
  'send("loaded",document.visibilityState);})();</script>';

async function measure(desktop, hidden) {
  const station = await Station.start({ mounts: ['live'] });
  const dir = mkdtempSync(join(tmpdir(), 'sv-hidden-'));
  const events = [];
  const reports = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    events.push({ kind: url.pathname.slice(1), value: url.searchParams.get('v'), vis: url.searchParams.get('vis'), at: Date.now() });
    res.end();
  });
  await new Promise((resolve) => reports.listen(0, '127.0.0.1', resolve));
  const file = join(dir, 'player.html');
  writeFileSync(file, buildPage(station.url).replace('<head>', '<head>' + SHIM));
  const pageUrl = `file://${file}#${encodeURIComponent(`http://127.0.0.1:${reports.address().port}`)}`;
  // --no-sandbox: the build machines run as root, where Chromium's sandbox will not start
  const chromium = spawn(CHROMIUM, ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--no-first-run',
    '--no-default-browser-check', '--disable-gpu', '--password-store=basic', '--disable-background-networking',
    `--user-data-dir=${join(dir, 'profile')}`, '--window-size=500,800', pageUrl],
  { env: { ...desktop.env, TMPDIR: dir }, stdio: 'ignore' });
  const ended = new Promise((resolve) => chromium.once('exit', resolve));
  const waitEvent = (match, timeout) => waitFor(() => events.find(match), 'a report', { timeout, every: 100 }).catch(() => null);
  try {
    if (!(await waitEvent((e) => e.kind === 'state' && e.value === 'playing', 60000))) throw new Error('never played');
    if (hidden) {
      // a second tab in front, as a listener's hidden window hides the view
      spawn(CHROMIUM, ['--no-sandbox', `--user-data-dir=${join(dir, 'profile')}`, 'about:blank'],
        { env: desktop.env, stdio: 'ignore' });
      await waitEvent((e) => e.kind === 'visibility' && e.value === 'hidden', 15000);
    }
    await sleep(hidden ? hiddenFor : 5000);
    const visibility = events.filter((e) => e.kind === 'visibility' || e.kind === 'loaded').at(-1)?.value;
    if (stall) {
      station.control('stall', { on: 1 });
    } else {
      station.control('refuse', { on: 1 });
      station.control('drop');
    }
    await sleep(outage);
    const back = Date.now();
    station.control(stall ? 'stall' : 'refuse', { on: 0 });
    const playing = await waitEvent((e) => e.kind === 'state' && e.value === 'playing' && e.at >= back, 180000);
    const attempts = stall ? station.state().streamsTotal : station.state().streamsRefused;
    return { visibility, recovery: playing ? playing.at - back : null, attempts };
  } finally {
    chromium.kill('SIGTERM');
    await ended;
    reports.close();
    await station.close();
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

// Each on a screen and sound server of its own: a second browser window on the same screen
// would cover the first and hide it too.
async function onOwnDesktop(hidden) {
  const desktop = await startDesktop();
  try {
    return await measure(desktop, hidden);
  } finally {
    await desktop.stop();
  }
}

const [visible, hidden] = await Promise.all([onOwnDesktop(false), onOwnDesktop(true)]);
const show = (r) => `${r.recovery === null ? 'not within 180 s' : `${(r.recovery / 1000).toFixed(1)} s`}` +
  ` (page ${r.visibility}, ${r.attempts} ${stall ? 'stream requests in all' : 'refused tries during the outage'})`;
console.log(`${stall ? 'stall' : 'outage'} ${outage / 1000} s; the page's schedule: a try at least every 15 s (its back-off cap)` +
  (stall ? ', a stall noticed within 10 s (two 5 s watchdog ticks)' : ''));
console.log(`station back → "playing", page in front:                      ${show(visible)}`);
console.log(`station back → "playing", page hidden ${hiddenFor / 1000} s before the outage: ${show(hidden)}`);
