// A private desktop session for one test run: a virtual display, a session bus, a sound
// server with a null sink and a temporary home, plus the small probes the test needs.
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import dbus from 'dbus-next';
import { startDisplay } from '../display.mjs';
import { waitFor as pollUntil } from '../wait.mjs';

const run = promisify(execFile);

// The real player takes its time under Xvfb: a longer default wait than the other tests.
export const waitFor = (probe, what, timeout = 30000) => pollUntil(probe, what, { timeout, every: 100 });

function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    lines.once('line', (line) => { lines.close(); resolve(line.trim()); });
    stream.once('end', () => reject(new Error(`${what} ended before it was ready`)));
  });
}

export async function startDesktop() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'sonvella-desktop-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  await mkdir(home, { recursive: true });
  await mkdir(runtime, { mode: 0o700 });
  const children = [];
  let screen;
  const start = (cmd, args, opts) => {
    const child = spawn(cmd, args, opts);
    children.push(child);
    return child;
  };
  const stop = async () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
    }
    await screen?.stop();
    await rm(root, { recursive: true, force: true });
  };

  try {
    screen = await startDisplay({ screen: '1280x800x24' });
    const { display } = screen;

    // A fixed address, so that a bus started again is found where the first one was.
    let bus;
    const startBus = async () => {
      await rm(path.join(runtime, 'bus'), { force: true });
      bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1',
        `--address=unix:path=${path.join(runtime, 'bus')}`], { stdio: ['ignore', 'pipe', 'ignore'] });
      return firstLine(bus.stdout, 'dbus-daemon');
    };
    // The bus daemon dies as in a crash; its socket file stays behind.
    const killBus = async () => {
      const gone = new Promise((r) => bus.once('exit', r));
      bus.kill('SIGKILL');
      await gone;
    };
    const busAddress = await startBus();

    // The machine's own system bus stays out of the tests: there is none unless a test starts
    // one, with a configuration of its own, at this address.
    const systemBusAddress = `unix:path=${path.join(runtime, 'system_bus')}`;
    const startSystemBus = async () => {
      const config = path.join(root, 'system-bus.conf');
      await writeFile(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>${systemBusAddress}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
`);
      const daemon = start('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
        { stdio: ['ignore', 'pipe', 'ignore'] });
      return firstLine(daemon.stdout, 'the system bus');
    };

    const env = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      DISPLAY: display,
      GDK_BACKEND: 'x11',
      DBUS_SESSION_BUS_ADDRESS: busAddress,
      DBUS_SYSTEM_BUS_ADDRESS: systemBusAddress,
      XDG_RUNTIME_DIR: runtime,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      PULSE_SERVER: `unix:${path.join(runtime, 'pulse', 'native')}`,
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
    };
    // A build under sanitizers has its programs keep the test command's settings for them.
    for (const name of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    let sound;
    const startSound = async () => {
      sound = start('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--use-pid-file=no',
        '--load=module-null-sink sink_name=null', '--load=module-native-protocol-unix auth-anonymous=1'],
      { env, stdio: 'ignore' });
      await waitFor(() => run('pactl', ['info'], { env }).then(() => true), 'the sound server', 15000);
    };
    // The sound server dies as in a crash: no goodbye to its clients.
    const killSound = async () => {
      const gone = new Promise((r) => sound.once('exit', r));
      sound.kill('SIGKILL');
      await gone;
    };
    await startSound();

    return { root, home, env, stop, startSound, killSound, startBus, killBus, startSystemBus };
  } catch (err) {
    await stop();
    throw err;
  }
}

// State of the null sink: RUNNING while something plays into it.
export async function sinkState(env) {
  const { stdout } = await run('pactl', ['list', 'short', 'sinks'], { env });
  const line = stdout.split('\n').find((l) => l.split('\t')[1] === 'null');
  return line?.split('\t')[4];
}

// A recorder of the null sink's monitor: 16-bit mono samples at 8 kHz on its stdout.
export function monitor(env) {
  return spawn('parec', ['-d', 'null.monitor', '--raw', '--format=s16le', '--channels=1', '--rate=8000'],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
}

// The loudest sample on the null sink's monitor over ms milliseconds: 0 is silence.
export function loudness(env, ms = 500) {
  return new Promise((resolve) => {
    const rec = monitor(env);
    let max = 0;
    rec.stdout.on('data', (chunk) => {
      for (let i = 0; i + 1 < chunk.length; i += 2) max = Math.max(max, Math.abs(chunk.readInt16LE(i)));
    });
    const timer = setTimeout(() => rec.kill(), ms);
    rec.once('exit', () => { clearTimeout(timer); resolve(max); });
    rec.once('error', () => { clearTimeout(timer); resolve(0); });
  });
}

// X windows titled exactly "Sonvella Rarodo", and whether each is mapped.
export async function playerWindows(env) {
  let ids;
  try {
    ({ stdout: ids } = await run('xdotool', ['search', '--name', '^Sonvella Rarodo$'], { env }));
  } catch (err) {
    if (err.code === 1) return []; // nothing found
    throw err;
  }
  const result = [];
  for (const id of ids.split('\n').filter(Boolean)) {
    const { stdout } = await run('xwininfo', ['-id', id], { env });
    result.push({ id, mapped: /Map State: IsViewable/.test(stdout) });
  }
  return result;
}

// The one media player on the session bus (MPRIS): its bus name, its org.mpris.MediaPlayer2
// properties and its playback status; null while there is none.
export async function mediaPlayer(env) {
  const bus = dbus.sessionBus({ busAddress: env.DBUS_SESSION_BUS_ADDRESS });
  const call = async (destination, path, iface, member, signature = '', body = []) =>
    (await bus.call(new dbus.Message({ destination, path, interface: iface, member, signature, body }))).body[0];
  try {
    const names = (await call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'ListNames'))
      .filter((n) => n.startsWith('org.mpris.MediaPlayer2.'));
    if (names.length > 1) throw new Error(`more than one media player: ${names.join(', ')}`);
    if (!names.length) return null;
    const [name] = names;
    const get = (member, body) => call(name, '/org/mpris/MediaPlayer2', 'org.freedesktop.DBus.Properties', member,
      body.length === 1 ? 's' : 'ss', body);
    const props = Object.fromEntries(Object.entries(await get('GetAll', ['org.mpris.MediaPlayer2']))
      .map(([k, v]) => [k, v.value]));
    const status = (await get('Get', ['org.mpris.MediaPlayer2.Player', 'PlaybackStatus'])).value;
    return { name, props, status };
  } finally {
    bus.disconnect();
  }
}

// The WM_CLASS of an X window: its instance and class names.
export async function windowClass(env, id) {
  const { stdout } = await run('xprop', ['-id', id, 'WM_CLASS'], { env });
  const [instance, klass] = [...stdout.matchAll(/"([^"]*)"/g)].map((m) => m[1]);
  return { instance, klass };
}

export async function screenshot(env, file) {
  await mkdir(path.dirname(file), { recursive: true });
  await run('import', ['-window', 'root', file], { env });
  return file;
}

// A player already running here would make ours a second instance that quits at once.
export async function assertNoPlayerRunning() {
  const port = Number(process.env.SONVELLA_INSTANCE_PORT); // held by a running player
  if (!port) throw new Error('SONVELLA_INSTANCE_PORT is not set');
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', (err) => reject(err.code === 'EADDRINUSE'
      ? new Error(`port ${port} is taken: another player is running on this machine`) : err));
    server.listen(port, '127.0.0.1', resolve);
  });
  await new Promise((resolve) => server.close(resolve));
}

// The player, with what it writes collected in output and its end in exited.
export function launchPlayer(exe, env) {
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (b) => { child.output += b; });
  child.stderr.on('data', (b) => { child.output += b; });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

export { run };
