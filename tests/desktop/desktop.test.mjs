// The real player on a private desktop, driven the way a panel drives it: over D-Bus,
// through the StatusNotifierItem and its dbusmenu, against the local station.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStation } from '../../station/server.mjs';
import { startDesktop, waitFor, sinkState, loudness, playerWindows, screenshot, run, assertNoPlayerRunning,
  launchPlayer, mediaPlayer, windowClass } from './session.mjs';
import { startWatcher, shownLabel } from './tray-host.mjs';
import { startLogind } from './logind.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const EXE = process.env.SONVELLA_EXE;
const CLOSE_WINDOW = process.env.SONVELLA_CLOSE_WINDOW; // asks a window to close, as a window manager does
const SHOTS = process.env.SONVELLA_SCREENSHOTS ?? path.join(ROOT, 'build', 'screenshots');
const PORT = 47880; // the demo build's station address
const VERSION = process.env.SONVELLA_VERSION; // the build's settings, passed by CTest
const APP_ID = process.env.SONVELLA_APP_ID; // the installed desktop entry's id (its file name)
const DESKTOP_ENTRY = process.env.SONVELLA_DESKTOP_ENTRY; // that entry as the build makes it

// The diagnostics file a listener would send: under XDG_STATE_HOME's default, which the session leaves unset.
const diagnostics = (desk) => readFileSync(path.join(desk.home, '.local', 'state', 'SonvellaRarodo', 'diagnostics.log'), 'utf8');
assert.ok(VERSION, 'SONVELLA_VERSION is set');
assert.ok(APP_ID && DESKTOP_ENTRY, 'SONVELLA_APP_ID and SONVELLA_DESKTOP_ENTRY are set');
const startupWMClass = () => readFileSync(DESKTOP_ENTRY, 'utf8').match(/^StartupWMClass=(.*)$/m)?.[1];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// On Linux the play/pause item's sign is a theme icon beside the words, not a character.
const PAUSE = 'Pausa';
const LISTEN = 'Ascolta la diretta';
const PAUSE_ICON = 'media-playback-pause';
const LISTEN_ICON = 'media-playback-start';
// An underscore (a mnemonic marker in dbusmenu labels) and markup characters (tooltip
// descriptions are markup) show that both reach the panel as plain text.
const SONG = { artist: 'Aria & Co <live>', title: 'Notte_Blu' };
const TRACK = `${SONG.artist} \u2013 ${SONG.title}`;

const MENU = [
  { label: 'Sonvella Rarodo in diretta', enabled: false, desc: 'Brano in onda' },
  { separator: true },
  { label: PAUSE, enabled: true, desc: 'Avvia o metti in pausa la diretta', icon: PAUSE_ICON },
  { label: 'Mostra il player', enabled: true, desc: 'Apri la finestra del player' },
  { separator: true },
  { label: `Apri 127.0.0.1:${PORT}`, enabled: true, desc: 'Apri il sito di Sonvella Rarodo' },
  { label: 'Avvia con il computer', enabled: true, desc: "Apri la radio all'accensione", check: 0 },
  { separator: true },
  { label: `Sonvella Rarodo ${VERSION}`, enabled: false, desc: undefined },
  { label: 'Esci', enabled: true, desc: 'Chiudi la radio' },
];

// A menu entry as a panel would draw it.
function drawn(entry) {
  const p = entry.props;
  if (p.visible === false) return { hidden: true };
  if (p.type === 'separator') return { separator: true };
  const e = { label: shownLabel(p.label), enabled: p.enabled !== false, desc: p['accessible-desc'] };
  if (p['toggle-type'] === 'checkmark') e.check = p['toggle-state'];
  if (p['icon-name']) e.icon = p['icon-name'];
  return e;
}

// A tooltip title as drawn: plain text, where word joiners show as nothing.
const drawnTitle = (s) => s.replaceAll('\u2060', '');
// What makes a Qt panel take a title for rich text: a tag-like "<" or an "&lt;".
const looksLikeMarkup = (s) => /<[A-Za-z!?/]|&lt;/.test(s);

// Tooltip descriptions are markup: tags are dropped, entities decoded.
const unmarkup = (s) => s.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>')
  .replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

// The first character XML 1.0 forbids in text, raw or as a character reference, or null.
function xmlForbidden(text) {
  const allowed = (c) => c === 0x9 || c === 0xa || c === 0xd || (c >= 0x20 && c <= 0xd7ff) ||
    (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
  for (const ch of text) if (!allowed(ch.codePointAt(0))) return `U+${ch.codePointAt(0).toString(16)}`;
  for (const [ref, hex, dec] of text.matchAll(/&#(?:x([0-9a-f]+)|([0-9]+));/gi))
    if (!allowed(hex ? parseInt(hex, 16) : Number(dec))) return ref;
  return null;
}

const launch = (env) => launchPlayer(EXE, env);

// Ends what a suite started, the player first.
async function tearDown({ app, watcher, desk, station }, { showOutput = false } = {}) {
  if (app && app.exitCode === null && app.signalCode === null) {
    app.kill('SIGKILL');
    await app.exited;
  }
  if (showOutput && app?.output.trim()) process.stderr.write(`player output:\n${app.output}\n`);
  watcher?.close();
  await desk?.stop();
  await station?.close();
}

function registration(watcher, timeout = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no item registered')), timeout);
    watcher.events.once('registered', (view) => { clearTimeout(timer); resolve(view); });
    watcher.events.once('error', reject);
  });
}

describe('desktop player behind a StatusNotifierItem', { skip: EXE ? false : 'SONVELLA_EXE is not set' }, () => {
  let station, desk, watcher, app, view;
  const entryFor = (label) => {
    const e = view.entryShowing(label);
    assert.ok(e, `no menu entry "${label}"`);
    return e;
  };
  const mapped = async () => (await playerWindows(desk.env)).some((w) => w.mapped);

  before(async () => {
    await assertNoPlayerRunning();
    station = await startStation({ port: PORT });
    // No song yet, so the menu keeps its first texts until the test lets the song through.
    station.control('api', { mode: 'nosong' });
    desk = await startDesktop();
    watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
    const registered = registration(watcher, 60000);
    app = launch(desk.env);
    view = await Promise.race([registered, app.exited.then((e) => {
      throw new Error(`the player ended before its icon registered (${JSON.stringify(e)}):\n${app.output}`);
    })]);
    await waitFor(() => view.menu?.children.length === MENU.length, 'the complete menu');
  });

  after(() => tearDown({ app, watcher, desk, station }, { showOutput: true }));

  it('registers its icon with the title, status, menu path and the tray icon images', async () => {
    const p = view.props;
    assert.equal(view.name, `org.kde.StatusNotifierItem-${app.pid}-1`);
    assert.deepEqual(
      { Category: p.Category, Id: p.Id, Title: p.Title, Status: p.Status, ItemIsMenu: p.ItemIsMenu, Menu: p.Menu },
      { Category: 'ApplicationStatus', Id: 'SonvellaRarodo', Title: 'Sonvella Rarodo', Status: 'Active',
        ItemIsMenu: false, Menu: '/MenuBar' });
    const sizes = [16, 20, 24, 28, 32, 40, 48];
    await waitFor(() => view.props.IconPixmap?.length === sizes.length, 'every icon image');
    assert.deepEqual(view.props.IconPixmap.map(([w, h]) => [w, h]), sizes.map((s) => [s, s]));
    // Pixels must be ARGB in network byte order: compare with the ICO decoded independently.
    for (const [index, [w, h, argb]] of view.props.IconPixmap.entries()) {
      const { stdout: rgba } = await run('convert', [`${ROOT}/resources/tray.ico[${index}]`, '-depth', '8', 'rgba:-'],
        { encoding: 'buffer', maxBuffer: 1 << 20 });
      assert.equal(argb.length, w * h * 4);
      let opaque = 0;
      for (let i = 0; i < w * h; i++) {
        const [a, r, g, b] = argb.subarray(i * 4, i * 4 + 4);
        assert.equal(a, rgba[i * 4 + 3], `alpha of pixel ${i} in the ${w}px image`);
        if (a === 255) {
          opaque++;
          assert.deepEqual([r, g, b], [...rgba.subarray(i * 4, i * 4 + 3)], `colour of pixel ${i} in the ${w}px image`);
        }
      }
      assert.ok(opaque > 0, `the ${w}px image has opaque pixels`);
    }
  });

  it('exports the menu of seven items and three separators, and the first tooltip', () => {
    assert.deepEqual(view.menu.children.map(drawn), MENU);
    assert.deepEqual(view.props.ToolTip.slice(2), ['Sonvella Rarodo \u2013 in diretta', '']);
  });

  it('plays the station and shows its track in the now-playing item and the tooltip', async () => {
    station.control('song', SONG);
    station.control('api', { mode: 'normal' });
    const nowPlaying = view.menu.children[0];
    // The page polls every 15 s.
    await waitFor(() => shownLabel(nowPlaying.props.label) === TRACK, 'the track in the menu', 40000);
    // The title carries the song (panels that draw one field draw it), the product goes under.
    await waitFor(() => drawnTitle(view.props.ToolTip[2]) === TRACK, 'the track in the tooltip title');
    assert.equal(unmarkup(view.props.ToolTip[3]), 'Sonvella Rarodo');
    assert.equal(looksLikeMarkup(view.props.ToolTip[2]), false, view.props.ToolTip[2]);
    assert.equal(nowPlaying.props.enabled, false);
    await waitFor(async () => (await sinkState(desk.env)) === 'RUNNING', 'sound in the null sink');
    assert.ok(station.control('state').streamsOpen >= 1);
    assert.ok(await mapped(), 'the window is shown');
    const file = await screenshot(desk.env, path.join(SHOTS, 'desktop.png'));
    process.stdout.write(`# screenshot: ${file}\n`);
  });

  // What the desktop's media controls show: WebKit serves them (MPRIS) from its own process.
  it('is "Sonvella Rarodo" on the desktop\'s media controls, under its desktop entry\'s id, its window of the entry\'s class', async () => {
    const player = await waitFor(async () => {
      const found = await mediaPlayer(desk.env);
      return found?.status === 'Playing' ? found : null;
    }, 'a media player that plays');
    assert.equal(player.props.Identity, 'Sonvella Rarodo');
    assert.ok(player.name.startsWith(`org.mpris.MediaPlayer2.${APP_ID}.`), player.name);
    const [shown] = (await playerWindows(desk.env)).filter((w) => w.mapped);
    const wmClass = startupWMClass();
    assert.ok(wmClass, 'the desktop entry has a StartupWMClass');
    assert.equal((await windowClass(desk.env, shown.id)).klass, wmClass);
  });

  it('gives the media controls its desktop entry', { todo: 'WebKitGTK 2.50 answers DesktopEntry with ""' }, async () => {
    assert.equal((await mediaPlayer(desk.env)).props.DesktopEntry, APP_ID);
  });

  it('pauses and resumes from the play/pause item', async () => {
    const playPause = entryFor(PAUSE);
    await view.click(playPause.id);
    await waitFor(() => shownLabel(playPause.props.label) === LISTEN, `"${LISTEN}"`);
    assert.equal(playPause.props['icon-name'], LISTEN_ICON);
    await waitFor(async () => (await sinkState(desk.env)) !== 'RUNNING', 'silence');
    await waitFor(() => station.control('state').streamsOpen === 0, 'the stream connection to close');
    await view.click(playPause.id);
    await waitFor(() => shownLabel(playPause.props.label) === PAUSE, `"${PAUSE}"`);
    assert.equal(playPause.props['icon-name'], PAUSE_ICON);
    await waitFor(async () => (await sinkState(desk.env)) === 'RUNNING', 'sound again');
  });

  it('brings the sound back by itself when the sound server restarts', async () => {
    const audible = async () => (await loudness(desk.env)) > 64;
    await waitFor(audible, 'sound before');
    await desk.killSound();
    // Long enough for the page to reconnect while there is no server to play to.
    await new Promise((r) => setTimeout(r, 3000));
    await desk.startSound();
    // Within the engine's longest back-off.
    await waitFor(audible, 'sound on the new server', 20000);
    assert.equal(shownLabel(entryFor(PAUSE).props.label), PAUSE);
  });

  it('keeps the listener\'s pause, silently, when its page is loaded again after the engine process died', async () => {
    const playPause = entryFor(PAUSE);
    await view.click(playPause.id);
    await waitFor(() => shownLabel(playPause.props.label) === LISTEN, `"${LISTEN}"`);
    await waitFor(() => station.control('state').streamsOpen === 0, 'the stream connection to close');
    const streams = station.control('state').streamsTotal;
    const reloads = () => diagnostics(desk).split('loading the page again').length - 1;
    const reloadsBefore = reloads();
    const { stdout } = await run('pgrep', ['-P', String(app.pid), '^WebKitWebProces']);
    for (const pid of stdout.split('\n').filter(Boolean)) process.kill(Number(pid), 'SIGKILL');
    await waitFor(() => reloads() > reloadsBefore, 'the page loaded again');
    const loudest = await loudness(desk.env, 3000); // a page that plays again asks for the stream at once
    assert.equal(station.control('state').streamsTotal, streams, 'no stream asked for');
    assert.equal(loudest, 0, 'not a moment of sound');
    assert.equal(shownLabel(playPause.props.label), LISTEN);
    await view.click(playPause.id);
    await waitFor(async () => (await sinkState(desk.env)) === 'RUNNING', 'sound again');
  });

  it('hides and shows the window on Activate (left click)', async () => {
    assert.ok(await mapped(), 'shown before');
    await view.activate();
    await waitFor(async () => !(await mapped()), 'the window to hide');
    await view.activate();
    await waitFor(mapped, 'the window to show');
  });

  it('writes and removes the autostart entry from the checkbox item', async () => {
    const entry = entryFor('Avvia con il computer');
    const file = path.join(desk.env.XDG_CONFIG_HOME, 'autostart', 'SonvellaRarodo.desktop');
    assert.equal(existsSync(file), false);
    await view.click(entry.id);
    await waitFor(() => entry.props['toggle-state'] === 1, 'the check mark');
    assert.ok(existsSync(file), 'the entry exists once checked');
    const exec = readFileSync(file, 'utf8').split('\n').find((l) => l.startsWith('Exec='));
    assert.equal(exec, `Exec="${realpathSync(EXE)}"`);
    await view.click(entry.id);
    await waitFor(() => entry.props['toggle-state'] === 0, 'the check mark to go');
    assert.equal(existsSync(file), false);
  });

  it('lets a second launch end at once with status 0, without icon or window', async () => {
    const registrations = watcher.registrations;
    const windows = (await playerWindows(desk.env)).length;
    const second = launch(desk.env);
    const end = await Promise.race([second.exited, new Promise((r) => setTimeout(r, 20000, 'still running'))]);
    if (end === 'still running') second.kill('SIGKILL');
    assert.deepEqual(end, { code: 0, signal: null }, second.output);
    assert.equal(watcher.registrations, registrations);
    assert.equal((await playerWindows(desk.env)).length, windows);
  });

  it('registers again with the current track when the watcher restarts', async () => {
    watcher.close();
    watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
    view = await registration(watcher);
    await waitFor(() => view.menu?.children.length === MENU.length, 'the menu');
    assert.equal(shownLabel(view.menu.children[0].props.label), TRACK);
    assert.equal(drawnTitle(view.props.ToolTip[2]), TRACK);
  });

  it('registers once with the last of 20 watchers restarted with no pause', async () => {
    // Each takes the name from the one before at once, faster than the item can answer.
    const next = [];
    for (let i = 0; i < 20; i++)
      next.push(await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS, { replace: true, connectOnly: true }));
    await Promise.all(next.map((w) => w.own()));
    watcher.close();
    for (const w of next.slice(0, -1)) w.close();
    watcher = next.at(-1);
    await waitFor(() => watcher.items.size === 1, 'the registration');
    view = [...watcher.items.values()][0];
    await waitFor(() => view.menu?.children.length === MENU.length, 'the menu');
    await sleep(2000); // a second registration would have come by now
    assert.equal(watcher.registrations, 1);
    assert.equal(shownLabel(view.menu.children[0].props.label), TRACK);
  });

  it('shows a track text with line breaks, control characters and U+0000 on one line', async () => {
    // Every kind at once, as one station record: the page polls only every 15 s.
    station.control('song', {
      artist: 'Aria\r\n\r\nCo\u001b\u001bBand',
      title: 'Notte\u0001\u0007Blu\u0085\u2028\u2029\nfine\u0000!',
    });
    const shown = 'Aria Co Band \u2013 Notte Blu fine!';
    const nowPlaying = view.menu.children[0];
    await waitFor(() => shownLabel(nowPlaying.props.label) === shown, 'the cleaned track in the menu', 40000);
    await waitFor(() => drawnTitle(view.props.ToolTip[2]) === shown, 'the cleaned track in the tooltip');
    assert.equal(xmlForbidden(view.props.ToolTip[2]), null);
    station.control('song', SONG);
  });

  it('removes the icon and ends with status 0 on "Esci"', async () => {
    const gone = new Promise((resolve) => watcher.events.once('unregistered', resolve));
    await view.click(entryFor('Esci').id);
    await Promise.race([gone, new Promise((_, reject) => setTimeout(reject, 20000, new Error('the icon stayed')))]);
    const end = await Promise.race([app.exited, new Promise((r) => setTimeout(r, 20000, 'still running'))]);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.deepEqual(await playerWindows(desk.env), []);

    const log = diagnostics(desk);
    assert.match(log, new RegExp(`Sonvella Rarodo ${VERSION.replaceAll('.', '\\.')} started\n`));
    assert.match(log, / quit\n$/);
    assert.equal(log.includes(TRACK), false, 'no track texts');
    assert.doesNotMatch(log, /https?:/, 'no addresses');
  });
});

describe('desktop player without a notification area', { skip: EXE ? false : 'SONVELLA_EXE is not set' }, () => {
  let station, desk, watcher, app;

  before(async () => {
    await assertNoPlayerRunning();
    station = await startStation({ port: PORT });
    station.control('api', { mode: 'nosong' });
    desk = await startDesktop();
    app = launch(desk.env);
  });

  after(() => tearDown({ app, watcher, desk, station }));

  it('runs as a plain window that plays when no watcher is on the bus', async () => {
    await waitFor(async () => (await sinkState(desk.env)) === 'RUNNING', 'sound in the null sink', 40000);
    assert.ok((await playerWindows(desk.env)).some((w) => w.mapped), 'the window is shown');
  });

  it('shows the icon with the whole menu once a watcher appears, and quits from it', async () => {
    watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
    const view = await registration(watcher);
    await waitFor(() => view.menu?.children.length === MENU.length, 'the complete menu');
    assert.deepEqual(view.menu.children.map(drawn), MENU);
    await view.click(view.entryShowing('Esci').id);
    const end = await Promise.race([app.exited, new Promise((r) => setTimeout(r, 20000, 'still running'))]);
    assert.deepEqual(end, { code: 0, signal: null });
 
    const log = diagnostics(desk);
    assert.match(log, /tray: not ready after \d+ ms; closing the window ends the program\n/);
    assert.match(log, /tray: ready after start-up stopped waiting/);
  });
});

describe('desktop player ending on a signal', { skip: EXE ? false : 'SONVELLA_EXE is not set' }, () => {
  let station, desk, watcher;

  before(async () => {
    await assertNoPlayerRunning();
    station = await startStation({ port: PORT });
    desk = await startDesktop();
    watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
  });

  after(() => tearDown({ watcher, desk, station }));

  // A desktop that logs out sends SIGTERM, a terminal SIGINT or SIGHUP: each takes the
  // path of "Esci".
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    it(`ends on ${signal} as on "Esci": icon removed, window gone, port free, status 0`, async () => {
      const registered = registration(watcher, 60000);
      const app = launch(desk.env);
      try {
        const view = await registered.catch((err) => {
          const state = app.exitCode !== null || app.signalCode !== null
            ? `ended (${app.exitCode ?? app.signalCode})` : 'still running';
          throw new Error(`${err.message}; the player ${state}; its output:\n${app.output}`);
        });
        await waitFor(async () => (await sinkState(desk.env)) === 'RUNNING', 'sound', 40000);
        const gone = new Promise((resolve) => watcher.events.once('unregistered', resolve));
        app.kill(signal);
        const end = await Promise.race([app.exited, new Promise((r) => setTimeout(r, 20000, 'still running'))]);
        assert.deepEqual(end, { code: 0, signal: null }, app.output);
        await Promise.race([gone, new Promise((_, reject) => setTimeout(reject, 5000, new Error('the icon stayed')))]);
        assert.equal(view.gone, true);
        assert.deepEqual(await playerWindows(desk.env), []);
        await assertNoPlayerRunning();
      } finally {
        if (app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
        await app.exited;
      }
    });
  }
});

describe('desktop player when its session bus goes away', { skip: EXE ? false : 'SONVELLA_EXE is not set' }, () => {
  let station, desk, watcher, app, view;
  const nowPlaying = () => shownLabel(view.menu.children[0].props.label);
  const playPause = () => shownLabel(view.menu.children[2].props.label);

  before(async () => {
    await assertNoPlayerRunning();
    station = await startStation({ port: PORT });
    station.control('song', SONG);
    desk = await startDesktop();
    watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
    const registered = registration(watcher, 60000);
    app = launch(desk.env);
    view = await registered;
    await waitFor(() => view.menu?.children.length === MENU.length, 'the complete menu');
  });

  after(() => tearDown({ app, watcher, desk, station }));

  it('registers again at the same address with the current track and play state', async () => {
    await waitFor(() => nowPlaying() === TRACK, 'the track in the menu', 40000);
    await waitFor(() => playPause() === PAUSE, `"${PAUSE}"`);
    // the tooltip's change comes on its own signal, after the menu's
    await waitFor(() => drawnTitle(view.props.ToolTip[2]) === TRACK, 'the track in the tooltip');
    const tooltip = view.props.ToolTip;
    watcher.close();
    await desk.killBus();
    await sleep(1500);
    await desk.startBus();
    watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
    view = await registration(watcher, 20000);
    await waitFor(() => view.menu?.children.length === MENU.length, 'the menu');
    assert.equal(nowPlaying(), TRACK);
    assert.equal(playPause(), PAUSE);
    assert.deepEqual(view.props.ToolTip, tooltip);
    // With the icon back, closing the window hides it again.
    const [shown] = (await playerWindows(desk.env)).filter((w) => w.mapped);
    assert.ok(shown, 'the window is shown');
    await run(CLOSE_WINDOW, [shown.id], { env: desk.env });
    await waitFor(async () => !(await playerWindows(desk.env)).some((w) => w.mapped), 'the window to hide');
    assert.equal(app.exitCode, null);
    await view.activate();
    await waitFor(async () => (await playerWindows(desk.env)).some((w) => w.mapped), 'the window to show');
  });

  it('ends with status 0 when its window is closed while there is no bus', async () => {
    watcher.close();
    await desk.killBus();
    await sleep(500);
    const [shown] = (await playerWindows(desk.env)).filter((w) => w.mapped);
    assert.ok(shown, 'the window is shown');
    await run(CLOSE_WINDOW, [shown.id], { env: desk.env });
    const end = await Promise.race([app.exited, sleep(20000).then(() => 'still running')]);
    assert.deepEqual(end, { code: 0, signal: null }, app.output);
  });
});

describe('desktop player back from sleep', { skip: EXE ? false : 'SONVELLA_EXE is not set' }, () => {
  let station, desk, watcher, app, view, logind;

  before(async () => {
    await assertNoPlayerRunning();
    station = await startStation({ port: PORT });
    desk = await startDesktop();
    logind = await startLogind(await desk.startSystemBus());
    watcher = await startWatcher(desk.env.DBUS_SESSION_BUS_ADDRESS);
    const registered = registration(watcher, 60000);
    app = launch(desk.env);
    view = await registered;
    await waitFor(() => view.menu?.children.length === MENU.length, 'the complete menu');
    await waitFor(async () => (await sinkState(desk.env)) === 'RUNNING', 'sound', 40000);
  });

  after(async () => {
    logind?.close();
    await tearDown({ app, watcher, desk, station }, { showOutput: true });
  });

  it('asks for the stream again within about 2 s of logind\'s wake-up, and not while paused', async () => {
    const streams = () => station.control('state').streamsTotal;
    logind.prepareForSleep(true);
    await sleep(1000);
    const before = streams();
    const woke = Date.now();
    logind.prepareForSleep(false);
    await waitFor(() => streams() > before, 'a new stream request', 2500);
    process.stdout.write(`# new stream request ${Date.now() - woke} ms after the wake-up\n`);
    assert.match(diagnostics(desk), /back from sleep; the stream reconnects\n/);

    const playPause = view.entryShowing(PAUSE);
    await view.click(playPause.id);
    await waitFor(() => shownLabel(playPause.props.label) === LISTEN, `"${LISTEN}"`);
    await waitFor(() => station.control('state').streamsOpen === 0, 'the stream connection to close');
    const paused = streams();
    logind.prepareForSleep(false);
    await sleep(2500);
    assert.equal(streams(), paused, 'a paused player stays silent');
    assert.equal(shownLabel(playPause.props.label), LISTEN);
  });
});
