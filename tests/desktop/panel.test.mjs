// The real player under a real panel from Debian (xfce4-panel with its Status Tray, which is
// its own StatusNotifierWatcher) and a real window manager: everything is judged from what
// is drawn on the screen, read back as pixels or with OCR, and driven with the pointer.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStation } from '../../station/server.mjs';
import { startDesktop, waitFor, playerWindows, screenshot, run, assertNoPlayerRunning, launchPlayer } from './session.mjs';
import { PANEL_SIZE, grab, drawnIcon, startPanel } from './panel.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const EXE = process.env.SONVELLA_EXE;
const SHOTS = process.env.SONVELLA_SCREENSHOTS ?? path.join(ROOT, 'build', 'screenshots');
const PORT = 47880; // the demo build's station address
const SCREEN = { width: 1280, height: 800 }; // the session's display
// Plain words, so that OCR reads them back whole.
const SONG = { artist: 'Coro Alpino', title: 'Notte di Luna' };
const TRACK = `${SONG.artist} \u2013 ${SONG.title}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Mean difference per colour channel (0 to 255) between the drawn icon and one of the tray
// icon's images (the panel picks one by size) over the panel's background, scaled to the drawn
// size: the best of the images, of a few sizes and of places around the box, as the box misses
// the faintest edge pixels.
async function differenceFromTrayIcon(env, icon) {
  const margin = 2;
  const area = { x: icon.x - margin, y: icon.y - margin, width: icon.width + 2 * margin, height: icon.height + 2 * margin };
  const drawn = await grab(env, area);
  const bg = `#${icon.background.toString(16).padStart(6, '0')}`;
  const { stdout: sizes } = await run('identify', ['-format', '%w\n', `${ROOT}/resources/tray.ico`]);
  const images = String(sizes).trim().split('\n').length;
  let best = Infinity;
  for (let image = 0; image < images; image++) {
    for (let grow = -1; grow <= 2; grow++) {
      const w = icon.width + grow, h = icon.height + grow;
      const { stdout: expected } = await run('convert', [`${ROOT}/resources/tray.ico[${image}]`, '-trim', '+repage',
        '-resize', `${w}x${h}!`, '-background', bg, '-flatten', '-depth', '8', 'rgb:-'],
      { encoding: 'buffer', maxBuffer: 1 << 20 });
      for (let dy = 0; dy + h <= area.height; dy++)
        for (let dx = 0; dx + w <= area.width; dx++) {
          let sum = 0;
          for (let y = 0; y < h; y++)
            for (let x = 0; x < w; x++)
              for (let c = 0; c < 3; c++)
                sum += Math.abs(drawn.rgb[((y + dy) * area.width + x + dx) * 3 + c] - expected[(y * w + x) * 3 + c]);
          best = Math.min(best, sum / (w * h * 3));
        }
    }
  }
  return best;
}

// Words OCR reads in a region of the screen, with their places on the screen: one list per
// reading, as light text on dark (tooltips) and dark text on light (menus) each read best
// turned into black on white.
async function readWords(env, region, name) {
  const file = path.join(SHOTS, `panel-${name}.png`);
  await mkdir(SHOTS, { recursive: true });
  await run('import', ['-window', 'root', '-crop', `${region.width}x${region.height}+${region.x}+${region.y}`,
    '+repage', file], { env });
  const readings = [];
  for (const negate of [false, true]) {
    // Small UI text reads far better three times larger; the threshold keeps greyed text.
    const big = path.join(env.HOME, `${name}-ocr.png`);
    await run('convert', [file, '-colorspace', 'Gray', ...(negate ? ['-negate'] : []), '-resize', '300%',
      '-threshold', '80%', big], { env });
    const { stdout } = await run('tesseract', [big, '-', '--psm', '11', 'tsv'], { env, maxBuffer: 1 << 22 });
    readings.push(stdout.split('\n').slice(1).map((line) => line.split('\t'))
      .filter((f) => f.length === 12 && f[11].trim())
      .map((f) => ({
        text: f[11].trim(),
        x: region.x + Math.round((Number(f[6]) + Number(f[8]) / 2) / 3),
        y: region.y + Math.round((Number(f[7]) + Number(f[9]) / 2) / 3),
      })));
  }
  return readings;
}

// Letters and digits only, with the shapes OCR confuses made one.
const letters = (s) => s.toLowerCase().replace(/[^a-z0-9]/g, '').replace(/[l1]/g, 'i').replace(/0/g, 'o');
// The reading (words in order) that holds all of texts, ignoring what OCR confuses or drops.
const reading = (readings, ...texts) =>
  readings.find((words) => texts.every((t) => letters(words.map((w) => w.text).join(' ')).includes(letters(t))));
const word = (words, text) => words.find((w) => letters(w.text).includes(letters(text)));

describe('desktop player under xfce4-panel', { skip: EXE ? false : 'SONVELLA_EXE is not set' }, () => {
  let station, desk, panel, app, icon, centre;
  const mapped = async () => (await playerWindows(desk.env)).some((w) => w.mapped);
  const strip = () => grab(desk.env, { x: 0, y: 0, width: SCREEN.width, height: PANEL_SIZE });
  const pointAway = () => run('xdotool', ['mousemove', '640', '790'], { env: desk.env });

  before(async () => {
    await assertNoPlayerRunning();
    station = await startStation({ port: PORT });
    station.control('song', SONG);
    desk = await startDesktop();
    panel = await startPanel(desk, SCREEN.width);
    app = launchPlayer(EXE, desk.env);
  });

  after(async () => {
    if (app && app.exitCode === null && app.signalCode === null) {
      app.kill('SIGKILL');
      await app.exited;
      if (app.output.trim()) process.stderr.write(`player output:\n${app.output}\n`);
    }
    panel?.stop();
    await desk?.stop();
    await station?.close();
  });

  it('draws the tray icon in the panel', async () => {
    icon = await waitFor(async () => {
      const found = drawnIcon(await strip());
      return found && found.width >= 12 && found.height >= 12 ? found : null;
    }, 'an icon in the panel', 90000);
    centre = { x: icon.x + Math.floor(icon.width / 2), y: icon.y + Math.floor(icon.height / 2) };
    const difference = await differenceFromTrayIcon(desk.env, icon);
    process.stdout.write(`# icon drawn at ${icon.x},${icon.y}, ${icon.width}x${icon.height} px, ` +
      `mean difference from the tray icon ${difference.toFixed(1)}/255\n`);
    assert.ok(difference < 12, `the drawn icon differs from the tray icon by ${difference.toFixed(1)} per channel`);
  });

  it('draws the song as the tooltip\'s title and the product name under it', async () => {
    await waitFor(mapped, 'the player window');
    const region = { x: 0, y: PANEL_SIZE, width: 420, height: 160 };
    const words = await waitFor(async () => {
      // A tooltip comes after the pointer rests on the icon; moving in again asks anew.
      await pointAway();
      await run('xdotool', ['mousemove', String(centre.x), String(centre.y)], { env: desk.env });
      await sleep(1500);
      return reading(await readWords(desk.env, region, 'tooltip'), TRACK, 'Sonvella Rarodo');
    }, 'the song in the drawn tooltip', 90000);
    const song = word(words, 'Luna');
    const product = word(words, 'Rarodo');
    assert.ok(song.y < product.y, 'the song above the product name');
    await pointAway();
  });

  // Right-clicks the icon until OCR reads all of texts in the drawn menu, which stays open;
  // the words read.
  const openMenu = (name, ...texts) => waitFor(async () => {
    await run('xdotool', ['mousemove', String(centre.x), String(centre.y), 'click', '3'], { env: desk.env });
    await sleep(1500);
    const found = reading(await readWords(desk.env, { x: 0, y: PANEL_SIZE, width: 420, height: 320 }, name), ...texts);
    if (!found) await run('xdotool', ['key', 'Escape'], { env: desk.env });
    return found;
  }, `${texts.map((t) => `"${t}"`).join(', ')} in the drawn menu`, 60000);

  it('opens the menu on a right click, with the song in its first line, and closes it', async () => {
    const words = await openMenu('menu', TRACK, 'Pausa', 'Mostra il player', 'Esci');
    const song = word(words, 'Luna');
    assert.ok(words.every((w) => w.y >= song.y - 4), 'the song is the first line');
    await run('xdotool', ['key', 'Escape'], { env: desk.env });
  });

  it('hides and shows the window with left clicks on the drawn icon', async () => {
    assert.ok(await mapped(), 'shown before');
    await run('xdotool', ['mousemove', String(centre.x), String(centre.y), 'click', '1'], { env: desk.env });
    await waitFor(async () => !(await mapped()), 'the window to hide');
    await run('xdotool', ['mousemove', String(centre.x), String(centre.y), 'click', '1'], { env: desk.env });
    await waitFor(mapped, 'the window to show');
    await pointAway();
  });

  it('quits from "Esci" in the drawn menu: status 0 and the icon gone from the panel', async () => {
    const esci = word(await openMenu('menu-quit', 'Esci'), 'Esci');
    await screenshot(desk.env, path.join(SHOTS, 'panel.png'));
    await run('xdotool', ['mousemove', String(esci.x), String(esci.y), 'click', '1'], { env: desk.env });
    const end = await Promise.race([app.exited, sleep(20000).then(() => 'still running')]);
    assert.deepEqual(end, { code: 0, signal: null }, app.output);
    await pointAway();
    await waitFor(async () => drawnIcon(await strip()) === null, 'the icon to leave the panel', 20000);
  });
});
