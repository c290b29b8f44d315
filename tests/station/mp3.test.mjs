import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseFrameHeader, splitFrames } from '../../station/mp3.mjs';

const header = (b1, b2, b3 = 0x44) => Buffer.from([0xff, b1, b2, b3]);

test('frame headers give the frame length and duration of each MPEG version and layer', () => {
  const cases = [
    // [what, header, length, samples, sample rate]
    ['MPEG-1 layer III 128k 44.1k', header(0xfb, 0x90), 417, 1152, 44100],
    ['same, padded', header(0xfb, 0x92), 418, 1152, 44100],
    ['MPEG-1 layer III 320k 48k', header(0xfb, 0xe4), 960, 1152, 48000],
    ['MPEG-1 layer II 192k 48k', header(0xfd, 0xa4), 576, 1152, 48000],
    ['MPEG-1 layer I 32k 32k padded', header(0xff, 0x1a), 52, 384, 32000],
    ['MPEG-2 layer III 64k 22.05k', header(0xf3, 0x80), 208, 576, 22050],
    ['MPEG-2.5 layer III 8k 8k', header(0xe3, 0x18), 72, 576, 8000],
  ];
  for (const [what, h, length, samples, rate] of cases) {
    const got = parseFrameHeader(h, 0);
    assert.ok(got, what);
    assert.equal(got.length, length, what);
    assert.equal(got.samples, samples, what);
    assert.equal(got.sampleRate, rate, what);
    assert.equal(got.duration, samples / rate, what);
  }
});

test('headers that are not frames are refused', () => {
  const cases = [
    ['no sync', Buffer.from([0xfe, 0xfb, 0x90, 0x44])],
    ['reserved version', header(0xeb, 0x90)],
    ['reserved layer', header(0xf9, 0x90)],
    ['free bit rate', header(0xfb, 0x00)],
    ['bad bit rate', header(0xfb, 0xf0)],
    ['reserved sample rate', header(0xfb, 0x9c)],
    ['cut short', Buffer.from([0xff, 0xfb, 0x90])],
  ];
  for (const [what, h] of cases) assert.equal(parseFrameHeader(h, 0), null, what);
});

function frame(padded = false) {
  const f = Buffer.alloc(padded ? 418 : 417, 0x55);
  header(0xfb, padded ? 0x92 : 0x90).copy(f);
  return f;
}

test('a file splits into whole frames, past an ID3 tag, stray bytes and false sync words', () => {
  const tag = Buffer.concat([Buffer.from('ID3\x04\x00\x00\x00\x00\x00\x05', 'latin1'), Buffer.alloc(5)]);
  // A sync word inside junk whose "next frame" is not where it claims must not count.
  const junk = Buffer.concat([Buffer.from([0x00, 0x11]), header(0xfb, 0x90), Buffer.alloc(30)]);
  const frames = [frame(), frame(true), frame()];
  const file = Buffer.concat([tag, junk, frames[0], frames[1], frames[2]]);
  const got = splitFrames(file);
  assert.deepEqual(got.map((f) => f.data.length), [417, 418, 417]);
  for (const [i, f] of got.entries()) assert.ok(f.data.equals(frames[i]));
  assert.ok(Math.abs(got[0].duration - 1152 / 44100) < 1e-12);
});

test('a frame cut off at the end of the file is left out', () => {
  const file = Buffer.concat([frame(), frame(), frame().subarray(0, 200)]);
  assert.equal(splitFrames(file).length, 2);
});

test('the shipped audio files are MP3 frames end to end, 44.1 kHz at 128 kbit/s, a few seconds each', async () => {
  const { readdirSync, readFileSync } = await import('node:fs');
  const dir = new URL('../../station/audio/', import.meta.url);
  const names = readdirSync(dir).filter((n) => n.endsWith('.mp3'));
  assert.ok(names.length >= 3);
  for (const name of names) {
    const data = readFileSync(new URL(name, dir));
    const frames = splitFrames(data);
    assert.equal(frames.reduce((n, f) => n + f.data.length, 0), data.length, `${name} holds something besides frames`);
    const h = parseFrameHeader(frames[0].data, 0);
    assert.equal(h.sampleRate, 44100, name);
    assert.equal(h.bitrate, 128000, name);
    const seconds = frames.reduce((t, f) => t + f.duration, 0);
    assert.ok(seconds >= 3 && seconds <= 6.5, `${name}: ${seconds} s`);
  }
});
