// A real panel from Debian on a private desktop session: xfce4-panel along the top edge with
// only its Status Tray (its own StatusNotifierWatcher), and xfwm4 as the window manager.
import { spawn } from 'node:child_process';
import { mkdir, writeFile, readFile } from 'node:fs/promises';
import path from 'node:path';
import { waitFor, run } from './session.mjs';

export const PANEL_SIZE = 32;

const PANEL_CONFIG = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="${PANEL_SIZE}"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
`;

// Raw RGB pixels of a region of the screen.
export async function grab(env, { x, y, width, height }) {
  const file = path.join(env.HOME, 'grab.png');
  await run('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '+repage', file], { env });
  const { stdout } = await run('convert', [file, '-depth', '8', 'rgb:-'], { encoding: 'buffer', maxBuffer: 1 << 24 });
  return { width, height, rgb: stdout };
}

// The box around every pixel of the panel strip that is not its background (its most common
// colour): with only the Status Tray on the panel, that is the drawn icon, or null.
export function drawnIcon(strip) {
  const key = (i) => strip.rgb.readUIntBE(i * 3, 3);
  const counts = new Map();
  for (let i = 0; i < strip.width * strip.height; i++) counts.set(key(i), (counts.get(key(i)) ?? 0) + 1);
  const background = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  let box = null;
  for (let y = 0; y < strip.height; y++)
    for (let x = 0; x < strip.width; x++) {
      const i = y * strip.width + x;
      const [r, g, b] = strip.rgb.subarray(i * 3, i * 3 + 3);
      const [br, bg, bb] = [background >> 16, (background >> 8) & 255, background & 255];
      if (Math.abs(r - br) + Math.abs(g - bg) + Math.abs(b - bb) < 24) continue;
      box = box ?? { left: x, top: y, right: x, bottom: y };
      box.left = Math.min(box.left, x); box.right = Math.max(box.right, x);
      box.top = Math.min(box.top, y); box.bottom = Math.max(box.bottom, y);
    }
  if (!box) return null;
  return { x: box.left, y: box.top, width: box.right - box.left + 1, height: box.bottom - box.top + 1, background };
}

// Starts the settings daemon, the window manager and the panel on the session desk (from
// startDesktop) and waits until the panel is drawn. Returns stop(), which ends them.
export async function startPanel(desk, screenWidth) {
  const helpers = [];
  const helper = (cmd, args) => helpers.push(spawn(cmd, args, { env: desk.env, stdio: 'ignore' }));
  const stop = () => {
    for (const child of helpers.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
  };
  const hasOwner = async (name) => (await run('dbus-send', ['--session', '--print-reply',
    '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
  { env: desk.env })).stdout.includes('true');
  try {
    const conf = path.join(desk.env.XDG_CONFIG_HOME, 'xfce4', 'xfconf', 'xfce-perchannel-xml');
    await mkdir(conf, { recursive: true });
    await writeFile(path.join(conf, 'xfce4-panel.xml'), PANEL_CONFIG);
    // The settings daemon of our own, with our home: started by the bus, it would get the bus's.
    const service = await readFile('/usr/share/dbus-1/services/org.xfce.Xfconf.service', 'utf8');
    helper(service.match(/^Exec=(\S+)/m)[1], []);
    await waitFor(() => hasOwner('org.xfce.Xfconf'), 'the Xfce settings daemon', 60000);
    helper('xfwm4', ['--compositor=off']);
    helper('xfce4-panel', []);
    // The panel is up once its watcher is on the bus, drawn once its strip has a colour of its own.
    await waitFor(() => hasOwner('org.kde.StatusNotifierWatcher'), 'the panel\'s StatusNotifierWatcher', 60000);
    const strip = { x: 0, y: 0, width: screenWidth, height: PANEL_SIZE };
    await waitFor(async () => (await grab(desk.env, strip)).rgb.some((v) => v !== 0), 'the panel to be drawn', 60000);
  } catch (err) {
    stop();
    throw err;
  }
  return { stop };
}
