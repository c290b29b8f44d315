// The README's pictures, made from the real player under a real panel (xfce4-panel and
// xfwm4, as in tests/desktop/panel.test.mjs) on a private desktop against the local station:
// the player window with its frame, and the tray menu opened under the panel's icon.
//
//   SONVELLA_EXE=build/linux-demo/host/SonvellaRarodo node scripts/make-screenshots.mjs DIR
//
// writes DIR/player.png and DIR/tray-menu.png (scripts/make-screenshots.sh builds and runs it).
import { mkdtemp, rm, stat } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startStation, SONGS } from '../station/server.mjs';
import { startDesktop, waitFor, sinkState, playerWindows, launchPlayer, run } from '../tests/desktop/session.mjs';
import { PANEL_SIZE, grab, drawnIcon, startPanel } from '../tests/desktop/panel.mjs';

const EXE = process.env.SONVELLA_EXE;
const [outDir] = process.argv.slice(2);
if (!EXE || !outDir) {
  console.error('usage: SONVELLA_EXE=PLAYER node scripts/make-screenshots.mjs DIR');
  process.exit(2);
}
const PORT = 47880; // the demo build's station address
const SCREEN = { width: 1280, height: 800 };
const DESKTOP_COLOUR = '#3b4a54';
const MARGIN = 12; // of desktop around the tray menu
const SONG = SONGS[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A region of the screen as a small PNG: 8-bit, no metadata, best compression.
async function shoot(env, { x, y, width, height }, file) {
  await run('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '+repage',
    '-strip', '-define', 'png:compression-level=9', '-define', 'png:exclude-chunks=date,time', file], { env });
  const { size } = await stat(file);
  console.log(`make-screenshots: ${file}, ${width}x${height} px, ${Math.round(size / 1024)} KB`);
}

// The player window with the frame the window manager drew around it: the window's parent.
async function framedWindow(env, id) {
  const info = async (window) => (await run('xwininfo', ['-id', window], { env })).stdout;
  const { stdout: tree } = await run('xwininfo', ['-tree', '-id', id], { env });
  const frame = await info(tree.match(/Parent window id: (0x[0-9a-f]+)/)[1]);
  const field = (name) => Number(frame.match(new RegExp(`${name}:\\s*(-?\\d+)`))[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

// The box of every pixel that differs between two grabs of the same region.
function changed(before, after) {
  let box = null;
  for (let y = 0; y < before.height; y++)
    for (let x = 0; x < before.width; x++) {
      const i = (y * before.width + x) * 3;
      if (before.rgb.compare(after.rgb, i, i + 3, i, i + 3) === 0) continue;
      box = box ?? { left: x, top: y, right: x, bottom: y };
      box.left = Math.min(box.left, x); box.right = Math.max(box.right, x);
      box.top = Math.min(box.top, y); box.bottom = Math.max(box.bottom, y);
    }
  return box;
}

const station = await startStation({ port: PORT });
let desk, panel, app;
const work = await mkdtemp(path.join(os.tmpdir(), 'sonvella-shots-'));
try {
  station.control('song', { title: SONG.title, artist: SONG.artist, album: SONG.album,
    art: `http://127.0.0.1:${PORT}/covers/${SONG.cover}.png` });
  desk = await startDesktop();
  const { env } = desk;
  const background = path.join(work, 'desktop.png');
  await run('convert', ['-size', `${SCREEN.width}x${SCREEN.height}`, `xc:${DESKTOP_COLOUR}`, background]);
  // display answers 1 even when it has painted the root window.
  await run('display', ['-window', 'root', background], { env }).catch(() => {});
  panel = await startPanel(desk, SCREEN.width);
  app = launchPlayer(EXE, env);
  const pointAway = () => run('xdotool', ['mousemove', String(SCREEN.width / 2), String(SCREEN.height - 10)], { env });
  const strip = { x: 0, y: 0, width: SCREEN.width, height: PANEL_SIZE };
  const icon = await waitFor(async () => {
    const found = drawnIcon(await grab(env, strip));
    return found && found.width >= 12 && found.height >= 12 ? found : null;
  }, 'the tray icon in the panel', 90000);
  await waitFor(async () => (await sinkState(env)) === 'RUNNING', 'sound', 60000);
  const [shown] = await waitFor(async () => (await playerWindows(env)).filter((w) => w.mapped), 'the player window');
  await pointAway();
  await sleep(3000); // the cover loads and the card settles
  await shoot(env, await framedWindow(env, shown.id), path.join(outDir, 'player.png'));

  // The menu over the bare desktop: the window hidden from the icon, the pointer away.
  const centre = { x: icon.x + Math.floor(icon.width / 2), y: icon.y + Math.floor(icon.height / 2) };
  await run('xdotool', ['mousemove', String(centre.x), String(centre.y), 'click', '1'], { env });
  await waitFor(async () => !(await playerWindows(env)).some((w) => w.mapped), 'the window to hide');
  const screen = { x: 0, y: 0, width: SCREEN.width, height: SCREEN.height };
  await pointAway(); // the icon's tooltip would come and go in the picture
  await sleep(1000);
  const closed = await grab(env, screen);
  await run('xdotool', ['mousemove', String(centre.x), String(centre.y), 'click', '3'], { env });
  await sleep(1500);
  await pointAway();
  await sleep(500);
  const menu = changed(closed, await grab(env, screen));
  if (!menu || menu.bottom - menu.top < 100) throw new Error('the tray menu did not open');
  // The panel strip above the menu stays in the picture, icon included.
  const left = Math.max(0, Math.min(menu.left, icon.x) - MARGIN);
  const right = Math.min(SCREEN.width - 1, Math.max(menu.right, icon.x + icon.width) + MARGIN);
  const bottom = Math.min(SCREEN.height - 1, menu.bottom + MARGIN);
  await shoot(env, { x: left, y: 0, width: right - left + 1, height: bottom + 1 }, path.join(outDir, 'tray-menu.png'));
  await run('xdotool', ['key', 'Escape'], { env });
} finally {
  if (app && app.exitCode === null && app.signalCode === null) {
    app.kill('SIGTERM');
    await Promise.race([app.exited, sleep(5000)]);
  }
  panel?.stop();
  await desk?.stop();
  await station.close();
  await rm(work, { recursive: true, force: true });
}
