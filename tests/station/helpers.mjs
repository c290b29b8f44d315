import http from 'node:http';

// Opens a stream with a raw request so the test sees every chunk with its arrival time.
// Resolves once the headers are in; `done` settles with how the response finished.
export function openStream(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers }, (res) => {
      const s = {
        res,
        req,
        status: res.statusCode,
        headers: res.headers,
        chunks: [],
        openedAt: Date.now(),
        bytes() {
          return Buffer.concat(this.chunks.map((c) => c.data));
        },
        bytesUntil(ms) {
          return this.chunks.filter((c) => c.at - this.openedAt <= ms).reduce((n, c) => n + c.data.length, 0);
        },
        close() {
          req.destroy();
        },
      };
      res.on('data', (data) => s.chunks.push({ at: Date.now(), data }));
      s.done = new Promise((done) => {
        res.on('end', () => done('end'));
        res.on('error', () => done('error'));
        res.on('aborted', () => done('aborted'));
        res.on('close', () => done(res.complete ? 'end' : 'aborted'));
      });
      resolve(s);
    });
    req.on('error', reject);
  });
}

export { waitFor, sleep } from '../wait.mjs';
