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
