// The per-user installer and its uninstaller under Wine, in a prefix of their own: what they
// put where, the installed program starting, what removal leaves, and upgrades.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { startDisplay } from '../display.mjs';
import { waitFor } from '../desktop/session.mjs';
import { openDesktop, runWine, wineTrace } from './wine.mjs';

const NAME = 'Sonvella Rarodo';
const ID = 'SonvellaRarodo';
const APP_USER_MODEL_ID = 'SonvellaRarodo.Player'; // never changes: Windows keys pins and settings by it
const APP_ICON = new URL('../../resources/app.ico', import.meta.url);
const VERSION = process.env.SONVELLA_VERSION;
const SETUP = process.env.SONVELLA_INSTALLER;
const OLDER_SETUP = process.env.SONVELLA_OLDER_INSTALLER;
const OLDER_VERSION = process.env.SONVELLA_OLDER_VERSION;
const BUILT_EXE = process.env.SONVELLA_EXE;
const wineRun = process.env.WINE_RUN;
const ART = process.env.SONVELLA_INSTALLER_ART;
const SHOTS = process.env.SONVELLA_SCREENSHOTS;
const run = promisify(execFile);

const UNINSTALL_KEY = `HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${ID}`;
const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const APPROVED_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run';
const APP_ID_KEY = `HKCU\\Software\\Classes\\AppUserModelId\\${APP_USER_MODEL_ID}`;
// The shell's list of pinned shortcuts; Wine 8 finds classes registered for the machine only.
const PINNED_LIST_CLASS = 'HKLM\\Software\\Classes\\CLSID\\{a2a9545d-a0c2-42b4-9708-a0b2badd77c8}';
const RUNTIME_KEY = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
const RUNTIME_MISSING = `Per ascoltare ${NAME} serve Microsoft Edge WebView2, che su questo computer non risulta ` +
  "installato.\n\nVuoi aprire la pagina per scaricarlo gratuitamente da Microsoft? L'installazione prosegue comunque.";
const PLAYER_BOX = `Per ascoltare ${NAME} serve Microsoft Edge WebView2`; // the player's own box, without the runtime
const REMOVE_PROFILE = `Vuoi eliminare anche il profilo di ${NAME}`;
const PROFILE_LEFT = `Il profilo di ${NAME} non è stato eliminato del tutto`;
const RUNTIME_VERSION = '120.0.2210.91';
const IDOK = 1;
const IDCANCEL = 2;
const IDYES = 6;
const IDNO = 7;

let xvfb;
let root;    // this run's folder: the Wine prefix inside it
let prefix;
let env;
let local;   // %LocalAppData% as Windows sees it
let paths;   // the installed files, as Windows and as this machine see them

const wine = (args, { check = true } = {}) => runWine(args, env, { check });
// Ends every program in the prefix; the desktop is made again at once, as a signed-in session has it.
async function endPrograms() {
  await wine(['--kill'], { check: false });
  await openDesktop(env);
}

// With a trace file, the program's Wine debug lines (and those of the copies it starts) go there.
function start(program, args = [], extraEnv = {}, { trace } = {}) {
  const out = trace ? openSync(trace, 'w') : 'ignore';
  const child = spawn(wineRun, [program, ...args], { env: { ...env, ...extraEnv }, stdio: ['ignore', 'ignore', out] });
  if (trace) closeSync(out);
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return child;
}
const readTrace = (file) => wineTrace(readFileSync(file, 'utf8'));

const unixPath = (windowsPath) => join(prefix, 'drive_c', windowsPath.replace(/^C:\\/i, '').replaceAll('\\', '/'));

// reg in the prefix. Under load Wine now and then fails to start it at all ("ShellExecuteEx
// failed"): such a run is no answer, and is made again.
async function reg(args, { check = true } = {}) {
  for (let attempt = 1; ; attempt++) {
    const result = await wine(['reg', ...args], { check: false });
    const failedToStart = `${result.stdout}${result.stderr}`.includes('ShellExecuteEx failed');
    if (failedToStart && attempt < 3) continue;
    if (check && result.code !== 0) throw new Error(`reg ${args.join(' ')} exited ${result.code}: ${result.stdout}${result.stderr}`);
    return result;
  }
}

// The values of a registry key as { name: { type, data } }, or null when reg says it is missing.
async function regValues(key) {
  const { code, stdout } = await reg(['query', key], { check: false });
  if (code !== 0) {
    if (stdout.includes('Unable to find the specified registry key')) return null;
    throw new Error(`reg query ${key} exited ${code}: ${stdout}`);
  }
  const values = {};
  for (const line of stdout.split(/\r?\n/)) {
    const m = /^ {4}(.*?) {4}(REG_[A-Z_]+) {4}(.*)$/.exec(line);
    if (m) values[m[1]] = { type: m[2], data: m[3] };
  }
  return values;
}
const regValue = async (key, name) => (await regValues(key))?.[name]?.data;
const regAdd = (key, name, type, data) => reg(['add', key, '/v', name, '/t', type, '/d', data, '/f']);

async function windows() {
  const { stdout } = await wine([process.env.SONVELLA_PROBE, 'windows']);
  return stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((w) => !w.primary && w.visible);
}
const boxWith = (list, text) => list.find((w) => w.class === '#32770' &&
  w.children.some((c) => c.class === 'Static' && c.text.startsWith(text)));
const press = (caption, id) => wine([process.env.SONVELLA_PROBE, 'dismiss', caption, String(id)]);

// This prefix's processes as this machine sees them (Wine shows each one's Windows command line),
// named when a test times out.
function prefixProcesses() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`WINEPREFIX=${prefix}`)) continue;
      const state = /^State:\s+(\S+)/m.exec(readFileSync(`/proc/${pid}/status`, 'latin1'))?.[1];
      found.push(`${pid} ${state} ${readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ').trim()}`);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Keeps a file open through the probe for ms; resolves once it is held.
async function hold(windowsPath, ms) {
  const holder = spawn(wineRun, [process.env.SONVELLA_PROBE, 'hold', windowsPath, String(ms)], { env });
  const released = new Promise((resolve) => holder.on('exit', resolve));
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', (code) => reject(new Error(`${windowsPath} was not held (exit ${code})`)));
  });
  return { holder, released };
}

const installed = () => existsSync(paths.exe.unix) || existsSync(paths.dir.unix);

async function install(setup = SETUP, { debug } = {}) {
  const result = await runWine([setup, '/S'], debug ? { ...env, WINEDEBUG: debug } : env, { check: false });
  assert.equal(result.code, 0, 'silent install');
  return result;
}

// What Windows shows of the program by its AppUserModelID: its name, and an icon the installer put there.
async function assertIdentityKey() {
  const sz = (data) => ({ type: 'REG_SZ', data });
  assert.deepEqual(await regValues(APP_ID_KEY), { DisplayName: sz(NAME), IconUri: sz(paths.icon.windows) });
  assert.ok(readFileSync(paths.icon.unix).equals(readFileSync(APP_ICON)), 'the icon file is the program\'s icon');
}

// Uninstalls the way QuietUninstallString says; the uninstaller goes on from a copy of
// itself, so the end shows as its last step, the Uninstall key going away.
async function uninstall(extraEnv = {}) {
  const un = start(paths.uninstaller.unix, ['/S'], extraEnv);
  assert.equal(await un.exited, 0, 'silent uninstall');
  await waitFor(async () => (await regValues(UNINSTALL_KEY)) === null, 'the Uninstall key to go', 60000);
}

// The player without the runtime: its window and information box stay until dismissed.
async function startPlayer(options) {
  const player = start(paths.exe.unix, [], options?.trace ? { WINEDEBUG: options.debug } : {}, options);
  await waitFor(async () => boxWith(await windows(), PLAYER_BOX), 'the installed player to show its box', 60000);
  return player;
}

// The tests' stand-in WebView2 runtime where a per-user runtime lives: the installed player then
// starts fully, icon and all, and the stand-in records its notification-area calls in log.
async function startPlayerWithRuntime(log) {
  const runtime = unixPath(`${local}\\Microsoft\\EdgeWebView\\Application\\${RUNTIME_VERSION}`);
  mkdirSync(join(runtime, 'EBWebView', 'x64'), { recursive: true });
  writeFileSync(join(runtime, 'msedgewebview2.exe'), '');
  copyFileSync(process.env.SONVELLA_STANDIN_RUNTIME, join(runtime, 'EBWebView', 'x64', 'EmbeddedBrowserWebView.dll'));
  await regAdd(RUNTIME_KEY, 'pv', 'REG_SZ', RUNTIME_VERSION);
  const player = start(paths.exe.unix, [], { SONVELLA_STANDIN_LOG: 'Z:' + log.replaceAll('/', '\\') });
  player.icon = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [])
    .filter((l) => l.event === 'Shell_NotifyIconW');
  await waitFor(() => player.icon().some((l) => l.action === 'NIM_ADD' && l.ok), 'the installed player\'s icon', 60000);
  return player;
}

async function removeRuntime() {
  rmSync(unixPath(`${local}\\Microsoft\\EdgeWebView`), { recursive: true, force: true });
  await reg(['delete', RUNTIME_KEY, '/f'], { check: false });
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'sonvella-setup-'));
  prefix = join(root, 'wine');
  xvfb = await startDisplay();
  env = {
    ...process.env, DISPLAY: xvfb.display, WINEPREFIX: prefix, WINEDEBUG: '-all',
    // no menu entries of this machine's desktop for the shortcuts made in the prefix
    WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d',
  };
  await wine(['--fresh']);
  await openDesktop(env);
  const probeEnv = async (name) => (await wine([process.env.SONVELLA_PROBE, 'env', name])).stdout.trim();
  local = await probeEnv('LOCALAPPDATA');
  const appData = await probeEnv('APPDATA');
  const both = (p) => ({ windows: p, unix: unixPath(p) });
  const dir = `${local}\\Programs\\${ID}`;
  paths = {
    dir: both(dir),
    exe: both(`${dir}\\${ID}.exe`),
    uninstaller: both(`${dir}\\uninstall.exe`),
    icon: both(`${dir}\\${ID}.ico`),
    shortcut: both(`${appData}\\Microsoft\\Windows\\Start Menu\\Programs\\${NAME}.lnk`),
    profile: both(`${local}\\${ID}`),
  };
});

after(async () => {
  await wine(['--kill'], { check: false });
  await xvfb?.stop();
  rmSync(root, { recursive: true, force: true });
});

test('the installer ships the stripped program and the station\'s own pictures, and no debug file', async () => {
  const dir = join(root, 'unpacked');
  await run('7z', ['x', '-y', `-o${dir}`, SETUP]);
  const files = readdirSync(dir, { recursive: true }).map((f) => f.replaceAll('\\', '/')).sort();
  assert.ok(readFileSync(join(dir, `${ID}.exe`)).equals(readFileSync(BUILT_EXE)), 'the stripped program');
  assert.deepEqual(files.filter((f) => /\.debug$/i.test(f)), []);
  assert.deepEqual(files.filter((f) => /\.bmp$/i.test(f)), ['$PLUGINSDIR/modern-header.bmp', '$PLUGINSDIR/modern-wizard.bmp']);
  for (const [shipped, drawn] of [['modern-wizard.bmp', 'welcome.bmp'], ['modern-header.bmp', 'header.bmp']]) {
    assert.ok(readFileSync(join(dir, '$PLUGINSDIR', shipped)).equals(readFileSync(join(ART, drawn))), shipped);
  }
});

test('before copying anything the installer says when the WebView2 runtime is missing', async (t) => {
  const runtime = `${local}\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91`;
  const cases = [
    { name: 'no runtime', files: false, registered: false, box: true },
    { name: 'registered version without its files', files: false, registered: true, box: true },
    { name: 'registered runtime', files: true, registered: true, box: false },
    { name: 'runtime folder only', files: true, registered: false, box: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      rmSync(unixPath(`${local}\\Microsoft\\EdgeWebView`), { recursive: true, force: true });
      await reg(['delete', RUNTIME_KEY, '/f'], { check: false });
      if (c.files) {
        for (const f of ['msedgewebview2.exe', 'EBWebView\\x64\\EmbeddedBrowserWebView.dll']) {
          mkdirSync(dirname(unixPath(`${runtime}\\${f}`)), { recursive: true });
          writeFileSync(unixPath(`${runtime}\\${f}`), '');
        }
      }
      if (c.registered) await regAdd(RUNTIME_KEY, 'pv', 'REG_SZ', '120.0.2210.91');

      const setup = start(SETUP);
      let ended = false;
      setup.exited.then(() => { ended = true; });
      try {
        const first = await waitFor(async () => {
          const list = await windows();
          return boxWith(list, RUNTIME_MISSING) ?? list.find((w) => w.title === `Installazione di ${NAME}`);
        }, 'the runtime box or the welcome page', 60000);
        if (c.box) {
          assert.ok(boxWith([first], RUNTIME_MISSING), `the box first: ${JSON.stringify(first)}`);
          assert.equal(first.children.filter((ch) => ch.class === 'Button').length, 2, 'yes and no');
          assert.equal(installed(), false, 'nothing copied yet');
          await press(first.title, IDNO);
        } else {
          assert.equal(boxWith([first], RUNTIME_MISSING), undefined, 'no box: the welcome page first');
        }
        const welcome = await waitFor(async () =>
          (await windows()).find((w) => w.title === `Installazione di ${NAME}` && !boxWith([w], RUNTIME_MISSING)),
        'the welcome page', 60000);
        await press(welcome.title, IDCANCEL);
        await setup.exited;
        assert.equal(installed(), false);
      } finally {
        if (!ended) await endPrograms(); // a failed case leaves no window behind
      }
    });
  }
  rmSync(unixPath(`${local}\\Microsoft\\EdgeWebView`), { recursive: true, force: true });
  await reg(['delete', RUNTIME_KEY, '/f'], { check: false });
});

test('a silent install puts the program, its shortcut, its identity and its Uninstall entry in the user\'s folders', async () => {
  const { stderr } = await install(SETUP, { debug: 'fixme+shell,trace+shell' });
  assert.ok(readFileSync(paths.exe.unix).equals(readFileSync(BUILT_EXE)), 'the built executable', 60000);
  assert.ok(existsSync(paths.uninstaller.unix));

  const link = JSON.parse((await wine([process.env.SONVELLA_PROBE, 'shortcut', paths.shortcut.windows])).stdout);
  assert.equal(link.target.toLowerCase(), paths.exe.windows.toLowerCase());
  assert.equal(link.arguments, '');
  assert.deepEqual([link.icon.toLowerCase(), link.iconIndex], [paths.exe.windows.toLowerCase(), 0]);
  // Wine's links keep no property store, so its trace is what shows the identity given: the saved
  // shortcut loaded again, the id set through its property store, committed and saved back.
  const steps = [
    (l) => l.fn === 'IPersistFile_fnLoad' && l.message.includes(JSON.stringify(paths.shortcut.windows).slice(1, -1)),
    (l) => l.fn === 'IShellLinkW_fnQueryInterface' && l.message.includes('{886d8eeb-8cf2-4446-8d02-cdba1dbdcf99}'),
    (l) => l.fn === 'SHStrDupW' && l.message.startsWith(`L"${APP_USER_MODEL_ID}"`),
    (l) => l.fn === 'propertystore_SetValue',
    (l) => l.fn === 'propertystore_Commit',
    (l) => l.fn === 'IPersistFile_fnSave' && l.message.includes(JSON.stringify(paths.shortcut.windows).slice(1, -1)),
  ];
  let at = 0;
  for (const line of wineTrace(stderr)) if (at < steps.length && steps[at](line)) at++;
  assert.equal(at, steps.length, `the shortcut's AppUserModelID: ${at} of ${steps.length} steps traced`);
  await assertIdentityKey();

  const values = await regValues(UNINSTALL_KEY);
  const sz = (data) => ({ type: 'REG_SZ', data });
  const exeKb = Math.ceil(statSync(paths.exe.unix).size / 1024);
  const size = parseInt(values.EstimatedSize?.data, 16);
  assert.ok(size >= exeKb && size < exeKb + 1024, `EstimatedSize ${size} KB for a ${exeKb} KB program`);
  delete values.EstimatedSize;
  delete values.URLInfoAbout;
  assert.deepEqual(values, {
    DisplayName: sz(NAME),
    DisplayVersion: sz(VERSION),
    Publisher: sz(NAME),
    DisplayIcon: sz(`${paths.exe.windows},0`),
    InstallLocation: sz(paths.dir.windows),
    UninstallString: sz(`"${paths.uninstaller.windows}"`),
    QuietUninstallString: sz(`"${paths.uninstaller.windows}" /S`),
    NoModify: { type: 'REG_DWORD', data: '0x1' },
    NoRepair: { type: 'REG_DWORD', data: '0x1' },
  });
});

// Wine's SetCurrentProcessExplicitAppUserModelID only traces its argument; its window functions
// trace each window made. Message-only windows (COM's, made before the program's own code runs)
// never reach the taskbar.
function assertIdentityFirst(trace) {
  const identity = trace.findIndex((l) => l.fn === 'SetCurrentProcessExplicitAppUserModelID');
  assert.ok(identity >= 0, 'the process identity was set');
  assert.ok(trace[identity].message.startsWith(`L"${APP_USER_MODEL_ID}"`), trace[identity].message);
  const windowsMade = trace.map((l, i) => ({ ...l, i })).filter((l) => l.thread === trace[identity].thread &&
    l.fn === 'WIN_CreateWindowEx' && !l.message.includes('parent=FFFFFFFFFFFFFFFD'));
  assert.ok(windowsMade.some((l) => l.message.includes(`L"${ID}WebView"`)), 'the player window was traced');
  assert.deepEqual(windowsMade.filter((l) => l.i < identity).map((l) => l.message), [], 'no window before the identity');
}

test('the installed player runs with its identity; a silent uninstall with autostart on ends it and leaves nothing of it', async () => {
  if (!installed()) await install();
  mkdirSync(join(paths.profile.unix, 'WebView2'), { recursive: true });
  writeFileSync(join(paths.profile.unix, 'WebView2', 'Local State'), '{}');
  await regAdd(RUN_KEY, ID, 'REG_SZ', `"${paths.exe.windows}"`);
  await regAdd(APPROVED_KEY, ID, 'REG_BINARY', '020000000000000000000000');
  const playerTrace = join(root, 'player.trace');
  const player = await startPlayer({ trace: playerTrace, debug: 'fixme+shcore,trace+win' });
  assertIdentityFirst(readTrace(playerTrace));

  // Wine has no list of pinned shortcuts: the test's stand-in records what it is asked to unpin.
  const pins = join(root, 'pins.log');
  const dll = (unix) => 'Z:' + unix.replaceAll('/', '\\');
  await reg(['add', `${PINNED_LIST_CLASS}\\InprocServer32`, '/ve', '/t', 'REG_SZ', '/d', dll(process.env.SONVELLA_STANDIN_PINNED_LIST), '/f']);
  await regAdd(`${PINNED_LIST_CLASS}\\InprocServer32`, 'ThreadingModel', 'REG_SZ', 'Apartment');
  try {
    await uninstall({ SONVELLA_PIN_LOG: dll(pins) });
  } finally {
    await reg(['delete', PINNED_LIST_CLASS, '/f'], { check: false });
  }
  assert.deepEqual((existsSync(pins) ? readFileSync(pins, 'utf8') : '').trim().toLowerCase().split('\n'),
    [`unpin ${paths.shortcut.windows.toLowerCase()}`], 'the shortcut unpinned while it was still there');
  assert.equal(await player.exited, 0, 'the player was ended');
  assert.equal(existsSync(paths.dir.unix), false, 'the program folder');
  assert.equal(existsSync(paths.shortcut.unix), false, 'the shortcut');
  assert.equal(await regValues(APP_ID_KEY), null, 'the identity key');
  assert.equal(await regValue(RUN_KEY, ID), undefined, 'the Run value');
  assert.equal(await regValue(APPROVED_KEY, ID), undefined, 'the startup approval');
  assert.ok(existsSync(join(paths.profile.unix, 'WebView2', 'Local State')), 'a silent uninstall keeps the profile');
  assert.deepEqual(await windows(), [], 'no window left');
});

test('a program file held open keeps the whole install; a Run value of another copy stays', async () => {
  await install();
  const elsewhere = `"C:\\Other\\${ID}.exe"`;
  await regAdd(RUN_KEY, ID, 'REG_SZ', elsewhere);
  await regAdd(APPROVED_KEY, ID, 'REG_BINARY', '020000000000000000000000');

  const { released } = await hold(paths.exe.windows, 6000);
  // In place (_?=), so that its exit status comes back.
  const held = await wine([paths.uninstaller.unix, '/S', `_?=${paths.dir.windows}`], { check: false });
  assert.notEqual(held.code, 0);
  assert.ok(existsSync(paths.exe.unix) && existsSync(paths.uninstaller.unix) && existsSync(paths.shortcut.unix));
  assert.notEqual(await regValues(UNINSTALL_KEY), null, 'the Uninstall entry stays');
  await released;

  await uninstall();
  assert.equal(existsSync(paths.dir.unix), false);
  assert.equal(await regValue(RUN_KEY, ID), elsewhere, 'another copy\'s value is not ours to remove');
  assert.equal(await regValue(APPROVED_KEY, ID), '020000000000000000000000');
  await reg(['delete', RUN_KEY, '/v', ID, '/f']);
  await reg(['delete', APPROVED_KEY, '/v', ID, '/f']);
});

// Wine shows a link of this machine's file system as Windows shows a junction, and resolves it
// for GetFinalPathNameByHandleW as Windows does.
test('an install reached through a junction leaves no start-with-the-computer value behind', async () => {
  const real = `${local}\\Real`;
  const linked = `${local}\\Linked`;
  mkdirSync(unixPath(real), { recursive: true });
  symlinkSync(unixPath(real), unixPath(linked));
  try {
    assert.equal((await wine([SETUP, '/S', `/D=${linked}\\${ID}`], { check: false })).code, 0, 'silent install');
    assert.ok(existsSync(unixPath(`${real}\\${ID}\\${ID}.exe`)));
    // What the player writes: its own path with links resolved.
    await regAdd(RUN_KEY, ID, 'REG_SZ', `"${real}\\${ID}\\${ID}.exe"`);
    await regAdd(APPROVED_KEY, ID, 'REG_BINARY', '020000000000000000000000');
    await wine([`${linked}\\${ID}\\uninstall.exe`, '/S']);
    await waitFor(async () => (await regValues(UNINSTALL_KEY)) === null, 'the Uninstall key to go', 60000);
    assert.equal(await regValue(RUN_KEY, ID), undefined, 'the Run value');
    assert.equal(await regValue(APPROVED_KEY, ID), undefined, 'the startup approval');
  } finally {
    rmSync(unixPath(linked), { force: true });
    rmSync(unixPath(real), { recursive: true, force: true });
    await reg(['delete', RUN_KEY, '/v', ID, '/f'], { check: false });
    await reg(['delete', APPROVED_KEY, '/v', ID, '/f'], { check: false });
  }
});

test('installing over an older version with the player running quits it as "Esci" does, replaces it and keeps autostart', async () => {
  await install(OLDER_SETUP);
  assert.equal(await regValue(UNINSTALL_KEY, 'DisplayVersion'), OLDER_VERSION);
  const old = new Date('2001-01-01T00:00:00Z');
  utimesSync(paths.exe.unix, old, old);
  await regAdd(RUN_KEY, ID, 'REG_SZ', `"${paths.exe.windows}"`);
  await regAdd(APPROVED_KEY, ID, 'REG_BINARY', '020000000000000000000000');
  const player = await startPlayerWithRuntime(join(root, 'upgrade.jsonl'));

  await install();
  assert.equal(await player.exited, 0, 'the running player ended');
  assert.ok(player.icon().some((l) => l.action === 'NIM_DELETE' && l.ok),
    'it removed its own icon: it was asked to quit, not killed');
  await removeRuntime();
  assert.notEqual(statSync(paths.exe.unix).mtime.getTime(), old.getTime(), 'the program was replaced');
  assert.ok(readFileSync(paths.exe.unix).equals(readFileSync(BUILT_EXE)));
  assert.equal(await regValue(UNINSTALL_KEY, 'DisplayVersion'), VERSION);
  assert.equal(await regValue(RUN_KEY, ID), `"${paths.exe.windows}"`, 'autostart kept');
  assert.equal(await regValue(APPROVED_KEY, ID), '020000000000000000000000');
  await assertIdentityKey();
  assert.ok(existsSync(paths.shortcut.unix), 'the shortcut kept');

  await uninstall();
  assert.equal(await regValue(RUN_KEY, ID), undefined);
  assert.equal(await regValues(APP_ID_KEY), null);
});

const WELCOME_TEXT = `Questo programma installa ${NAME} nella tua cartella personale dei programmi e lo aggiunge al ` +
  'menu Start. Non servono i diritti di amministratore e non viene modificato nessun file di sistema.\r\n\r\n' +
  `Puoi far partire ${NAME} insieme al computer, o smettere quando vuoi, con «Avvia con il computer» nel menu della sua icona.`;

test('the welcome page says what the installer does, with the station\'s picture beside it', async () => {
  const setup = start(SETUP);
  try {
    const box = await waitFor(async () => boxWith(await windows(), RUNTIME_MISSING), 'the runtime box', 60000);
    await press(box.title, IDNO);
    const welcome = await waitFor(async () =>
      (await windows()).find((w) => w.title === `Installazione di ${NAME}` && !boxWith([w], RUNTIME_MISSING)),
    'the welcome page', 60000);
    const texts = welcome.children.filter((c) => c.class === 'Static').map((c) => c.text);
    assert.ok(texts.some((t) => t.startsWith(WELCOME_TEXT)), `the welcome text: ${JSON.stringify(texts)}`);
    assert.ok(!texts.some((t) => t.includes('file di sistema senza dover riavviare')), 'no stock text');
    await new Promise((resolve) => setTimeout(resolve, 1500)); // drawn
    mkdirSync(SHOTS, { recursive: true });
    const shot = join(SHOTS, 'installer-welcome.png');
    await run('import', ['-window', 'root', shot], { env });
    process.stdout.write(`# screenshot: ${shot}\n`);
    const [left, , right, bottom] = welcome.rect;
    const [width, height] = welcome.client;
    const border = (right - left - width) / 2;
    const client = { x: left + border, y: bottom - border - height };
    // The page alone, as docs/installer-welcome.png shows it.
    await run('convert', [shot, '-crop', `${width}x${height}+${client.x}+${client.y}`, '+repage', '-strip',
      join(SHOTS, 'installer-welcome-page.png')]);

    // The picture fills the left of the client area: the logo's and the band's green there,
    // where the stock picture has none.
    const strip = { ...client, w: 120, h: height };
    const { stdout: pixels } = await run('convert', [shot, '-crop', `${strip.w}x${strip.h}+${strip.x}+${strip.y}`,
      '+repage', '-depth', '8', 'rgb:-'], { encoding: 'buffer', maxBuffer: 16 << 20 });
    const near = (i, [r, g, b]) => Math.abs(pixels[i] - r) + Math.abs(pixels[i + 1] - g) + Math.abs(pixels[i + 2] - b) < 40;
    let green = 0;
    for (let i = 0; i < pixels.length; i += 3) if (near(i, [0x07, 0x93, 0x4a])) green++;
    assert.ok(green > strip.w * 20, `station green in the picture: ${green} pixels`);
    await press(welcome.title, IDCANCEL);
    await setup.exited;
  } finally {
    await endPrograms();
  }
});

// The uninstaller as the listener runs it, answering yes to removing the profile.
async function uninstallRemovingTheProfile({ profileLeft }) {
  const un = start(paths.uninstaller.unix);
  const title = `Disinstallazione di ${NAME}`;
  const page = await waitFor(async () => (await windows()).find((w) => w.title.startsWith(title)), 'the uninstaller', 60000)
    .catch(async (e) => assert.fail(`${e.message}; windows: ${JSON.stringify((await windows()).map((w) => w.title))}; ` +
      `the uninstaller started ${un.exitCode === null ? 'still runs' : `exited ${un.exitCode}`}; processes:\n${prefixProcesses().join('\n')}`));
  await press(page.title, IDOK);
  const ask = await waitFor(async () => boxWith(await windows(), REMOVE_PROFILE), 'the profile question', 60000);
  await press(ask.title, IDYES);
  if (profileLeft) {
    const told = await waitFor(async () => boxWith(await windows(), PROFILE_LEFT), 'what stayed of the profile', 60000);
    const text = told.children.find((c) => c.class === 'Static' && c.text.startsWith(PROFILE_LEFT)).text;
    assert.ok(text.includes(paths.profile.windows), `the folder named: ${text}`);
    await press(told.title, IDOK);
  }
  await waitFor(async () => (await regValues(UNINSTALL_KEY)) === null, 'the Uninstall key to go', 60000);
  const done = await waitFor(async () => (await windows()).find((w) => w.title.startsWith(title)), 'the last page', 60000);
  await press(done.title, IDOK);
  await un.exited;
}

test('the profile goes once nothing holds it any more; what stays held is named', async (t) => {
  for (const [what, holdMs, left] of [['held for a moment', 2500, false], ['held for good', 30000, true]]) {
    await t.test(what, async () => {
      await install();
      const held = join(paths.profile.unix, 'WebView2', 'Default', 'Cookies');
      mkdirSync(dirname(held), { recursive: true });
      writeFileSync(held, '');
      writeFileSync(join(paths.profile.unix, 'diagnostics.log'), 'started\n');
      const { holder, released } = await hold(`${paths.profile.windows}\\WebView2\\Default\\Cookies`, holdMs);
      try {
        await uninstallRemovingTheProfile({ profileLeft: left });
        assert.equal(existsSync(paths.dir.unix), false, 'the program folder');
        assert.equal(existsSync(join(paths.profile.unix, 'diagnostics.log')), false, 'what nothing held went');
        assert.equal(existsSync(held), left, left ? 'the held file stays' : 'the profile went once released');
      } finally {
        holder.kill();
        await released;
        rmSync(paths.profile.unix, { recursive: true, force: true });
      }
    });
  }
});
