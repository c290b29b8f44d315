// SonvellaRarodo.exe under Wine, where the WebView2 runtime is missing: single instance,
// the empty window with the information box, the download page handed to the system's
// rundll32, the diagnostics file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDisplay } from '../display.mjs';
import { waitFor as pollUntil } from '../wait.mjs';
import { killWine, runWine } from './wine.mjs';

const EXPECTED_TEXT = 'Per ascoltare Sonvella Rarodo serve Microsoft Edge WebView2, già incluso in Windows 10 e 11.' +
  "\n\nSi aprirà la pagina per scaricarlo gratuitamente da Microsoft; poi riapri l'app.";
const PRODUCT = 'Sonvella Rarodo';
const PORT = Number(process.env.SONVELLA_INSTANCE_PORT); // the build's setting, passed by CTest
assert.ok(PORT, 'SONVELLA_INSTANCE_PORT is set');
const wineRun = process.env.WINE_RUN;
const downloadUrl = process.env.SONVELLA_DOWNLOAD_URL;

let xvfb;
let dir;
let env;
const record = () => join(dir, 'rundll32-args');
const systemRundll32 = join(process.env.WINEPREFIX, 'drive_c', 'windows', 'system32', 'rundll32.exe');

// The diagnostics file in %LocalAppData%\SonvellaRarodo of the prefix's user, or null.
function diagnosticsLog() {
  const users = join(process.env.WINEPREFIX, 'drive_c', 'users');
  for (const user of readdirSync(users)) {
    const file = join(users, user, 'AppData', 'Local', 'SonvellaRarodo', 'diagnostics.log');
    if (existsSync(file)) return readFileSync(file, 'utf8');
  }
  return null;
}

const windowsPath = (unixPath) => 'Z:' + unixPath.replaceAll('/', '\\');

// Wine starts slowly on a loaded machine.
const waitFor = (check, what) => pollUntil(check, what, { timeout: 60000, every: 200 });

function startExe() {
  // Wine would start its built-in rundll32 in place of the system directory's file, the
  // stand-in; Wine's own runs (the probe) keep the built-in one it uses while a prefix starts.
  const child = spawn(wineRun, [join(dir, 'SonvellaRarodo.exe')],
    { env: { ...env, WINEDLLOVERRIDES: 'mscoree,mshtml=;rundll32.exe=n,b' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve({ code, stderr })));
  return child;
}

const probe = async (...args) => (await runWine([process.env.SONVELLA_PROBE, ...args], env)).stdout;

async function windows() {
  const lines = (await probe('windows')).split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const primary = lines.find((l) => l.primary).primary;
  return { primary, list: lines.filter((l) => !l.primary) };
}
const ours = (list) => list.filter((w) => w.visible && w.title === PRODUCT);
const boxes = (list) => ours(list).filter((w) => w.class === '#32770');
const mainWindows = (list) => ours(list).filter((w) => w.class !== '#32770');

function hold(port) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'sonvella-exe-'));
  copyFileSync(process.env.SONVELLA_EXE, join(dir, 'SonvellaRarodo.exe'));
  // The prefix is this run's own: its rundll32 becomes the stand-in. Copies planted next to
  // the program (a search would find them first) must never run, nor a planted loader load.
  copyFileSync(systemRundll32, systemRundll32 + '.saved');
  copyFileSync(process.env.SONVELLA_STANDIN, systemRundll32);
  copyFileSync(process.env.SONVELLA_STANDIN, join(dir, 'rundll32.exe'));
  copyFileSync(process.env.SONVELLA_PLANTED_LOADER, join(dir, 'WebView2Loader.dll'));
  xvfb = await startDisplay();
  env = { ...process.env, DISPLAY: xvfb.display, WINEDEBUG: '-all', SONVELLA_RECORD: windowsPath(record()) };
  delete env.SONVELLA_GO;
});

after(async () => {
  await killWine(env);
  if (existsSync(systemRundll32 + '.saved')) renameSync(systemRundll32 + '.saved', systemRundll32);
  await xvfb?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('with the port held by another listener it exits 0 at once and shows nothing', async () => {
  const server = await hold(PORT);
  try {
    const { code, stderr } = await startExe().exited;
    assert.equal(code, 0);
    assert.equal(stderr, '', 'not even the web view layer was reached');
    assert.equal(diagnosticsLog(), null, 'only the instance holding the port writes the diagnostics file');
    assert.deepEqual(ours((await windows()).list), []);
    assert.equal(existsSync(record()), false);
  } finally {
    server.close();
  }
});

test('without the runtime: empty window and information box, then the download page, exit 0', async () => {
  for (const file of [record(), record() + '.by', record() + '.loader']) rmSync(file, { force: true });
  const exe = startExe();
  const seen = await waitFor(async () => {
    const now = await windows();
    return boxes(now.list).length === 1 && mainWindows(now.list).length === 1 ? now : null;
  }, 'the window and the box');

  const [main] = mainWindows(seen.list);
  const [width, height] = [main.rect[2] - main.rect[0], main.rect[3] - main.rect[1]];
  assert.deepEqual([width, height], [400, 640]);
  assert.deepEqual([main.rect[0], main.rect[1]],
    [Math.trunc((seen.primary[0] - 400) / 2), Math.trunc((seen.primary[1] - 640) / 2)], 'centred on the primary screen');
  assert.deepEqual(main.children, [], 'empty');

  const [box] = boxes(seen.list);
  assert.ok(box.children.some((c) => c.class === 'Static' && c.text === EXPECTED_TEXT), JSON.stringify(box.children));
  assert.deepEqual(box.children.filter((c) => c.class === 'Button').map((c) => c.text), ['OK']);
  assert.equal(seen.list.some((w) => w.class === 'SonvellaRarodoTray'), false, 'no tray icon window');
  assert.equal(existsSync(record()), false, 'the browser waits for the box');

  await probe('dismiss', PRODUCT);
  const { code } = await exe.exited;
  assert.equal(code, 0);
  await waitFor(() => existsSync(record()), 'the stand-in rundll32');
  assert.deepEqual(readFileSync(record(), 'utf8').split('\0').slice(0, -1), ['url.dll,FileProtocolHandler', downloadUrl]);
  assert.equal(readFileSync(record() + '.by', 'utf8').toLowerCase(), 'c:\\windows\\system32\\rundll32.exe',
    'the system directory\'s rundll32, never the one next to the program');
  assert.equal(existsSync(record() + '.loader'), false, 'the WebView2Loader.dll next to the program was never loaded');
  assert.deepEqual(ours((await windows()).list), [], 'the window ended with the process');

  // What a listener would send us: the failed step with its code, no addresses.
  const log = diagnosticsLog();
  assert.ok(log, 'the diagnostics file exists');
  for (const expected of [/ Sonvella Rarodo \d+\.\d+\.\d+\S* started\n/, /profile folder: C:\\.*\\SonvellaRarodo\\WebView2\n/,
    /no WebView2 runtime found\n/, /The WebView2 runtime could not be started \(0x8[0-9a-f]{7}\)\n/,
    /no web view: the download message is shown/]) {
    assert.match(log, expected);
  }
  assert.doesNotMatch(log, /https?:/, 'no addresses');
});

test('two launches at once leave exactly one running', async () => {
  rmSync(record(), { force: true });
  const first = startExe();
  const second = startExe();
  const quick = await Promise.race([first.exited.then((r) => ({ ...r, which: first })),
    second.exited.then((r) => ({ ...r, which: second }))]);
  assert.equal(quick.code, 0);
  const other = quick.which === first ? second : first;
  const seen = await waitFor(async () => {
    const now = await windows();
    return boxes(now.list).length >= 1 ? now : null;
  }, 'the box of the one that runs');
  assert.equal(boxes(seen.list).length, 1);
  assert.equal(mainWindows(seen.list).length, 1);
  assert.equal(other.exitCode, null, 'the other one is still running');
  // A box seen the moment it appears may not be found by the next run of the probe yet.
  await waitFor(() => probe('dismiss', PRODUCT).then(() => true), 'the box to be dismissed')
    .catch(async (e) => assert.fail(`${e.message}; ours: ${JSON.stringify(ours((await windows()).list))}; ` +
      `the other ${other.exitCode === null ? 'still runs' : `exited ${other.exitCode}`}`));
  assert.equal((await other.exited).code, 0);
});
