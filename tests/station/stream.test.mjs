import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startStation } from '../../station/server.mjs';
import { openStream, waitFor, sleep } from './helpers.mjs';

// The shipped files are 128 kbit/s constant bit rate: 16000 bytes are one second of audio.
const BYTES_PER_SECOND = 16000;
const BURST = 7;
const hasSox = spawnSync('sox', ['--version']).status === 0;

let st;
before(async () => {
  st = await startStation({ port: 0, burstSeconds: BURST });
});
after(() => st.close());
beforeEach(() => st.control('reset'));

const streamUrl = (mount = 'live', query = '?_t=1') => `${st.url}/stream/${mount}.mp3${query}`;

describe('stream', () => {
  test('sends a burst of several seconds at once, then about real time', async () => {
    const s = await openStream(streamUrl());
    assert.equal(s.status, 200);
    assert.equal(s.headers['content-type'], 'audio/mpeg');
    await waitFor(() => s.bytesUntil(Infinity) >= (BURST - 0.5) * BYTES_PER_SECOND, 'the burst');
    const burstTime = s.chunks.at(-1).at - s.openedAt;
    assert.ok(burstTime < 1500, `burst took ${burstTime} ms`);
    await sleep(3000);
    s.close();
    const seconds = s.bytesUntil(Infinity) / BYTES_PER_SECOND;
    const elapsed = (s.chunks.at(-1).at - s.openedAt) / 1000;
    // Ahead of real time by the burst, but nowhere near a free-running sender.
    assert.ok(seconds >= BURST + elapsed - 1, `${seconds} s of audio after ${elapsed} s`);
    assert.ok(seconds <= BURST + elapsed + 1.5, `${seconds} s of audio after ${elapsed} s`);
  });

  test('is whole MP3 frames that decode, whatever the query string', { skip: !hasSox && 'needs sox' }, async () => {
    const s = await openStream(streamUrl('backup', '?_t=1734567890123&x=1'));
    await waitFor(() => s.bytesUntil(Infinity) >= BURST * BYTES_PER_SECOND * 0.9, 'the burst');
    s.close();
    const data = s.bytes();
    assert.deepEqual([data[0], data[1] & 0xe0], [0xff, 0xe0], 'starts on a frame header');
    const dir = mkdtempSync(path.join(tmpdir(), 'station-'));
    try {
      // The last chunk may end inside a frame, where the client let go; the decoder judges the rest.
      writeFileSync(path.join(dir, 'got.mp3'), data);
      const r = spawnSync('sox', [path.join(dir, 'got.mp3'), '-n', 'stat'], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const length = Number(/Length \(seconds\):\s*([\d.]+)/.exec(r.stderr)[1]);
      assert.ok(Math.abs(length - data.length / BYTES_PER_SECOND) < 0.3, `decoded ${length} s`);
      assert.ok(Number(/RMS\s+amplitude:\s*([\d.]+)/.exec(r.stderr)[1]) > 0.01, 'not silence');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('mounts differ, unknown mounts and paths are 404', async () => {
    const live = await openStream(streamUrl('live'));
    const backup = await openStream(streamUrl('backup'));
    await waitFor(() => live.bytesUntil(Infinity) > 40000 && backup.bytesUntil(Infinity) > 40000, 'data');
    live.close();
    backup.close();
    assert.notDeepEqual(live.bytes().subarray(0, 40000), backup.bytes().subarray(0, 40000));
    for (const p of ['/stream/nothere.mp3', '/stream/live.ogg', '/stream/live', '/nothing']) {
      const r = await fetch(st.url + p);
      assert.equal(r.status, 404, p);
    }
  });

  test('HEAD answers the headers without a body and opens no stream', async () => {
    const r = await fetch(streamUrl(), { method: 'HEAD' });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'audio/mpeg');
    assert.equal((await r.arrayBuffer()).byteLength, 0);
    assert.equal(st.control('state').streamsTotal, 0);
  });

  test('many listeners at once each get the stream; leaving ones are forgotten without harm', async () => {
    const all = await Promise.all(Array.from({ length: 25 }, (_, i) => openStream(streamUrl(i % 2 ? 'live' : 'backup'))));
    await waitFor(() => all.every((s) => s.bytesUntil(Infinity) >= BURST * BYTES_PER_SECOND * 0.9), 'every burst');
    assert.equal(st.control('state').streamsOpen, 25);
    for (const s of all.slice(0, 20)) s.close();
    await waitFor(() => st.control('state').streamsOpen === 5, 'the listeners to be forgotten');
    const before = all[24].bytesUntil(Infinity);
    await waitFor(() => all[24].bytesUntil(Infinity) > before, 'more data for one who stayed');
    for (const s of all.slice(20)) s.close();
    await waitFor(() => st.control('state').streamsOpen === 0, 'no listeners');
  });
});

describe('stream faults', () => {
  test('drop cuts every open stream at once; the next connection plays', async () => {
    const a = await openStream(streamUrl('live'));
    const b = await openStream(streamUrl('backup'));
    await waitFor(() => a.chunks.length && b.chunks.length, 'data');
    assert.deepEqual(st.control('drop'), { ok: true, dropped: 2 });
    assert.deepEqual(await Promise.all([a.done, b.done]), ['aborted', 'aborted']);
    assert.equal(st.control('state').streamsOpen, 0);
    const c = await openStream(streamUrl());
    await waitFor(() => c.chunks.length, 'data after the drop');
    c.close();
  });

  // Streaming servers do not resume: a reconnect asking for a byte range gets the live stream afresh.
  test('a reconnect with a byte range gets a fresh 200 from the live edge, burst and all', async () => {
    const first = await openStream(streamUrl());
    await waitFor(() => first.bytesUntil(Infinity) >= BURST * BYTES_PER_SECOND * 0.9, 'the burst');
    const offset = first.bytesUntil(Infinity);
    st.control('drop');
    await first.done;
    const again = await openStream(streamUrl(), { Range: `bytes=${offset}-` });
    assert.equal(again.status, 200);
    assert.equal(again.headers['content-range'], undefined);
    assert.equal(again.headers['accept-ranges'], 'none');
    await waitFor(() => again.bytesUntil(Infinity) >= (BURST - 0.5) * BYTES_PER_SECOND, 'a new burst');
    const data = again.bytes();
    assert.deepEqual([data[0], data[1] & 0xe0], [0xff, 0xe0], 'starts on a frame header');
    again.close();
  });

  test('end finishes every open stream cleanly', async () => {
    const a = await openStream(streamUrl());
    await waitFor(() => a.chunks.length, 'data');
    assert.equal(st.control('end').ended, 1);
    assert.equal(await a.done, 'end');
  });

  test('stall keeps the connection open and silent until lifted, then pacing goes on', async () => {
    const a = await openStream(streamUrl());
    await waitFor(() => a.bytesUntil(Infinity) >= BURST * BYTES_PER_SECOND * 0.9, 'the burst');
    st.control('stall', { on: '1' });
    await sleep(150);
    const stalledAt = a.bytesUntil(Infinity);
    const late = await openStream(streamUrl());
    await sleep(1500);
    assert.equal(a.bytesUntil(Infinity), stalledAt, 'nothing sent while stalled');
    assert.equal(late.status, 200);
    assert.equal(late.chunks.length, 0, 'a new connection is stalled too');
    assert.equal(st.control('state').streamsOpen, 2);
    st.control('stall', { on: '0' });
    await waitFor(() => a.bytesUntil(Infinity) > stalledAt && late.chunks.length, 'data after the stall');
    await sleep(500);
    // No flood to make up for the stall: at most a few tenths of a second more.
    assert.ok(a.bytesUntil(Infinity) - stalledAt < 1.2 * BYTES_PER_SECOND);
    a.close();
    late.close();
  });

  test('refuse closes new stream connections without an answer, open ones go on', async () => {
    const a = await openStream(streamUrl());
    await waitFor(() => a.chunks.length, 'data');
    st.control('refuse', { on: '1' });
    await assert.rejects(openStream(streamUrl()));
    const before = a.bytesUntil(Infinity);
    await waitFor(() => a.bytesUntil(Infinity) > before, 'the open stream to go on');
    assert.equal(st.control('state').streamsRefused, 1);
    st.control('refuse', { on: '0' });
    const b = await openStream(streamUrl());
    assert.equal(b.status, 200);
    a.close();
    b.close();
  });

  test('streamstatus makes new stream requests answer that status, 0 restores them', async () => {
    for (const code of [404, 500]) {
      assert.equal(st.control('streamstatus', { code: String(code) }).ok, true);
      const r = await fetch(streamUrl());
      assert.equal(r.status, code);
      assert.equal(r.headers.get('access-control-allow-origin'), '*');
    }
    assert.equal(st.control('streamstatus', { code: 'x' }).ok, false);
    st.control('streamstatus', { code: '0' });
    const s = await openStream(streamUrl());
    assert.equal(s.status, 200);
    s.close();
  });

  test('reset lifts every fault', async () => {
    st.control('stall', { on: '1' });
    st.control('refuse', { on: '1' });
    st.control('streamstatus', { code: '500' });
    st.control('reset');
    const s = await openStream(streamUrl());
    assert.equal(s.status, 200);
    await waitFor(() => s.chunks.length, 'data');
    s.close();
  });
});
