// SonvellaRarodo.exe under Wine with the stand-in WebView2 runtime installed where a per-user
// Evergreen runtime lives (its own prefix): start-up, the bridge, the tray driving the page,
// failures and DPI, read from the stand-in's record of every call the host made.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDisplay } from '../display.mjs';
import { waitFor as pollUntil, sleep } from '../wait.mjs';
import { killWine, runWine } from './wine.mjs';

const PRODUCT = 'Sonvella Rarodo';
const RUNTIME_VERSION = '120.0.2210.91';
const CLIENT_KEY = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
const TOGGLE = 'window.RadioPlayer && window.RadioPlayer.toggle()';
const PAUSE = '\u23F8  Pausa';
const LISTEN = '\u25B6  Ascolta la diretta';
const MISSING_TEXT = 'Per ascoltare Sonvella Rarodo serve Microsoft Edge WebView2, già incluso in Windows 10 e 11.' +
  "\n\nSi aprirà la pagina per scaricarlo gratuitamente da Microsoft; poi riapri l'app.";
const PAGE_LOST = 'La riproduzione di Sonvella Rarodo si è interrotta più volte di seguito.\n\nIl player riprova ' +
  'da solo ogni 30 secondi; se la radio non riparte, scegli "Esci" dal menu dell\'icona e poi riapri l\'app.';
const START_FAILED = 'Il player di Sonvella Rarodo non è riuscito ad avviarsi: Microsoft Edge WebView2 non ha ' +
  "risposto.\n\nRiprova ad aprire l'app tra qualche minuto.";
const wineRun = process.env.WINE_RUN;
const page = readFileSync(process.env.SONVELLA_PAGE);

let xvfb;
let dir;
let env;
let exe;
let localAppData;  // as Windows programs in the prefix see it
let unixLocal;     // the same folder from here
let runs = 0;
let perTest = [];  // runs a failed test may leave behind: they would hold the instance port

const windowsPath = (unixPath) => 'Z:' + unixPath.replaceAll('/', '\\');

function fnv1a64(bytes) {
  let h = 0xcbf29ce484222325n;
  for (const b of bytes) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return h.toString(16).padStart(16, '0');
}

// Wine starts slowly on a loaded machine.
const waitFor = (check, what, timeout = 60000) => pollUntil(check, what, { timeout, every: 150 });

const wine = async (args, extra = {}) => (await runWine(args, { ...env, ...extra })).stdout;
const probe = (...args) => wine([process.env.SONVELLA_PROBE, ...args]);
// For the player's runs only: Wine would start its built-in rundll32 in place of the system
// directory's file, the stand-in. Wine itself also runs rundll32 while a prefix starts, so
// its own runs keep the built-in one.
const PLAYER_OVERRIDES = 'mscoree,mshtml=;rundll32.exe=n,b';
const killPrefix = () => killWine(env);

async function windows() {
  const lines = (await probe('windows')).split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return lines.filter((l) => !l.primary);
}
const mainWindow = async () => (await windows()).find((w) => w.class === 'SonvellaRarodoWebView');

// A control server for one stand-in: it sends the set-up as the first line, then commands.
async function controlServer(setup) {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const connected = new Promise((resolve) => server.once('connection', (socket) => {
    socket.write(JSON.stringify(setup) + '\n');
    resolve(socket);
  }));
  return { server, connected, port: String(server.address().port) };
}

const jsonLines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

// Starts the executable against the stand-in, which connects to a control server of this
// run and takes the set-up from its first line; so does the stand-in media controls, with
// media as its set-up, when they are registered.
async function launch({ setup = {}, extraEnv = {}, shared = false, media = {} } = {}) {
  const log = join(dir, `standin-${++runs}.jsonl`);
  const mediaLog = join(dir, `media-${runs}.jsonl`);
  const { server, connected, port } = await controlServer(setup);
  const mediaControl = await controlServer(media);
  const child = spawn(wineRun, [exe], {
    env: { ...env, ...extraEnv, WINEDLLOVERRIDES: PLAYER_OVERRIDES, SONVELLA_STANDIN_LOG: windowsPath(log),
      SONVELLA_STANDIN_PORT: port, SONVELLA_SMTC_LOG: windowsPath(mediaLog), SONVELLA_SMTC_PORT: mediaControl.port },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  let ended = false;
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => {
    ended = true;
    server.close();
    mediaControl.server.close();
    resolve({ code, stderr });
  }));
  const lines = () => jsonLines(log);
  const mediaLines = () => jsonLines(mediaLog);
  const run = {
    exited,
    ended: () => ended,
    lines,
    calls: (name) => lines().filter((l) => l.call === name),
    events: (name) => lines().filter((l) => l.event === name),
    wait: (match, what, timeoutMs) => waitFor(() => lines().find(match), what, timeoutMs),
    send: async (command) => (await connected).write(JSON.stringify(command) + '\n'),
    // the stand-in media controls: what the host set, and a press from the stand-in's thread
    media: {
      lines: mediaLines,
      calls: (name) => mediaLines().filter((l) => l.call === name),
      wait: (match, what, timeoutMs) => waitFor(() => mediaLines().find(match), what, timeoutMs),
      press: async (button) => (await mediaControl.connected).write(JSON.stringify({ cmd: 'press', button }) + '\n'),
    },
    // the menu as the host hands it to the system, opened by a right click on the icon
    async menu(choose) {
      const before = run.events('TrackPopupMenu').length;
      await run.send({ cmd: 'tray', button: 'right', ...(choose ? { choose } : {}) });
      await waitFor(() => run.events('TrackPopupMenu').length > before, 'the tray menu');
      return run.events('TrackPopupMenu').at(-1).items;
    },
    tip: () => run.events('Shell_NotifyIconW').filter((l) => 'tip' in l).at(-1)?.tip,
    // the stand-in's last lines and the standard error, for a failure's message
    tail: () => lines().slice(-12).map((l) => JSON.stringify(l)).join('\n') + '\nstderr: ' + stderr,
  };
  if (!shared) perTest.push(run);
  return run;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'sonvella-standin-'));
  xvfb = await startDisplay();
  env = { ...process.env, DISPLAY: xvfb.display, WINEDEBUG: '-all', WINEPREFIX: join(dir, 'prefix'),
    SONVELLA_RECORD: windowsPath(join(dir, 'rundll32-args')) };
  delete env.SONVELLA_DEBUG;
  // booted on a display of its own, as the shared prefix is, so nothing of the boot outlives it
  await wine(['--fresh'], { DISPLAY: '' });
  exe = join(dir, 'SonvellaRarodo.exe');
  copyFileSync(process.env.SONVELLA_EXE, exe);
  // the browser is never really opened: the system directory's rundll32 is the recording stand-in
  copyFileSync(process.env.SONVELLA_RUNDLL32, join(env.WINEPREFIX, 'drive_c/windows/system32/rundll32.exe'));

  localAppData = (await probe('env', 'LocalAppData')).trim();
  assert.match(localAppData, /^C:\\/);
  unixLocal = join(env.WINEPREFIX, 'drive_c', ...localAppData.slice(3).split('\\'));
  const runtime = join(unixLocal, 'Microsoft/EdgeWebView/Application', RUNTIME_VERSION);
  mkdirSync(join(runtime, 'EBWebView/x64'), { recursive: true });
  writeFileSync(join(runtime, 'msedgewebview2.exe'), '');
  copyFileSync(process.env.SONVELLA_STANDIN_RUNTIME, join(runtime, 'EBWebView/x64/EmbeddedBrowserWebView.dll'));
  await wine(['reg', 'add', CLIENT_KEY, '/v', 'pv', '/t', 'REG_SZ', '/d', RUNTIME_VERSION, '/f']);
});

afterEach(async () => {
  const left = perTest.filter((run) => !run.ended());
  perTest = [];
  if (left.length === 0) return;
  await killPrefix();
  await Promise.all(left.map((run) => run.exited));
});

after(async () => {
  await killPrefix();
  await xvfb?.stop();
  rmSync(dir, { recursive: true, force: true });
});

describe('a normal run', () => {
  let run;
  let nextId = 100;

  // Posts an envelope as the page's stub does; resolves with the script that settles it.
  async function call(method, params, envelope) {
    const id = String(++nextId);
    await run.send({ cmd: 'message', text: envelope ?? JSON.stringify({ id, method, params }) });
    const settled = await run.wait((l) => l.call === 'ICoreWebView2.ExecuteScript' && l.script.includes(`.settle("${id}"`),
      `the reply to call ${id}`);
    return settled.script;
  }
  const settleScript = (id, ok, value) => `window.__svBridge&&window.__svBridge.settle("${id}",${ok},${JSON.stringify(value)})`;

  before(async () => {
    run = await launch({ shared: true });
    await run.wait((l) => l.call === 'ICoreWebView2.NavigateToString', 'the page');
    await waitFor(() => run.tip() === `${PRODUCT} \u2013 in diretta`, 'the first tooltip');
  });

  after(async () => {
    if (run && !run.ended()) {
      await killPrefix();
      await run.exited;
    }
  });

  test('start-up: environment, controller for the main window, settings, stubs, then the page', async () => {
    const lines = run.lines();
    const [create] = run.calls('CreateWebViewEnvironmentWithOptionsInternal');
    assert.equal(create.userDataFolder, `${localAppData}\\SonvellaRarodo\\WebView2`);
    assert.equal(create.additionalBrowserArguments, '--autoplay-policy=no-user-gesture-required');
    assert.equal(create.language, null, 'an unset option is null, as the SDK\'s own options object gives it');
    assert.equal(create.uiThread, true);
    assert.ok(run.calls('IUnknown.QueryInterface').some((l) => l.object === 'environment'
      && l.iid === 'ICoreWebView2Environment' && l.answered), 'the environment asked for its interface before use');

    const main = await mainWindow();
    const [controller] = run.calls('ICoreWebView2Environment.CreateCoreWebView2Controller');
    assert.equal(controller.parent, main.hwnd);

    assert.deepEqual(run.calls('ICoreWebView2Settings.put_AreDevToolsEnabled').map((l) => l.value), [false]);
    assert.deepEqual(run.calls('ICoreWebView2Settings.put_AreDefaultContextMenusEnabled').map((l) => l.value), [false]);

    const navigate = lines.findIndex((l) => l.call === 'ICoreWebView2.NavigateToString');
    const added = run.calls('ICoreWebView2.AddScriptToExecuteOnDocumentCreated');
    assert.deepEqual(added.map((l) => /window\["(\w+)"\]/.exec(l.script)?.[1]), ['svMeta', 'svState', 'svCover']);
    for (const { id } of added) {
      const done = lines.findIndex((l) => l.event === 'AddScriptToExecuteOnDocumentCreated.completed' && l.id === id);
      assert.ok(done >= 0 && done < navigate, `stub ${id} completed before the page was navigated`);
    }
    const [navigation] = run.calls('ICoreWebView2.NavigateToString');
    assert.deepEqual([navigation.bytes, navigation.fnv1a64], [page.length, fnv1a64(page)], 'exactly the embedded page');

    const bounds = run.calls('ICoreWebView2Controller.put_Bounds').at(-1);
    assert.deepEqual(bounds.value, [0, 0, ...main.client]);
    assert.deepEqual(main.client, [400, 640], 'the client area at 96 DPI');
    assert.deepEqual(run.lines().filter((l) => l.notImplemented), [], 'no call into a slot the runtime lacks');

    assert.ok(run.events('Shell_NotifyIconW').some((l) => l.action === 'NIM_ADD' && l.ok));
    const items = await run.menu();
    assert.deepEqual(items.map((i) => i.separator ? '—' : `${i.text}${i.enabled ? '' : ' (off)'}${i.checked ? ' ✓' : ''}`), [
      `${PRODUCT} in diretta (off)`, '—', PAUSE, 'Mostra il player', '—', `Apri ${process.env.SONVELLA_SITE_DOMAIN}`,
      'Avvia con il computer', '—', `${PRODUCT} ${process.env.SONVELLA_VERSION} (off)`, 'Esci']);
  });

  test('the bridge: accepted calls change the tray and resolve, refused ones change nothing', async () => {
    const long = 'x'.repeat(10000);
    const cases = [
      // [what, method, params, settled ok/value, now-playing item, tooltip, play/pause item]
      ['artist and title', 'svMeta', ['Artista', 'Titolo'], [true, null], 'Artista \u2013 Titolo', `${PRODUCT}\nArtista \u2013 Titolo`],
      ['paused', 'svState', ['paused'], [true, null], null, null, LISTEN],
      ['loading counts as playing', 'svState', ['loading'], [true, null], null, null, PAUSE],
      ['one argument too few', 'svMeta', ['solo'], [false, 'expected 2 arguments, got 1']],
      ['a number', 'svMeta', [1, 'x'], [false, 'argument 1 is not a string']],
      ['a lone surrogate', 'svMeta', ['A', 'x\ud83dy'], [true, null], 'A \u2013 x\uFFFDy', `${PRODUCT}\nA \u2013 x\uFFFDy`],
      ['U+0000 is dropped', 'svMeta', ['A', 'a\u0000b'], [true, null], 'A \u2013 ab', `${PRODUCT}\nA \u2013 ab`],
      ['line breaks and control characters: one space', 'svMeta', ['A', 'a\r\n\u0007\u2028b'], [true, null],
        'A \u2013 a b', `${PRODUCT}\nA \u2013 a b`],
      ['markup', 'svMeta', ['<b>A</b>', 'B & C'], [true, null], '<b>A</b> \u2013 B && C', `${PRODUCT}\n<b>A</b> \u2013 B & C`],
      ['10,000 characters', 'svMeta', ['', long], [true, null], 'x'.repeat(59) + '\u2026', `${PRODUCT}\n${'x'.repeat(103)}\u2026`],
    ];
    let item = `${PRODUCT} in diretta`;
    let tip = run.tip();
    let play = PAUSE;
    // what changes the icon; reading the menu hands focus back to the notification area too
    const iconChanges = () => run.events('Shell_NotifyIconW').filter((l) => l.action === 'NIM_ADD' || l.action === 'NIM_MODIFY').length;
    for (const [what, method, params, [ok, value], newItem, newTip, newPlay] of cases) {
      const before = iconChanges();
      const script = await call(method, params);
      assert.equal(script, settleScript(String(nextId), ok, value), what);
      item = newItem ?? item;
      tip = newTip ?? tip;
      play = newPlay ?? play;
      const items = await run.menu();
      assert.equal(items[0].text, item, `${what}: now-playing item`);
      assert.equal(items[2].text, play, `${what}: play/pause item`);
      assert.equal(run.tip(), tip, `${what}: tooltip`);
      if (!newTip) assert.equal(iconChanges(), before, `${what}: the icon untouched`);
    }
  });

  test('the view keeps to its page: navigations away cancelled, no new window, foreign messages ignored', async () => {
    const [own] = run.events('navigationStarting');
    assert.deepEqual([own.uri, own.cancelled], ['about:blank', false], 'the page itself loads');
    assert.deepEqual(run.calls('ICoreWebView2Controller4.put_AllowExternalDrop').map((l) => l.value), [false]);
    assert.deepEqual(run.calls('ICoreWebView2Settings3.put_AreBrowserAcceleratorKeysEnabled').map((l) => l.value), [false]);

    const dropped = 'file:///C:/Users/listener/Desktop/dropped.html';
    for (const uri of [dropped, 'http://example.invalid/elsewhere']) {
      const before = run.events('navigationStarting').length;
      await run.send({ cmd: 'navigate', uri });
      const started = await waitFor(() => run.events('navigationStarting')[before], `the navigation to ${uri}`);
      assert.deepEqual([started.cancelled, started.source], [true, 'about:blank'], `${uri}: the page stays`);
    }
    assert.equal(await call('svState', ['playing']), settleScript(String(nextId), true, null), 'the page still answers');

    await run.send({ cmd: 'newWindow', uri: 'https://example.invalid/popup' });
    const request = await run.wait((l) => l.event === 'newWindowRequested', 'the new-window request');
    assert.deepEqual([request.handled, request.windowOpened], [true, false]);
    assert.equal(run.calls('ICoreWebView2NewWindowRequestedEventArgs.put_NewWindow').length, 0);

    const items = await run.menu();
    const tip = run.tip();
    const foreign = JSON.stringify({ id: 'foreign', method: 'svMeta', params: ['Intruso', 'Testo'] });
    await run.send({ cmd: 'message', text: foreign, source: dropped });
    await run.send({ cmd: 'message', text: foreign, source: 'null' });
    // messages are handled in order: once this one is settled, the foreign ones were seen
    await call('svState', ['playing']);
    assert.equal(run.calls('ICoreWebView2.ExecuteScript').filter((l) => l.script.includes('"foreign"')).length, 0,
      'never settled: no error reaches whoever posted');
    assert.deepEqual((await run.menu()).map((i) => i.text), items.map((i) => i.text), 'the menu unchanged');
    assert.equal(run.tip(), tip, 'the tooltip unchanged');
    const notes = readFileSync(join(unixLocal, 'SonvellaRarodo/diagnostics.log'), 'utf8');
    for (const line of ['refused a navigation away from the player page', 'refused a new window',
      'ignored a bridge message from another document'])
      assert.ok(notes.includes(line), line);
    assert.deepEqual(run.lines().filter((l) => l.notImplemented), [], 'no call into a slot the runtime lacks');
  });

  test('the tray drives the page and the window', async () => {
    await run.menu(PAUSE);
    await run.wait((l) => l.call === 'ICoreWebView2.ExecuteScript' && l.script === TOGGLE, 'the toggle script');

    const visibility = () => run.calls('ICoreWebView2Controller.put_IsVisible').map((l) => l.value);
    const before = visibility().length;
    assert.equal((await mainWindow()).visible, true);
    await run.send({ cmd: 'tray', button: 'left' });
    await waitFor(async () => !(await mainWindow()).visible, 'the window hidden');
    await run.send({ cmd: 'tray', button: 'left' });
    await waitFor(async () => (await mainWindow()).visible, 'the window shown again');
    // kept visible: a hidden page's watchdog would be throttled
    assert.deepEqual(visibility().slice(before), [], 'the view stays visible');
  });

  test('focus goes back to the notification area after a menu opened from the keyboard, not after a click', async () => {
    const focusCalls = () => run.events('Shell_NotifyIconW').filter((l) => l.action === 'NIM_SETFOCUS').length;
    const menus = () => run.events('TrackPopupMenu').length;
    const before = focusCalls();
    await run.menu();  // the right button
    const tray = (await windows()).find((w) => w.class === 'SonvellaRarodoTray');
    // Shift+F10 or the menu key on the focused icon: the shell sends WM_CONTEXTMENU (0x7b) alone.
    const opened = menus();
    await probe('post', String(tray.hwnd), String(0x8001), String(0x000a000a), String(0x0001007b));
    await waitFor(() => menus() > opened, 'the menu from the keyboard');
    await run.menu();  // once this menu is recorded, whatever the earlier ones did after them is too
    assert.equal(focusCalls(), before + 1, 'once, after the keyboard\'s menu');
  });

  test('"Esci" removes the icon, then the program exits 0', async () => {
    await run.menu('Esci');
    const { code } = await run.exited;
    assert.equal(code, 0, run.tail());
    const lines = run.lines();
    const removed = lines.findIndex((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_DELETE');
    const closed = lines.findIndex((l) => l.call === 'ICoreWebView2Controller.Close');
    assert.ok(removed >= 0, 'the icon was removed');
    assert.ok(closed > removed, 'then the controller was closed, so the browser ends with the program');
    assert.equal((await windows()).some((w) => w.class === 'SonvellaRarodoWebView'), false);
  });
});

test('SONVELLA_DEBUG turns the developer tools and context menus on', async () => {
  const run = await launch({ extraEnv: { SONVELLA_DEBUG: '1' } });
  await run.wait((l) => l.call === 'ICoreWebView2.NavigateToString', 'the page');
  assert.deepEqual(run.calls('ICoreWebView2Settings.put_AreDevToolsEnabled').map((l) => l.value), [true]);
  assert.deepEqual(run.calls('ICoreWebView2Settings.put_AreDefaultContextMenusEnabled').map((l) => l.value), [true]);
  assert.deepEqual(run.calls('ICoreWebView2Settings3.put_AreBrowserAcceleratorKeysEnabled').map((l) => l.value), [true]);
  assert.deepEqual(run.calls('ICoreWebView2Controller4.put_AllowExternalDrop').map((l) => l.value), [false],
    'drops stay off: they are no developer tool');
  await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
  await run.menu('Esci');
  assert.equal((await run.exited).code, 0, run.tail());
});

const navigations = (run) => run.calls('ICoreWebView2.NavigateToString').length;
const boxWith = async (text) => (await windows()).find((w) => w.class === '#32770' && w.title === PRODUCT && w.visible
  && w.children.some((c) => c.text === text));
async function quit(run) {
  await run.menu('Esci');
  assert.equal((await run.exited).code, 0, run.tail());
}

// Posts svState as the page does and waits until the host has taken it (on the user-interface
// thread, so whatever was posted to the window before has been handled too).
let stateCalls = 0;
async function tell(run, state) {
  const id = `s${++stateCalls}`;
  await run.send({ cmd: 'message', text: JSON.stringify({ id, method: 'svState', params: [state] }) });
  await run.wait((l) => l.call === 'ICoreWebView2.ExecuteScript' && l.script.includes(`.settle("${id}",true`), `svState ${state}`);
}

describe('lost processes come back', () => {
  test('a page process that exits is loaded again; the fourth time in a minute the listener is told, once', async () => {
    const run = await launch();
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
    for (const expected of [2, 3, 4]) {
      await run.send({ cmd: 'processFailed', kind: 1 });
      await waitFor(() => navigations(run) === expected, `reload ${expected - 1}`);
    }
    const [first, ...again] = run.calls('ICoreWebView2.NavigateToString');
    assert.ok(again.every((l) => l.fnv1a64 === first.fnv1a64), 'the same page each time');
    await waitFor(() => run.events('navigationStarting').length === 4, 'the reloads starting');
    assert.ok(run.events('navigationStarting').every((l) => !l.cancelled), 'the host\'s reloads are let through');

    await run.send({ cmd: 'processFailed', kind: 1 });
    await waitFor(() => boxWith(PAGE_LOST), 'the information box');
    await probe('dismiss', PRODUCT);
    for (let i = 0; i < 3; ++i) await run.send({ cmd: 'processFailed', kind: 2 });  // enough unresponsive reports
    await sleep(2000);
    assert.equal(await boxWith(PAGE_LOST), undefined, 'told only once');
    assert.equal(navigations(run), 4, 'from here on only every half minute');
    await quit(run);
    const notes = readFileSync(join(unixLocal, 'SonvellaRarodo/diagnostics.log'), 'utf8');
    assert.match(notes, /WebView2's page process exited; loading the page again/);
    assert.match(notes, /WebView2 keeps failing; trying again every 30 s/);
  });

  test('an unresponsive page is loaded again only on the third report in a row', async () => {
    const run = await launch();
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
    const reports = (n) => Promise.all(Array.from({ length: n }, () => run.send({ cmd: 'processFailed', kind: 2 })));
    await reports(2);
    await waitFor(() => run.events('processFailed').length === 2, 'two reports delivered');
    await sleep(1500);
    assert.equal(navigations(run), 1, 'two reports: the page is left alone');
    await reports(1);
    await waitFor(() => navigations(run) === 2, 'the page loaded again on the third');
    await reports(1);
    await waitFor(() => run.events('processFailed').length === 4, 'one more report delivered');
    await sleep(1500);
    assert.equal(navigations(run), 2, 'the count starts again after a reload');
    await quit(run);
  });

  test('a new browser waits for the old one to report its exit, or 10 s without the report', async () => {
    const run = await launch({ setup: { browserExit: 'hold' } });
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    // a loss before the first page is answered by that page alone, with no second navigation
    await waitFor(() => navigations(run) === 1, 'the page');
    assert.ok(run.calls('ICoreWebView2Environment5.add_BrowserProcessExited').length === 1, 'the exit is watched');
    const environments = () => run.calls('CreateWebViewEnvironmentWithOptionsInternal').length;

    await run.send({ cmd: 'processFailed', kind: 0 });
    await run.wait((l) => l.call === 'ICoreWebView2Controller.Close', 'the old controller closed');
    await sleep(3000);
    assert.equal(environments(), 1, 'no new environment while the old browser may hold the profile');
    await run.send({ cmd: 'browserExited' });
    await waitFor(() => navigations(run) === 2, 'the page in the new web view');
    let lines = run.lines();
    const exited = lines.findIndex((l) => l.event === 'BrowserProcessExited');
    assert.equal(lines[exited].handlers, 1);
    assert.ok(lines.findLastIndex((l) => l.call === 'CreateWebViewEnvironmentWithOptionsInternal') > exited);

    const lost = Date.now();
    await run.send({ cmd: 'processFailed', kind: 0 });
    await waitFor(() => environments() === 3, 'the third environment, without an exit report', 30000);
    assert.ok(Date.now() - lost >= 9000, `made after the wait, not before: ${Date.now() - lost} ms`);
    await waitFor(() => navigations(run) === 3, 'the page in the third web view');
    lines = run.lines();
    assert.ok(lines.filter((l) => l.call === 'ICoreWebView2Environment5.remove_BrowserProcessExited' && l.known).length >= 2,
      'each old environment let go of its handler');
    await quit(run);
    const notes = readFileSync(join(unixLocal, 'SonvellaRarodo/diagnostics.log'), 'utf8');
    assert.match(notes, /did not report its exit within 10 s; going on/);
  });

  test('a browser process that exits brings a new environment, controller and web view', async () => {
    const run = await launch();
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    // the loss must come after the first page: one before it is answered by that page alone
    await waitFor(() => navigations(run) === 1, 'the page');
    await run.send({ cmd: 'processFailed', kind: 0 });
    await waitFor(() => navigations(run) === 2, 'the page in the new web view');
    const lines = run.lines();
    const exited = lines.findIndex((l) => l.event === 'BrowserProcessExited');
    assert.ok(exited >= 0 && exited < lines.findLastIndex((l) => l.call === 'CreateWebViewEnvironmentWithOptionsInternal'),
      'the new environment after the old browser\'s exit');
    assert.equal(run.calls('CreateWebViewEnvironmentWithOptionsInternal').length, 2);
    assert.equal(run.calls('ICoreWebView2Environment.CreateCoreWebView2Controller').length, 2);
    const second = lines.findLastIndex((l) => l.call === 'ICoreWebView2.NavigateToString');
    const stubs = lines.filter((l, i) => l.event === 'AddScriptToExecuteOnDocumentCreated.completed' && i < second);
    assert.equal(stubs.length, 6, 'the three stubs added again and completed before the page');
    await waitFor(() => run.events('navigationStarting').length === 2, 'the second page load starting');
    assert.deepEqual(run.events('navigationStarting').map((l) => l.cancelled), [false, false],
      'the new web view lets the page in too');
    assert.deepEqual(run.calls('ICoreWebView2Controller4.put_AllowExternalDrop').map((l) => l.value), [false, false]);

    await run.send({ cmd: 'message', text: JSON.stringify({ id: '1', method: 'svState', params: ['paused'] }) });
    await run.wait((l) => l.call === 'ICoreWebView2.ExecuteScript' && l.script.includes('.settle("1",true'), 'the bridge');
    await quit(run);
  });
});

describe('a page loaded again starts as the listener left it', () => {
  const PAUSED = 'window.svStartPaused=true';
  const startsPaused = (run, n) => run.calls('ICoreWebView2.NavigateToString')[n - 1].documentScripts.includes(PAUSED);

  test('after a lost page or browser process, in the same or a new web view', async () => {
    const run = await launch();
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
    const steps = [
      // [what the listener does, the process lost (1 page, 0 browser), whether the page starts paused]
      ['paused', 1, true],
      ['paused', 0, true],
      ['playing', 1, false],
    ];
    for (const [state, kind, paused] of steps) {
      await tell(run, state);
      await run.send({ cmd: 'processFailed', kind });
      const n = navigations(run) + 1;
      await waitFor(() => navigations(run) === n, `the page again (${state}, kind ${kind})`);
      assert.equal(startsPaused(run, n), paused, `${state}, kind ${kind}`);
    }
    assert.equal(startsPaused(run, 1), false, 'the first load plays');
    assert.deepEqual(run.calls('ICoreWebView2.RemoveScriptToExecuteOnDocumentCreated').map((l) => l.known), [true]);
    await quit(run);
  });

  test('an updated runtime is moved to at the first pause, never while the radio plays', async () => {
    const NEWER = '121.0.2277.83';
    const installed = join(unixLocal, 'Microsoft/EdgeWebView/Application', RUNTIME_VERSION);
    const newer = join(unixLocal, 'Microsoft/EdgeWebView/Application', NEWER);
    mkdirSync(join(newer, 'EBWebView/x64'), { recursive: true });
    writeFileSync(join(newer, 'msedgewebview2.exe'), '');
    // the same file: Wine loads it as the module already there, so the stand-in keeps its state
    linkSync(join(installed, 'EBWebView/x64/EmbeddedBrowserWebView.dll'), join(newer, 'EBWebView/x64/EmbeddedBrowserWebView.dll'));
    const environments = (run) => run.calls('CreateWebViewEnvironmentWithOptionsInternal').length;
    let run;
    try {
      run = await launch();
      await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
      await waitFor(() => navigations(run) === 1, 'the page');
      await wine(['reg', 'add', CLIENT_KEY, '/v', 'pv', '/t', 'REG_SZ', '/d', NEWER, '/f']);
      await run.send({ cmd: 'newBrowserVersion' });
      await run.wait((l) => l.event === 'newBrowserVersion', 'the update');
      for (const state of ['playing', 'loading']) {
        await tell(run, state);
        await new Promise((resolve) => setTimeout(resolve, 1500));
        assert.deepEqual([environments(run), navigations(run)], [1, 1], `nothing made anew while ${state}`);
      }
      // its reply goes with the old page
      await run.send({ cmd: 'message', text: JSON.stringify({ id: 'p', method: 'svState', params: ['paused'] }) });
      await waitFor(() => navigations(run) === 2, 'the page in the new web view');
      assert.equal(environments(run), 2);
      assert.equal(startsPaused(run, 2), true, 'and it stays paused');
      // the new environment is listened to as well; while paused the move is at once
      await run.send({ cmd: 'newBrowserVersion' });
      await waitFor(() => navigations(run) === 3, 'the page after the second update');
      assert.equal(environments(run), 3);
      await quit(run);
    } finally {
      await wine(['reg', 'add', CLIENT_KEY, '/v', 'pv', '/t', 'REG_SZ', '/d', RUNTIME_VERSION, '/f']);
      rmSync(newer, { recursive: true, force: true });
    }
    const notes = readFileSync(join(unixLocal, 'SonvellaRarodo/diagnostics.log'), 'utf8');
    assert.match(notes, new RegExp(`a new runtime version is available \\(.*\\\\${NEWER.replaceAll('.', '\\.')}\\)`));
    assert.match(notes, new RegExp(`WebView2 runtime: .*\\\\${NEWER.replaceAll('.', '\\.')}\n`), 'the new web view runs on it');
  });
});

describe('back from sleep', () => {
  test('on the automatic resume the page hears that the network is back; other power events change nothing', async () => {
    const ONLINE = "window.dispatchEvent(new Event('online'))";
    const WM_POWERBROADCAST = 0x218;
    const run = await launch();
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
    const online = () => run.calls('ICoreWebView2.ExecuteScript').filter((l) => l.script === ONLINE).length;
    // PBT_APMSUSPEND, PBT_APMRESUMESUSPEND (after a resume the listener started), PBT_APMRESUMEAUTOMATIC
    for (const [wParam, expected] of [[0x4, 0], [0x7, 0], [0x12, 1]]) {
      const posted = run.events('posted').length;
      await run.send({ cmd: 'post', message: WM_POWERBROADCAST, wParam });
      await waitFor(() => run.events('posted').length > posted, 'the message posted');
      await tell(run, 'playing');
      assert.equal(online(), expected, `after 0x${wParam.toString(16)}`);
    }
    await quit(run);
  });
});

test('the quit message the installer sends ends the player as "Esci" does: icon removed, exit 0', async () => {
  const run = await launch();
  await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD' && l.ok, 'the icon');
  await waitFor(() => navigations(run) === 1, 'the page');
  await probe('post', String((await mainWindow()).hwnd), 'SonvellaRarodoQuit');
  const { code } = await run.exited;
  assert.equal(code, 0, run.tail());
  const lines = run.lines();
  const removed = lines.findIndex((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_DELETE' && l.ok);
  assert.ok(removed >= 0, 'the icon was removed');
  assert.ok(lines.findIndex((l) => l.call === 'ICoreWebView2Controller.Close') > removed, 'then the controller closed');
});

describe('the end of the session', () => {
  const WM_QUERYENDSESSION = 0x11, WM_ENDSESSION = 0x16, WM_CLOSE = 0x10, ENDSESSION_CLOSEAPP = 0x1;
  const cases = [
    // [what, messages posted as [message, wParam, lParam, 'tray' when to the tray's window, else the
    // main one], whether the player ends]
    ['an installer\'s Restart Manager', [[WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP],
      [WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP], [WM_CLOSE, 0, 0]], true],
    ['signing out, both windows at once', [[WM_QUERYENDSESSION, 0, 0, 'tray'], [WM_QUERYENDSESSION, 0, 0],
      [WM_ENDSESSION, 1, 0, 'tray'], [WM_ENDSESSION, 1, 0]], true],
    ['an end called off, then the close box', [[WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP],
      [WM_ENDSESSION, 0, ENDSESSION_CLOSEAPP], [WM_CLOSE, 0, 0]], false],
  ];
  for (const [what, messages, ends] of cases) {
    test(`${what}: ${ends ? 'icon removed, controller closed, exit 0 within a few seconds' : 'the player plays on, hidden'}`, async () => {
      const run = await launch();
      await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD' && l.ok, 'the icon');
      await waitFor(() => navigations(run) === 1, 'the page');
      const posted = Date.now();
      for (const [message, wParam, lParam, to] of messages)
        await run.send({ cmd: to === 'tray' ? 'postTray' : 'post', message, wParam, lParam });
      const outcome = await Promise.race([run.exited, sleep(8000).then(() => 'still running')]);
      if (!ends) {
        assert.equal(outcome, 'still running');
        assert.equal((await mainWindow()).visible, false, 'close hides the window again');
        assert.equal(run.events('Shell_NotifyIconW').some((l) => l.action === 'NIM_DELETE'), false, 'the icon stays');
        await tell(run, 'playing');
        await quit(run);
        return;
      }
      assert.notEqual(outcome, 'still running', run.tail());
      assert.equal(outcome.code, 0, run.tail());
      assert.ok(Date.now() - posted < 6000, `ended ${Date.now() - posted} ms after the messages`);
      const lines = run.lines();
      const removed = lines.findIndex((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_DELETE' && l.ok);
      assert.ok(removed >= 0, 'the icon was removed');
      assert.ok(lines.findIndex((l) => l.call === 'ICoreWebView2Controller.Close') > removed, 'then the controller closed');
      const notes = readFileSync(join(unixLocal, 'SonvellaRarodo/diagnostics.log'), 'utf8');
      assert.match(notes, /the session ends; so does the player/);
    });
  }
});

test('a shell slow to take the icon back never holds the window up; the latest tooltip wins', async () => {
  const run = await launch();
  await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD' && l.ok, 'the icon');
  await waitFor(() => navigations(run) === 1, 'the page');
  await run.send({ cmd: 'restartShell', holdAddMs: 15000 });
  await run.wait((l) => l.event === 'iconAddHeld', 'the add held by the shell');
  const tracks = [['Primo', 'Uno'], ['Secondo', 'Due']];
  for (const [i, params] of tracks.entries())
    await run.send({ cmd: 'message', text: JSON.stringify({ id: `t${i}`, method: 'svMeta', params }) });
  await run.wait((l) => l.call === 'ICoreWebView2.ExecuteScript' && l.script.includes('.settle("t1",true'),
    'both tracks taken while the add is held', 5000);
  assert.equal((await probe('answers', String((await mainWindow()).hwnd), '2000')).trim(), 'answered');
  assert.equal(run.events('iconAddReleased').length, 0, 'all this while the shell held the add');

  await run.wait((l) => l.event === 'iconAddReleased', 'the add answered', 30000);
  const latest = `${PRODUCT}\nSecondo \u2013 Due`;
  await waitFor(() => run.tip() === latest, 'the latest tooltip on the icon', 10000);
  const lines = run.lines();
  const released = lines.findIndex((l) => l.event === 'iconAddReleased');
  assert.ok(lines.slice(released).some((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD' && l.ok),
    'the icon added again');
  assert.equal((await run.menu())[0].text, 'Secondo \u2013 Due');
  await quit(run);
});

const diagnosticsPath = () => `${localAppData}\\SonvellaRarodo\\diagnostics.log`;
const startFailedBox = () => boxWith(`${START_FAILED}\n\nI dettagli sono nel file:\n${diagnosticsPath()}`);
const iconShown = (run) => run.events('Shell_NotifyIconW').some((l) => l.action === 'NIM_ADD' && l.ok);

describe('start-up failures that pass are tried again', () => {
  const passing = [
    // [code, what fails, how, times]
    ['0x80070490', 'controller', 'handler', 2],
    ['0x800700aa', 'environment', 'call', 2],
    ['0x8007139f', 'controller', 'call', 3],
    ['0x800705b4', 'controller', 'handler', 2],
    ['0x80080005', 'environment', 'handler', 1],
  ];
  for (const [hr, what, via, times] of passing) {
    test(`${hr} from the ${what} (${via}) ${times} times, then the page loads`, async () => {
      const run = await launch({ setup: { [what]: { hr, via, times } } });
      await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
      await waitFor(() => navigations(run) === 1, 'the page');
      assert.equal(run.calls('CreateWebViewEnvironmentWithOptionsInternal').length, times + 1);
      await quit(run);
    });
  }

  test('one that keeps coming for half a minute: the box, exit 1, no icon ever shown', async () => {
    const started = Date.now();
    const run = await launch({ setup: { controller: { hr: '0x8007139f' } } });
    await waitFor(startFailedBox, 'the start-up failure box', 90000);
    const waited = Date.now() - started;
    assert.ok(waited >= 25000, `given about 30 s: ${waited} ms`);
    assert.ok(run.calls('CreateWebViewEnvironmentWithOptionsInternal').length > 5, 'tried again meanwhile');
    await probe('dismiss', PRODUCT);
    const { code, stderr } = await run.exited;
    assert.equal(code, 1);
    assert.equal(stderr.trim(), 'WebView2 could not create its controller (0x8007139f)');
    assert.equal(iconShown(run), false);
    assert.equal(navigations(run), 0);
    const notes = readFileSync(join(unixLocal, 'SonvellaRarodo/diagnostics.log'), 'utf8');
    assert.match(notes, /WebView2 could not create its controller \(0x8007139f\); trying again in 250 ms/);
  });
});

describe('failures end with their documented outcome, never a hang', () => {
  const refused = [
    ['environment refused through its handler', { environment: { hr: '0x80004005', via: 'handler' } },
      'WebView2 could not create its environment (0x80004005)'],
    ['controller refused in the call', { controller: { hr: '0x80070005' } },
      'WebView2 could not create its controller (0x80070005)'],
    ['controller refused through its handler', { controller: { hr: '0x80070005', via: 'handler' } },
      'WebView2 could not create its controller (0x80070005)'],
  ];
  for (const [what, setup, line] of refused) {
    test(`${what}: at once the box naming the diagnostics file, one line on standard error, exit 1`, async () => {
      const run = await launch({ setup });
      await waitFor(startFailedBox, 'the start-up failure box');
      assert.equal(run.calls('CreateWebViewEnvironmentWithOptionsInternal').length, 1, 'not tried again');
      await probe('dismiss', PRODUCT);
      const { code, stderr } = await run.exited;
      assert.equal(code, 1);
      assert.equal(stderr.trim(), line);
      assert.equal(navigations(run), 0);
    });
  }

  test('a web view that cannot be made again after its browser went: the icon removed, then the box, exit 1', async () => {
    const run = await launch();
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD' && l.ok, 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
    await run.send({ cmd: 'fail', environment: { hr: '0x80004005', via: 'handler' } });
    await run.send({ cmd: 'processFailed', kind: 0 });
    await waitFor(startFailedBox, 'the failure box');
    assert.ok(run.events('Shell_NotifyIconW').some((l) => l.action === 'NIM_DELETE' && l.ok),
      'the icon is gone while the box is up');
    await probe('dismiss', PRODUCT);
    const { code, stderr } = await run.exited;
    assert.equal(code, 1);
    assert.match(stderr, /WebView2 could not be made again\r?\nWebView2 could not create its environment \(0x80004005\)/);
    assert.equal((await windows()).some((w) => w.class === 'SonvellaRarodoWebView'), false);
  });

  test('environment refused at once: the runtime-missing box, then the download page, exit 0', async () => {
    rmSync(join(dir, 'rundll32-args'), { force: true });
    const run = await launch({ setup: { environment: { hr: '0x80004005' } } });
    await waitFor(async () => (await windows()).find((w) => w.class === '#32770' && w.title === PRODUCT && w.visible
      && w.children.some((c) => c.text === MISSING_TEXT)), 'the information box');
    await probe('dismiss', PRODUCT);
    assert.equal((await run.exited).code, 0);
    await waitFor(() => existsSync(join(dir, 'rundll32-args')), 'the download page');
  });

  test('the window closed while the runtime is still starting: exit 0, nothing left', async () => {
    const run = await launch({ setup: { controller: { hold: true } } });
    await run.wait((l) => l.call === 'ICoreWebView2Environment.CreateCoreWebView2Controller', 'the controller request');
    await probe('close', String((await mainWindow()).hwnd));
    const { code, stderr } = await run.exited;
    assert.equal(code, 0);
    assert.equal(stderr, '');
    assert.equal((await windows()).some((w) => w.class === 'SonvellaRarodoWebView'), false);
  });
});

describe('nested loops, late answers and the end of a session', () => {
  const environments = (run) => run.calls('CreateWebViewEnvironmentWithOptionsInternal').length;
  const startsPaused = (run, n) => run.calls('ICoreWebView2.NavigateToString')[n - 1].documentScripts
    .includes('window.svStartPaused=true');
  const WM_QUERYENDSESSION = 0x11, WM_ENDSESSION = 0x16, ENDSESSION_CLOSEAPP = 0x1;
  async function post(run, message, wParam = 0, lParam = 0) {
    const posted = run.events('posted').length;
    await run.send({ cmd: 'post', message, wParam, lParam });
    await waitFor(() => run.events('posted').length > posted, 'the message posted');
  }
  async function firstPage(run) {
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD' && l.ok, 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
  }

  // These wait for the real half-minute budget of the start-up retries.
  const unanswered = [
    ['at start-up', { controller: { hold: true } }, async () => {}],
    ['in a recovery', {}, async (run) => {
      await firstPage(run);
      await run.send({ cmd: 'fail', environment: { hold: true } });
      await run.send({ cmd: 'processFailed', kind: 0 });
    }],
  ];
  for (const [when, setup, lose] of unanswered) {
    test(`a request the runtime never answers ${when}: the box within about 40 s, no icon left, exit 1`, async () => {
      const run = await launch({ setup });
      await lose(run);
      const asked = Date.now();
      await waitFor(startFailedBox, 'the start-up failure box', 60000);
      assert.ok(Date.now() - asked < 45000, `${Date.now() - asked} ms`);
      assert.ok(environments(run) >= (when === 'at start-up' ? 2 : 3), 'an attempt without an answer is tried again');
      const icons = run.events('Shell_NotifyIconW');
      assert.equal(icons.filter((l) => l.action === 'NIM_ADD' && l.ok).length -
        icons.filter((l) => l.action === 'NIM_DELETE' && l.ok).length <= 0, true, 'no icon while the box is up');
      await probe('dismiss', PRODUCT);
      const { code, stderr } = await run.exited;
      assert.equal(code, 1);
      assert.match(stderr, /WebView2 did not answer \(0x800705b4\)/);
    });
  }

  test('after Windows asks to end the session a lost browser makes no new environment and no box', async () => {
    const run = await launch();
    await firstPage(run);
    await post(run, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP);
    await run.send({ cmd: 'processFailed', kind: 0 });
    await run.wait((l) => l.event === 'processFailed', 'the loss delivered');
    await sleep(3000);
    assert.equal(environments(run), 1);
    assert.equal(await boxWith(PAGE_LOST), undefined);
    assert.equal(await startFailedBox(), undefined);
    assert.equal(run.ended(), false);
    // the end called off: the player comes back
    await post(run, WM_ENDSESSION, 0, ENDSESSION_CLOSEAPP);
    await waitFor(() => navigations(run) === 2, 'the page in a new web view');
    assert.equal(environments(run), 2);
    await quit(run);
  });

  test('a session that ends while the web view is still being made ends the player at once: exit 0, no icon', async () => {
    const run = await launch({ setup: { controller: { hold: true } } });
    await run.wait((l) => l.call === 'ICoreWebView2Environment.CreateCoreWebView2Controller', 'the controller request');
    const hwnd = String((await mainWindow()).hwnd);
    await probe('post', hwnd, String(WM_QUERYENDSESSION), '0', String(ENDSESSION_CLOSEAPP));
    await probe('post', hwnd, String(WM_ENDSESSION), '1', String(ENDSESSION_CLOSEAPP));
    const { code } = await Promise.race([run.exited,
      sleep(10000).then(() => { throw new Error(`still running 10 s after the session's end\n${run.tail()}`); })]);
    assert.equal(code, 0);
    assert.equal(iconShown(run), false);
  });

  test('one recovery at a time: an update during a re-creation makes no third environment nor a second web view', async () => {
    const run = await launch({ setup: { browserExit: 'hold' } });
    await firstPage(run);
    await tell(run, 'paused');
    const lost = Date.now();
    await run.send({ cmd: 'processFailed', kind: 0 });
    await run.wait((l) => l.call === 'ICoreWebView2Controller.Close', 'the old controller closed');
    await run.send({ cmd: 'newBrowserVersion' });
    await run.wait((l) => l.event === 'newBrowserVersion', 'the update');
    await run.send({ cmd: 'browserExited' });
    await waitFor(() => navigations(run) >= 2, 'the page in the new web view');
    // past the 10 s a wait for a browser's exit may take
    await sleep(Math.max(2500, 12000 - (Date.now() - lost)));
    assert.equal(environments(run), 2);
    const lines = run.lines();
    const made = lines.flatMap((l, i) => (l.call === 'ICoreWebView2Environment.CreateCoreWebView2Controller' ? [i] : []));
    const closed = lines.flatMap((l, i) => (l.call === 'ICoreWebView2Controller.Close' && !l.again ? [i] : []));
    assert.equal(made.length, 2);
    assert.ok(closed[0] < made[1], 'the old controller closed before the new one was asked for');
    const views = (await mainWindow()).children.filter((c) => c.text === 'stand-in web view');
    assert.equal(views.length, 1, 'one web view in the window');
    await quit(run);
  });

  const quits = [
    // The delay outlasts a slow tray on a busy machine; a passing run ends long before it.
    ['"Esci" while the page scripts are still being added', { scriptsDelayMs: 30000 }, true,
      async (run) => {
        // The icon comes before its menu: a click on the menu still being built picks nothing.
        await waitFor(async () => (await run.menu()).some((i) => i.text === 'Esci'), 'the menu built');
        await run.menu('Esci');
      }],
    ['the quit message while the page scripts are still being added', { scriptsDelayMs: 30000 }, true,
      async () => probe('post', String((await mainWindow()).hwnd), 'SonvellaRarodoQuit')],
    ['the quit message during the start-up retries', { controller: { hr: '0x8007139f' } }, false,
      async (run) => {
        await waitFor(() => environments(run) >= 2, 'a retry');
        await probe('post', String((await mainWindow()).hwnd), 'SonvellaRarodoQuit');
      }],
  ];
  for (const [what, setup, withIcon, ask] of quits) {
    test(`${what} ends the player: exit 0, no box`, async () => {
      const run = await launch({ setup });
      if (withIcon) await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD' && l.ok, 'the icon');
      await ask(run);
      const { code, stderr } = await Promise.race([run.exited,
        sleep(20000).then(() => { throw new Error(`still running 20 s after the quit\n${run.tail()}`); })]);
      assert.equal(code, 0, run.tail());
      assert.equal(stderr, '');
      assert.equal(navigations(run), 0, 'the quit came before the page');
      if (!withIcon) assert.equal(run.events('Shell_NotifyIconW').some((l) => l.action === 'NIM_ADD'), false, 'no icon ever');
      const notes = readFileSync(join(unixLocal, 'SonvellaRarodo/diagnostics.log'), 'utf8');
      assert.doesNotMatch(notes.slice(notes.lastIndexOf(' started')), /did not add the page scripts|no web view/);
    });
  }

  test('play/pause while the web view is made again: the tray says so at once and the new page starts paused', async () => {
    const run = await launch({ setup: { browserExit: 'hold' } });
    await firstPage(run);
    await run.send({ cmd: 'processFailed', kind: 0 });
    await run.wait((l) => l.call === 'ICoreWebView2Controller.Close', 'the old controller closed');
    await run.menu(PAUSE);
    await waitFor(async () => (await run.menu())[2].text === LISTEN, 'the tray saying paused');
    await run.send({ cmd: 'browserExited' });
    await waitFor(() => navigations(run) === 2, 'the page in the new web view');
    assert.equal(startsPaused(run, 2), true);
    assert.equal(run.calls('ICoreWebView2.ExecuteScript').some((l) => l.script === TOGGLE), false);
    await quit(run);
  });

  test('an update already taken by a re-creation is forgotten: the next pause makes no third environment', async () => {
    const run = await launch();
    await firstPage(run);
    await run.send({ cmd: 'newBrowserVersion' });
    await run.wait((l) => l.event === 'newBrowserVersion', 'the update');
    await run.send({ cmd: 'processFailed', kind: 0 });
    await waitFor(() => navigations(run) === 2, 'the page in the new web view');
    await tell(run, 'paused');
    await sleep(2500);
    assert.deepEqual([environments(run), navigations(run)], [2, 2]);
    await quit(run);
  });

  for (const order of ['before', 'after']) {
    test(`the runtime's error page after a lost page process is refused and the page loaded (error page ${order})`, async () => {
      const run = await launch();
      await firstPage(run);
      await run.send({ cmd: 'processFailed', kind: 1, errorPage: order });
      await waitFor(() => navigations(run) === 2, 'the page again');
      await waitFor(() => run.events('navigationStarting').length === 3, 'both navigations starting');
      const [, error, own] = run.events('navigationStarting');
      assert.deepEqual([error.uri, error.cancelled], ['chrome-error://chromewebdata/', true]);
      assert.deepEqual([own.uri, own.cancelled, own.source], ['about:blank', false, 'about:blank']);
      await tell(run, 'playing');  // the page still answers
      await quit(run);
    });
  }
});

describe('a hidden player asks for less memory', () => {
  const levels = (run) => run.calls('ICoreWebView2_19.put_MemoryUsageTargetLevel').map((l) => l.value);
  const toggle = async (run, visible) => {
    await run.send({ cmd: 'tray', button: 'left' });
    await waitFor(async () => (await mainWindow()).visible === visible, visible ? 'the window shown' : 'the window hidden');
  };

  test('low while hidden, normal when shown, and low again for a view made while hidden', async () => {
    const run = await launch();
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
    assert.deepEqual(levels(run), [], 'a shown window keeps the normal level');
    await toggle(run, false);
    await waitFor(() => levels(run).length === 1, 'the level for hidden');
    await toggle(run, true);
    await toggle(run, false);
    await waitFor(() => levels(run).length === 3, 'three changes');
    assert.deepEqual(levels(run), [1, 0, 1]);

    await run.send({ cmd: 'processFailed', kind: 0 });
    await waitFor(() => navigations(run) === 2, 'the page in the new web view');
    const lines = run.lines();
    const made = lines.findLastIndex((l) => l.event === 'CreateCoreWebView2Controller.completed');
    assert.ok(lines.findLastIndex((l) => l.call === 'ICoreWebView2_19.put_MemoryUsageTargetLevel' && l.value === 1) > made,
      'the new view of the hidden window starts low');
    await run.menu('Mostra il player');
    await waitFor(async () => (await mainWindow()).visible, 'the window shown');
    await waitFor(() => levels(run).at(-1) === 0, 'back to normal');
    assert.deepEqual(levels(run), [1, 0, 1, 1, 0]);
    await quit(run);
  });

  test('a runtime without the memory level: hiding and showing work as before', async () => {
    const run = await launch({ setup: { absent: ['ICoreWebView2_19'] } });
    // the page loads once the tray is ready, and only a ready tray turns a left click into the toggle
    await waitFor(() => navigations(run) === 1, 'the page');
    await toggle(run, false);
    await toggle(run, true);
    assert.ok(run.calls('IUnknown.QueryInterface').some((l) => l.iid === 'ICoreWebView2_19' && !l.answered), 'asked for it');
    assert.deepEqual(levels(run), []);
    await quit(run);
  });
});

describe('DPI', () => {
  const setDpi = async (dpi) => {
    const args = ['reg', 'add', 'HKCU\\Control Panel\\Desktop', '/v', 'LogPixels', '/t', 'REG_DWORD', '/d', String(dpi), '/f'];
    // right after the last program ended, its wineserver may still be going away: try again
    await waitFor(() => wine(args).then(() => true), `LogPixels ${dpi}`, 30000);
    await killPrefix();  // the next start reads it
  };
  after(() => setDpi(96));

  for (const [dpi, client] of [[96, [400, 640]], [144, [600, 960]]]) {
    test(`at ${dpi} DPI the client area and the bounds are the scaled 400 × 640`, async () => {
      await setDpi(dpi);
      const run = await launch();
      await run.wait((l) => l.call === 'ICoreWebView2.NavigateToString', 'the page');
      const main = await mainWindow();
      assert.deepEqual(main.client, client);
      assert.deepEqual(run.calls('ICoreWebView2Controller.put_Bounds').at(-1).value, [0, 0, ...client]);
      await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
      await run.menu('Esci');
      assert.equal((await run.exited).code, 0, run.tail());
    });
  }
});

describe("the player's own media controls", () => {
  const CLASSES = ['Windows.Media.SystemMediaTransportControls', 'Windows.Foundation.Uri',
    'Windows.Storage.Streams.RandomAccessStreamReference'];
  const classKey = (name) => `HKLM\\Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\${name}`;
  const AUTOPLAY = '--autoplay-policy=no-user-gesture-required';
  const OWN_KEYS = '--disable-features=HardwareMediaKeyHandling';
  const LOGO = `${process.env.SONVELLA_SITE_URL}assets/icon-512.png`;
  const PAUSED = 'window.svStartPaused=true';
  const [PLAY, PAUSE, STOP] = [0, 1, 2];
  const [STOPPED, PLAYING, PAUSED_STATUS] = [2, 3, 4];
  let dllPath;
  const register = (name) => wine(['reg', 'add', classKey(name), '/v', 'DllPath', '/t', 'REG_SZ', '/d', dllPath, '/f']);

  before(async () => {
    const folder = join(env.WINEPREFIX, 'drive_c/standin');
    mkdirSync(folder, { recursive: true });
    copyFileSync(process.env.SONVELLA_STANDIN_SMTC, join(folder, 'StandinMediaControls.dll'));
    dllPath = 'C:\\standin\\StandinMediaControls.dll';
    for (const name of CLASSES) await register(name);
  });

  after(async () => {
    for (const name of CLASSES) await wine(['reg', 'delete', classKey(name), '/f']).catch(() => {});
  });

  const toggles = (run) => run.calls('ICoreWebView2.ExecuteScript').filter((l) => l.script === TOGGLE).length;
  const shown = (run) => run.media.calls('ISystemMediaTransportControlsDisplayUpdater.Update').at(-1)?.display;
  const status = (run) => run.media.calls('ISystemMediaTransportControls.put_PlaybackStatus').at(-1)?.value;
  let calls = 0;
  async function page(run, method, params) {
    const id = `m${++calls}`;
    await run.send({ cmd: 'message', text: JSON.stringify({ id, method, params }) });
    await run.wait((l) => l.call === 'ICoreWebView2.ExecuteScript' && l.script.includes(`.settle("${id}",true`), `${method} ${id}`);
  }
  async function started(options) {
    const run = await launch(options);
    await run.wait((l) => l.event === 'Shell_NotifyIconW' && l.action === 'NIM_ADD', 'the icon');
    await waitFor(() => navigations(run) === 1, 'the page');
    return run;
  }

  describe('in a normal run', () => {
    let run;
    before(async () => { run = await started({ shared: true }); });
    after(async () => {
      if (run && !run.ended()) await quit(run);
    });

    test('made for the main window, and only then the browser leaves the media keys to them', async () => {
      const main = await mainWindow();
      const [made] = run.media.calls('ISystemMediaTransportControlsInterop.GetForWindow');
      assert.equal(made.window, main.hwnd);
      assert.equal(made.iid, 'ISystemMediaTransportControls');
      const [create] = run.calls('CreateWebViewEnvironmentWithOptionsInternal');
      assert.equal(create.additionalBrowserArguments, `${AUTOPLAY} ${OWN_KEYS}`);
      const [added] = run.media.calls('ISystemMediaTransportControls.add_ButtonPressed');
      assert.deepEqual([added.handlerAnswers, added.agile], [true, true], 'the press handler answers for itself, agile');
      for (const button of ['IsEnabled', 'IsPlayEnabled', 'IsPauseEnabled', 'IsStopEnabled'])
        assert.deepEqual(run.media.calls(`ISystemMediaTransportControls.put_${button}`).map((l) => l.value), [true], button);
      assert.deepEqual(shown(run), { type: 1, title: `${PRODUCT} in diretta`, artist: '', album: PRODUCT, thumbnail: LOGO });
    });

    test("the station's texts arrive intact, the cover once the page shows it, the logo otherwise", async () => {
      const artist = 'Ümit & "Le Onde" <b>\\\'';
      const title = "Notte\u202e ‮ 🎶 </script><script>alert(1)</script> l'ultima \\u0041 %s %n";
      await page(run, 'svMeta', [artist, title]);
      await waitFor(() => shown(run)?.title === title, 'the track on the controls');
      assert.deepEqual(shown(run), { type: 1, title, artist, album: PRODUCT, thumbnail: LOGO });

      const cover = 'https://covers.test/art/1.png?size=512&q="x"';
      await page(run, 'svCover', [cover]);
      await waitFor(() => shown(run)?.thumbnail === cover, 'the cover');
      assert.equal(run.media.calls('IUriRuntimeClassFactory.CreateUri').at(-1).uri, cover);
      for (const [what, address] of [['none', ''], ['a file', 'file:///C:/windows/win.ini'], ['a script', 'javascript:alert(1)']]) {
        await page(run, 'svCover', [address]);
        await waitFor(() => shown(run)?.thumbnail === LOGO, `the logo for ${what}`);
      }
    });

    test('a Pause press pauses the page and the status follows; Play while playing does nothing', async () => {
      await tell(run, 'playing');
      await waitFor(() => status(run) === PLAYING, 'playing on the controls');
      const before = toggles(run);
      await run.media.press(PAUSE);
      await waitFor(() => toggles(run) === before + 1, 'the page toggled');
      await tell(run, 'paused');  // as the page then says
      await waitFor(() => status(run) === PAUSED_STATUS, 'paused on the controls');

      const presses = () => run.media.lines().filter((l) => l.event === 'pressed');
      const delivered = presses().length;
      await run.media.press(PAUSE);
      await run.media.press(STOP);
      await run.media.press(PLAY);
      await waitFor(() => toggles(run) === before + 2, 'Play toggled it back');
      await tell(run, 'playing');
      await run.media.press(PLAY);
      await waitFor(() => presses().length === delivered + 4, 'the four presses delivered');
      await tell(run, 'playing');  // everything dispatched before it has run
      assert.equal(toggles(run), before + 2, 'Pause while paused, Stop while paused and Play while playing did nothing');
      const [made] = run.media.calls('ISystemMediaTransportControlsInterop.GetForWindow');
      assert.ok(presses().every((l) => l.thread !== made.thread), "the presses came from a thread of the stand-in's");
    });
  });

  test('absent or refusing controls leave the browser arguments as they were', async () => {
    const cases = [
      ['refusing', { refuse: '0x80070005' }],
      ['absent', null],
    ];
    for (const [what, media] of cases) {
      if (!media) await wine(['reg', 'delete', classKey(CLASSES[0]), '/f']);
      try {
        const run = await started({ media: media ?? {} });
        const [create] = run.calls('CreateWebViewEnvironmentWithOptionsInternal');
        assert.equal(create.additionalBrowserArguments, AUTOPLAY, what);
        assert.equal(run.media.calls('ISystemMediaTransportControlsInterop.GetForWindow').length, media ? 1 : 0, what);
        await quit(run);
      } finally {
        if (!media) await register(CLASSES[0]);
      }
    }
  });

  test('a Pause press while the web view is made again is not lost', async () => {
    const run = await started({ setup: { browserExit: 'hold' } });
    await tell(run, 'playing');
    await run.send({ cmd: 'processFailed', kind: 0 });
    await run.wait((l) => l.call === 'ICoreWebView2Controller.Close', 'the old controller closed');
    await run.media.press(PAUSE);
    await run.media.wait((l) => l.event === 'pressed' && l.button === PAUSE, 'the press delivered');
    await sleep(1000);  // handled while the host waits for the old browser
    await run.send({ cmd: 'browserExited' });
    await waitFor(() => navigations(run) === 2, 'the page in the new web view');
    assert.ok(run.calls('ICoreWebView2.NavigateToString')[1].documentScripts.includes(PAUSED), 'the new page starts paused');
    await quit(run);
  });

  test('a press while "Esci" lets the controls go harms nothing', async () => {
    const run = await started({ media: { pressOnRemove: PAUSE } });
    await tell(run, 'playing');
    const before = toggles(run);
    await quit(run);
    assert.ok(run.media.lines().some((l) => l.event === 'pressed' && l.when === 'removing'), 'the late press came');
    assert.equal(toggles(run), before, 'and toggled nothing');
    assert.deepEqual(run.media.calls('ISystemMediaTransportControls.remove_ButtonPressed').map((l) => l.known), [true]);
    assert.equal(status(run), STOPPED);
  });
});
