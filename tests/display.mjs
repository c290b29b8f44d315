// A private virtual display for a test run, from scripts/with-xvfb.sh: it gives up with a
// clear error when Xvfb does not start, and the display ends with stop() or, should this
// process die first, when the helper's input closes.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const helper = new URL('../scripts/with-xvfb.sh', import.meta.url).pathname;

export async function startDisplay({ screen = '1280x1024x24' } = {}) {
  const child = spawn('sh', [helper, 'sh', '-c', 'echo "$DISPLAY"; exec cat >/dev/null'],
    { env: { ...process.env, SONVELLA_XVFB_SCREEN: screen }, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const display = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => { lines.close(); resolve(line.trim()); });
    child.once('exit', (code) => reject(new Error(`no virtual display (exit ${code}): ${log.trim()}`)));
  });
  const stop = async () => {
    child.stdin.end();
    child.kill('SIGTERM');
    await exited;
  };
  return { display, stop };
}
