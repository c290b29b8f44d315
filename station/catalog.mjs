// What the local station plays and announces: the mounts built from the files in audio/ (read
// only when a station starts), the playlist, the hostile texts and the now-playing record.
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { splitFrames } from './mp3.mjs';

export const HERE = path.dirname(fileURLToPath(import.meta.url));

export const SONGS = [
  { title: 'Alba sul porto', artist: 'I Fari di Levante', album: 'Lungomare', cover: 1 },
  { title: 'Ponte di vetro', artist: 'Marta Ceriale', album: 'Trasparenze', cover: 2 },
  { title: "Sera d'agosto", artist: 'Quartetto Brezza', album: 'Estate lenta', cover: 3 },
  { title: 'Ritorno a Vellano', artist: 'Nino Castellari', album: 'Strade bianche', cover: 4 },
  { title: 'Corsa di notte', artist: 'Le Lanterne', album: 'Fuori orario', cover: 5 },
];
export const COVER_COUNT = 5;

export const HOSTILE_TITLE = (() => {
  const head = '<img src="x" onerror="window.__hostile=1"><b>Titolo</b><script>window.__hostile=2</script> ';
  return head + 'L'.repeat(5000 - head.length);
})();
export const HOSTILE_ARTIST = '\u202eArtista\u200f \u0000<i onmouseover="window.__hostile=3">&amp; amici</i>\u200f\u202c';

export const API_MODES = ['normal', 'slow', 'invalid', 'html', 'nosong', 'empty', 'placeholder', 'nonmp3', 'many', 'hostile',
  'numbers', 'arraylike'];
const PLACEHOLDER_PATHS = ['/media/Generic_Song_cover.jpg', '/media/album_art.png', '/static/img/cover.png'];

// Each mount loops the tracks in its own order, so a listener can tell the mounts apart.
const MOUNT_ORDERS = {
  live: (i) => i,
  backup: (i, n) => n - 1 - i,
  hifi: (i, n) => (i + 1) % n,
  mobile: (i, n) => (i + 2) % n,
  relay: (i, n) => (i + 3) % n,
};
export const MOUNT_NAMES = Object.keys(MOUNT_ORDERS);

function loadTrack(file) {
  const frames = splitFrames(readFileSync(file));
  if (frames.length === 0) throw new Error(`${file}: no MP3 frames`);
  return frames;
}

function buildMount(tracks, order) {
  const frames = tracks.map((_, i) => tracks[order(i, tracks.length)]).flat();
  const starts = [];
  let t = 0;
  for (const f of frames) {
    starts.push(t);
    t += f.duration;
  }
  return { frames, starts, loopSeconds: t };
}

// The mounts by name: { frames, starts (seconds), loopSeconds }. Read once, on first use.
let mounts = null;
export function loadMounts() {
  if (!mounts) {
    const dir = path.join(HERE, 'audio');
    const tracks = readdirSync(dir).filter((f) => f.endsWith('.mp3')).sort().map((f) => loadTrack(path.join(dir, f)));
    mounts = Object.fromEntries(Object.entries(MOUNT_ORDERS).map(([name, order]) => [name, buildMount(tracks, order)]));
  }
  return mounts;
}

// The mounts the record lists in an API mode; `base` is the station's own address.
function mountList(mode, base, normalMounts) {
  const mount = (name, format, extra = {}) => ({ name, url: `${base}/stream/${name}.mp3`, format, bitrate: 128, ...extra });
  if (mode === 'nonmp3') {
    return [
      { name: 'live-aac', url: `${base}/stream/live.aac`, format: 'AAC', bitrate: 96 },
      { name: 'live-ogg', url: `${base}/stream/live.ogg`, format: 'OGG', bitrate: 112 },
    ];
  }
  if (mode === 'many') {
    return [
      { name: 'hifi-aac', url: `${base}/stream/hifi.aac`, format: 'AAC', bitrate: 256 },
      { name: 'hifi-ogg', url: `${base}/stream/hifi.ogg`, format: 'OGG', bitrate: 192 },
      mount('live', 'MP3', { is_default: true }),
      { name: 'opus', url: `${base}/stream/live.opus`, format: 'Opus', bitrate: 64 },
      mount('backup', 'mp3'),
      { name: 'flac', url: `${base}/stream/live.flac`, format: 'FLAC', bitrate: 900 },
      mount('hifi', 'Mp3', { bitrate: 128 }),
      { name: 'vorbis', url: `${base}/stream/live.oga`, format: 'vorbis', bitrate: 128 },
      { name: 'nourl', format: 'MP3', bitrate: 128 },
      { name: 'noformat', url: `${base}/stream/relay.mp3`, bitrate: 128 },
      mount('mobile', 'MP3', { bitrate: 64 }),
      { name: 'aacplus', url: `${base}/stream/mobile.aac`, format: 'AAC+', bitrate: 48 },
    ];
  }
  return normalMounts.map((name, i) => mount(name, 'MP3', i === 0 ? { is_default: true } : {}));
}

// The now-playing record. `turn` counts the requests answered in placeholder mode.
export function nowPlayingRecord({ mode, song, base, code, normalMounts, songSeconds, elapsed, listeners, turn }) {
  let s = song;
  if (mode === 'empty') s = { title: '', artist: '', album: '', art: '' };
  if (mode === 'placeholder') s = { ...s, art: base + PLACEHOLDER_PATHS[turn % PLACEHOLDER_PATHS.length] };
  if (mode === 'hostile') s = { title: HOSTILE_TITLE, artist: HOSTILE_ARTIST, album: '<u>album</u>', art: s.art };
  if (mode === 'numbers') s = { title: 1999, artist: 0, album: 7, art: s.art };
  const body = {
    station: {
      name: 'Sonvella Rarodo',
      shortcode: code,
      description: 'Sempre accesa, sempre con te',
      listen_url: `${base}/stream/live.mp3`,
      // An object posing as a list: a loop up to its length would never end.
      mounts: mode === 'arraylike' ? { length: 4294967295 } : mountList(mode, base, normalMounts),
    },
    now_playing: { elapsed, remaining: songSeconds - elapsed, duration: songSeconds },
    listeners: { current: listeners },
    is_online: true,
  };
  if (mode !== 'nosong') body.now_playing.song = s;
  return body;
}
