// MPEG audio frames: reading a frame header and splitting a file into whole frames.

const BITRATES = {
  // kbit/s by [MPEG-1 | MPEG-2/2.5][layer 1..3][index]
  1: [
    [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
    [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
    [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
  ],
  2: [
    [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
    [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
    [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
  ],
};
const SAMPLE_RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };

// Reads the four header bytes at `at`; null when they are not a valid MPEG audio frame header.
export function parseFrameHeader(buf, at) {
  if (at + 4 > buf.length) return null;
  const b1 = buf[at + 1], b2 = buf[at + 2];
  if (buf[at] !== 0xff || (b1 & 0xe0) !== 0xe0) return null;
  const versionBits = (b1 >> 3) & 3; // 3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5
  const layerBits = (b1 >> 1) & 3; // 3 = layer I, 2 = II, 1 = III
  const bitrateIndex = b2 >> 4, rateIndex = (b2 >> 2) & 3, padding = (b2 >> 1) & 1;
  if (versionBits === 1 || layerBits === 0 || bitrateIndex === 0 || bitrateIndex === 15 || rateIndex === 3) return null;
  const layer = 4 - layerBits;
  const mpeg1 = versionBits === 3;
  const bitrate = BITRATES[mpeg1 ? 1 : 2][layer - 1][bitrateIndex] * 1000;
  const sampleRate = SAMPLE_RATES[versionBits][rateIndex];
  let length, samples;
  if (layer === 1) {
    length = (Math.floor((12 * bitrate) / sampleRate) + padding) * 4;
    samples = 384;
  } else {
    samples = layer === 3 && !mpeg1 ? 576 : 1152;
    length = Math.floor(((samples / 8) * bitrate) / sampleRate) + padding;
  }
  return { bitrate, sampleRate, layer, length, samples, duration: samples / sampleRate };
}

// Splits an MP3 file into whole frames, skipping ID3 tags and anything that is not a frame.
// A sync word counts only when the next frame's header follows where it says (or the data ends).
export function splitFrames(buf) {
  const frames = [];
  let at = 0;
  if (buf.length >= 10 && buf.toString('latin1', 0, 3) === 'ID3') {
    const size = ((buf[6] & 0x7f) << 21) | ((buf[7] & 0x7f) << 14) | ((buf[8] & 0x7f) << 7) | (buf[9] & 0x7f);
    at = 10 + size + (buf[5] & 0x10 ? 10 : 0);
  }
  while (at + 4 <= buf.length) {
    const h = parseFrameHeader(buf, at);
    if (h && at + h.length <= buf.length && (at + h.length === buf.length || parseFrameHeader(buf, at + h.length))) {
      frames.push({ data: buf.subarray(at, at + h.length), duration: h.duration });
      at += h.length;
    } else {
      at += 1;
    }
  }
  return frames;
}
