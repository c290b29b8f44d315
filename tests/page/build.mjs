// Builds the player page with page/bundle.cmake, as the build does, for the tests and benchmarks.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const repo = new URL('../..', import.meta.url).pathname;
export const LOGO_WEBP = `${repo}resources/logo.webp`;
export const LOGO_PNG = `${repo}resources/logo.png`;

// The bundler's command line; extra entries (e.g. a bad -D setting) go last and win.
function bundleArgs({ site, api, stream, webp = LOGO_WEBP, png = LOGO_PNG, output }, extra = []) {
  return [
    `-DSRC=${repo}page/src`, `-DOUTPUT=${output}`,
    `-DSITE_URL=${site}`, `-DAPI_URL=${api}`, `-DSTREAM_URL=${stream}`,
    `-DLOGO_WEBP=${webp}`, `-DLOGO_PNG=${png}`,
    ...extra,
    '-P', `${repo}page/bundle.cmake`,
  ];
}

// Runs the bundler; returns the page, or throws with the bundler's message.
export function buildPage(settings, extra = []) {
  const dir = mkdtempSync(join(tmpdir(), 'sv-page-'));
  const output = join(dir, 'player.html');
  try {
    execFileSync('cmake', bundleArgs({ ...settings, output }, extra), { stdio: 'pipe' });
    return readFileSync(output, 'utf8');
  } catch (err) {
    // CMake wraps its messages: one line, single spaces, so tests can match them.
    const said = `${err.stdout ?? ''}${err.stderr ?? ''}`.replace(/\s+/g, ' ').trim();
    throw new Error(said || err.message);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const inlineScripts = (html) => [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

// The page's scripts (engine, controller, fit) as the bundler writes them, with one-byte logos
// so it builds fast.
const pages = new Map();
export function bundledScripts({ site, api, stream }) {
  const key = JSON.stringify([site, api, stream]);
  if (!pages.has(key)) {
    const dir = mkdtempSync(join(tmpdir(), 'sv-logo-'));
    try {
      writeFileSync(join(dir, 'l.webp'), 'w');
      writeFileSync(join(dir, 'l.png'), 'p');
      const html = buildPage({ site, api, stream, webp: join(dir, 'l.webp'), png: join(dir, 'l.png') });
      pages.set(key, inlineScripts(html));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  return pages.get(key);
}

export const bundledEngine = (settings) => bundledScripts(settings)[0];
