// What the benchmarks read about processes: their own command line, and the others' from /proc.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// The value after --name on the benchmark's command line, or fallback.
export function option(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

export function readProc(pid, file) {
  try { return readFileSync(`/proc/${pid}/${file}`, 'utf8'); } catch { return ''; }
}

function parentOf(pid) {
  const stat = readProc(pid, 'stat');
  const close = stat.lastIndexOf(')');
  return close < 0 ? -1 : Number(stat.slice(close + 2).split(' ')[1]);
}

// The process and all its descendants.
export function tree(root) {
  const all = readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
  const parents = new Map(all.map((p) => [p, parentOf(p)]));
  const out = [root];
  for (let i = 0; i < out.length; i++)
    for (const [p, pp] of parents) if (pp === out[i] && !out.includes(p)) out.push(p);
  return out.filter((p) => readProc(p, 'stat'));
}

// RSS and PSS in MB, RSS split into anonymous memory (heaps), mapped files (code, data
// files) and shared memory, and the process's short name.
export function memory(pid) {
  const status = readProc(pid, 'status');
  const kb = (field) => Number((status.match(new RegExp(`${field}:\\s+(\\d+)`)) || [0, 0])[1]) / 1024;
  const pss = Number((readProc(pid, 'smaps_rollup').match(/^Pss:\s+(\d+)/m) || [0, 0])[1]);
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile'), shmem: kb('RssShmem'),
    pss: pss / 1024, name: readProc(pid, 'comm').trim() };
}

// CPU time the process has used so far (user + system), in seconds.
export function cpuSeconds(pid) {
  const stat = readProc(pid, 'stat');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return f.length > 12 ? (Number(f[11]) + Number(f[12])) / TICK : 0;
}

// Private dirty memory of the process's anonymous mappings, heap and stacks, in MB: what the web
// engine compares with its memory limit.
export function footprint(pid) {
  let kb = 0;
  let counted = false;
  for (const line of readProc(pid, 'smaps').split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) counted = head[1] === '' || head[1] === '[heap]' || head[1].startsWith('[stack');
    else if (counted && line.startsWith('Private_Dirty:')) kb += Number(line.split(/\s+/)[1]);
  }
  return kb / 1024;
}
