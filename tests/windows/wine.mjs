// Programs run in a test's Wine prefix through scripts/wine-run.sh (WINE_RUN).
import { spawn } from 'node:child_process';

const wineRun = process.env.WINE_RUN;

// A program's result counts from its exit: a Wine service it happened to start (the desktop's
// explorer, services.exe) inherits its output and may hold it open far longer.
export function runWine(args, env, { check = true, timeout = 180000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(wineRun, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill(), timeout);
    let done = false;
    const finish = (code) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      child.stdout.destroy();
      child.stderr.destroy();
      if (check && code !== 0) reject(new Error(`${args.join(' ')} exited ${code}: ${stderr}`));
      else resolve({ code, stdout, stderr });
    };
    child.on('close', (code) => finish(code));
    child.on('exit', (code) => setTimeout(() => finish(code), 300));
  });
}

export const killWine = (env) => runWine(['--kill'], env, { check: false });

// Wine's debug lines (WINEDEBUG) in the order written: "0024:fixme:shcore:Function text".
// Wine traces some calls it only pretends to make: such a line is all a test can see of them.
export function wineTrace(text) {
  return text.split('\n').map((line) => /^([0-9a-f]{4,}):(\w+):(\w+):(\S+) ?(.*)$/.exec(line)).filter(Boolean)
    .map(([, thread, level, channel, fn, message]) => ({ thread, level, channel, fn, message }));
}

// On Windows the desktop and its shell are there before any program. Under Wine the first program
// that needs the desktop starts its shell (explorer) and waits for it only so long: a shell slower
// than that, as under load, leaves a desktop without a display driver, on which every window of
// every later program fails until the prefix ends, and a desktop nothing uses closes, to be started
// again by the next program. This makes the desktop first, checks that windows can be made on it,
// and keeps it for as long as the prefix runs; a broken one is ended and made again.
export async function openDesktop(env, { tries = 3 } = {}) {
  for (let attempt = 1; ; attempt++) {
    const keeper = spawn(wineRun, [process.env.SONVELLA_PROBE, 'desktop'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    const answer = await new Promise((resolve) => {
      let out = '';
      const timer = setTimeout(() => resolve('no answer'), 60000);
      keeper.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) { clearTimeout(timer); resolve(out.trim()); }
      });
      keeper.on('exit', () => { clearTimeout(timer); resolve(out.trim() || 'exited'); });
    });
    if (answer === 'ready') {
      keeper.unref();
      keeper.stdout.unref();
      return keeper;
    }
    keeper.kill();
    await killWine(env);
    if (attempt >= tries) throw new Error(`no working Wine desktop after ${tries} tries (last: ${answer})`);
  }
}
