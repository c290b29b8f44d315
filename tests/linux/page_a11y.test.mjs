// The browser tests' accessibility checks in the Linux build's engine: the built page in the
// player's own WebKitGTK view (tests/linux/page_probe.cpp) on a private display with a sound
// server, axe-core's WCAG 2.1 A/AA and best-practice rules in each state, and a long title
// opened by the focus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import readline from 'node:readline';
import { buildPage, Station, TEXT, screenshotPath } from '../browser/harness.mjs';
import { AXE_SOURCE, RULE_SETS, LONG_SONG, pageAxe } from '../browser/a11y-checks.mjs';
import { startDesktop, screenshot } from '../desktop/session.mjs';

const PROBE = process.env.SONVELLA_PAGE_PROBE;

let desktop;
let probe;
before(async () => {
  assert.ok(PROBE, 'SONVELLA_PAGE_PROBE: the probe the Linux tests build (ctest sets it)');
  desktop = await startDesktop();
  probe = startProbe();
});
after(async () => {
  await probe?.close();
  await desktop?.stop();
});

// The one probe process: pages loaded in the view, and questions answered from inside them.
function startProbe() {
  const dir = mkdtempSync(join(tmpdir(), 'sv-page-probe-'));
  const child = spawn(PROBE, [join(dir, 'data')], { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const answers = new Map();
  let onLoaded = null;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      const a = JSON.parse(JSON.parse(line));
      if (a.loaded) onLoaded?.();
      else answers.get(a.id)?.(a);
    } catch { /* a report not meant for us */ }
  });
  const send = (command) => child.stdin.write(`${JSON.stringify(command)}\n`);
  const run = (script) => send({ script });
  let next = 0;
  // The value of an expression (a promise is waited for), or undefined after `ms`.
  const ask = (expr, ms = 20000) => new Promise((resolve, reject) => {
    const id = ++next;
    const timer = setTimeout(() => { answers.delete(id); resolve(undefined); }, ms);
    answers.set(id, (a) => {
      clearTimeout(timer);
      answers.delete(id);
      if ('e' in a) reject(new Error(`${expr.slice(0, 80)}: ${a.e}`));
      else resolve(a.v);
    });
    run(`Promise.resolve().then(() => (${expr})).then((v) => report(JSON.stringify({ id: ${id}, v })),`
      + ` (e) => report(JSON.stringify({ id: ${id}, e: String(e) })))`);
  });
  const until = async (expr, what, timeout = 30000) => {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (await ask(expr, 1000).catch(() => false)) return;
      await new Promise((r) => setTimeout(r, 200));
    }
    throw new Error(`WebKitGTK: ${what} within ${timeout} ms; probe exit ${child.exitCode}; stderr: ${stderr.slice(-500)}`);
  };
  return {
    ask,
    until,
    async load(html) {
      writeFileSync(join(dir, 'page.html'), html);
      const loaded = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`WebKitGTK: no page loaded; stderr: ${stderr.slice(-500)}`)), 30000);
        onLoaded = () => { clearTimeout(timer); onLoaded = null; resolve(); };
      });
      send({ page: join(dir, 'page.html') });
      await loaded;
    },
    axe: async () => {
      run(AXE_SOURCE);
      return ask(`(${pageAxe})(${JSON.stringify(RULE_SETS)})`, 60000);
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A station of the case's own, set up by prepare; close: shut once the page is built against
// it. The page is left with nothing playing.
async function withProbe({ prepare, close = false } = {}, fn) {
  const station = await Station.start({ songSeconds: 3600 });
  await prepare?.(station);
  const html = buildPage(station.url);
  if (close) await station.close();
  try {
    await probe.load(html);
    await fn(probe, station);
  } finally {
    await probe.load('<!doctype html><title>-</title>');
    if (!close) await station.close();
  }
}

const statusIs = (text) => `document.getElementById('status').textContent === ${JSON.stringify(text)}`;
const hasClass = (word) => `document.getElementById('card').classList.contains(${JSON.stringify(word)})`;
const titleIs = (text) => `document.getElementById('title').textContent === ${JSON.stringify(text)}`;

test('WebKitGTK: no WCAG 2.1 A/AA or best-practice violation, and the controls say their state, in every state', async (t) => {
  const cases = [
    ['connecting', { prepare: (st) => st.control('stall', { on: '1' }) }, (p) => p.until(hasClass('loading'), 'loading'), 'true'],
    ['playing', {}, (p) => p.until(statusIs(TEXT.live), TEXT.live), 'true'],
    ['paused', {}, async (p) => {
      await p.until(statusIs(TEXT.live), TEXT.live);
      await p.ask("document.getElementById('play').click()");
      await p.until(statusIs(TEXT.paused), TEXT.paused);
    }, 'false'],
    ['long texts', { prepare: (st) => st.control('song', LONG_SONG) },
      (p) => p.until(`${statusIs(TEXT.live)} && ${titleIs(LONG_SONG.title)}`, 'the long song playing'), 'true'],
    ['station unreachable', { close: true }, (p) => p.until(statusIs(TEXT.restoring), TEXT.restoring, 40000), 'true'],
  ];
  for (const [name, setup, reach, pressed] of cases) {
    await t.test(name, () => withProbe(setup, async (p) => {
      await reach(p);
      await new Promise((r) => setTimeout(r, 400)); // the fit run 300 ms after load
      const seen = await p.ask("[document.getElementById('card').className, document.getElementById('status').textContent]");
      assert.deepEqual(await p.axe(), [], JSON.stringify(seen));
      assert.deepEqual(await p.ask("['play', 'vol'].map((id) => document.getElementById(id)).map((e) => e.getAttribute('aria-pressed') || e.getAttribute('aria-valuetext'))"),
        [pressed, '90 %'], JSON.stringify(seen));
    }));
  }
});

test('WebKitGTK: a focused long title shows more of itself and the card stays in the window', () => withProbe({ prepare: (st) => st.control('song', LONG_SONG) }, async (p) => {
  await p.until(titleIs(LONG_SONG.title), 'the long title');
  await new Promise((r) => setTimeout(r, 400));
  const look = `(() => {
    const el = document.getElementById('title');
    const r = document.getElementById('card').getBoundingClientRect();
    return { focused: document.activeElement === el, tabIndex: el.tabIndex, shown: el.clientHeight, full: el.scrollHeight, top: r.top, bottom: r.bottom, win: innerHeight };
  })()`;
  const cut = await p.ask(look);
  assert.ok(cut.tabIndex === 0 && cut.full > cut.shown + 1, JSON.stringify(cut));
  await p.ask("document.getElementById('title').focus()");
  const open = await p.ask(look);
  assert.ok(open.focused && open.shown > cut.shown, JSON.stringify([cut, open]));
  assert.ok(open.top >= 0 && open.bottom <= open.win, JSON.stringify(open));
  await screenshot(desktop.env, screenshotPath('a11y-webkitgtk-long-title-focused.png'));
}));
