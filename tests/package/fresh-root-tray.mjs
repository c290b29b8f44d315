// The tray side of scripts/check-deb-fresh-root.sh: a notification-area host on the session bus
// of the player installed in the fresh root, reached through the bus socket in SESSION.
//   node fresh-root-tray.mjs SESSION PACKAGE
// Waits for the player's icon, turns on "Avvia con il computer" and checks the entry it writes,
// then quits the player from its menu. Exits non-zero on the first thing that fails.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startWatcher, shownLabel } from '../desktop/tray-host.mjs';
import { waitFor } from '../desktop/session.mjs';

const [session, pkg] = process.argv.slice(2);
const say = (text) => console.log(`check-deb-fresh-root: ${text}`);

const bus = join(session, 'bus');
await waitFor(() => existsSync(bus), 'the session bus', 90000);
const watcher = await startWatcher(`unix:path=${bus}`);
try {
  let busError;
  watcher.events.on('error', (error) => { busError ??= error; });
  const registered = new Promise((resolve) => watcher.events.once('registered', resolve));
  writeFileSync(join(session, 'host-ready'), '');
  const view = await Promise.race([registered,
    new Promise((_, reject) => setTimeout(() => reject(new Error('no tray icon registered in 90 s')), 90000))]);
  // The menu may fill in after the icon is registered.
  await waitFor(() => busError ? Promise.reject(busError) : view.entryShowing('Esci'), 'the tray menu', 30000);
  const labels = view.menu.children.map((e) => shownLabel(e.props.label)).filter(Boolean);
  say(`${pkg}: tray icon registered ("${view.props.Title}"), menu: ${labels.join(' | ')}`);
  const entryFor = (text) => view.entryShowing(text) ?? (() => { throw new Error(`no menu entry "${text}"`); })();

  const autostart = join(session, 'home/.config/autostart/SonvellaRarodo.desktop');
  await view.click(entryFor('Avvia con il computer').id);
  await waitFor(() => existsSync(autostart), 'the autostart entry', 30000);
  const exec = /^Exec=(.*)$/m.exec(readFileSync(autostart, 'utf8'))?.[1];
  if (exec !== '"/usr/bin/SonvellaRarodo"') throw new Error(`autostart Exec is ${exec}, not the installed program`);
  say(`autostart entry: Exec=${exec}`);

  const gone = new Promise((resolve) => watcher.events.once('unregistered', resolve));
  await view.click(entryFor('Esci').id);
  await Promise.race([gone,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the player did not quit')), 30000))]);
  say('quit from the menu');
} catch (error) {
  say(`FAILED: ${error.message}`);
  process.exitCode = 1;
} finally {
  watcher.close();
}
