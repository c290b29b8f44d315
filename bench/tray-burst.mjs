// A burst of track changes seen by a panel: the real Linux tray (bench/tray_burst.cpp, the
// player's menu) on a private session bus with the tests' notification-area host, relabelled
// --calls times in a row the way each svMeta call does it. Prints the change signals the
// panel received for the burst, how long its GetLayout calls waited meanwhile, whether the
// last texts won, and the tray process's memory before, right after and a while after,
// beside the figures measured before the tray coalesced its signals.
//
//   node bench/tray-burst.mjs [--driver build/linux-demo/bench/tray_burst] [--calls 10000] [--bursts 3]
//                            [--spread-ms 2000]   (the second half of the bursts spread over that time)
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop, waitFor } from '../tests/desktop/session.mjs';
import { startWatcher, shownLabel } from '../tests/desktop/tray-host.mjs';
import { option, memory } from './procs.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const DRIVER = path.resolve(option('--driver', path.join(ROOT, 'build/linux-demo/bench/tray_burst')));
const CALLS = Number(option('--calls', '10000'));
const BURSTS = Number(option('--bursts', '4'));
const SPREAD_MS = Number(option('--spread-ms', '2000'));
// Measured with the player before: 10,000 svMeta calls.
const BEFORE = { signals: 20000, layoutMs: '1200–1500', memory: '102 -> 145 MB (the whole host)' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const desk = await startDesktop();
const watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
const driver = spawn(DRIVER, [], { env: desk.env, stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: driver.stdout });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));
try {
  const ready = nextLine();
  await waitFor(() => watcher.items.size === 1, 'the tray icon', 20000);
  await ready;
  const view = [...watcher.items.values()][0];
  await waitFor(() => view.menu?.children.length === 10, 'the menu');
  const rss = () => memory(driver.pid).rss;
  console.log(`tray-burst: ${BURSTS} bursts of ${CALLS} calls; memory is the tray process's RSS`);
  for (let b = 1; b <= BURSTS; b++) {
    const before = view.signals.length;
    const rssBefore = rss();
    const done = nextLine();
    const spread = b > BURSTS / 2 ? SPREAD_MS : 0;
    driver.stdin.write(`burst ${CALLS} ${spread}\n`);
    // A panel that opens the menu meanwhile: GetLayout, one after the other.
    const waits = [];
    let finished = false;
    done.then(() => { finished = true; });
    while (!finished || waits.length === 0) {
      const t = performance.now();
      await view.readLayout();
      waits.push(performance.now() - t);
    }
    const callsMs = Number((await done).split(' ')[1]);
    const rssAfter = rss();
    await sleep(1000); // the last update goes out within a quarter of a second
    const last = `Artista ${CALLS} \u2013 Brano numero ${CALLS}`;
    await view.readLayout();
    await view.readProp('ToolTip');
    const latest = shownLabel(view.menu.children[0].props.label) === last && view.props.ToolTip[3] === last;
    const signals = view.signals.slice(before);
    const count = (m) => signals.filter((s) => s === m).length;
    await sleep(4000);
    console.log(`tray-burst: burst ${b}: ${CALLS} calls in ${callsMs.toFixed(0)} ms${spread ? ' (spread)' : ''},` +
      ` ${signals.length} signals (${count('ItemsPropertiesUpdated')} ItemsPropertiesUpdated, ${count('NewToolTip')} NewToolTip),` +
      ` latest texts shown: ${latest ? 'yes' : 'NO'}`);
    console.log(`tray-burst:   GetLayout during the burst: ${waits.length} calls, longest ${Math.max(...waits).toFixed(1)} ms,` +
      ` median ${waits.sort((x, y) => x - y)[Math.floor(waits.length / 2)].toFixed(1)} ms`);
    console.log(`tray-burst:   RSS ${rssBefore.toFixed(1)} -> ${rssAfter.toFixed(1)} MB right after -> ${rss().toFixed(1)} MB 5 s later`);
  }
  console.log(`tray-burst: before: ${BEFORE.signals} signals per burst, GetLayout waited ${BEFORE.layoutMs} ms, memory ${BEFORE.memory}`);
} finally {
  driver.stdin.end();
  await Promise.race([new Promise((r) => driver.once('exit', r)), sleep(3000)]);
  if (driver.exitCode === null) driver.kill('SIGKILL');
  watcher.close();
  await desk.stop();
}
