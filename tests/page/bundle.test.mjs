import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { loadEngine } from './fakes.mjs';
import { buildPage, inlineScripts } from './build.mjs';

function bundle(dir, settings, webp, png) {
  writeFileSync(join(dir, 'logo.webp'), webp);
  writeFileSync(join(dir, 'logo.png'), png);
  return buildPage({ ...settings, webp: join(dir, 'logo.webp'), png: join(dir, 'logo.png') });
}

test('the page is one document with everything inline and the settings in place', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'sv-bundle-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // Image sizes of every remainder modulo 3, so every Base64 padding case is built.
  for (const [w, p] of [[1, 2], [3, 4], [5, 6], [2999, 3000]]) {
    const webp = randomBytes(w);
    const png = randomBytes(p);
    const settings = {
      site: 'https://www.radio.test/',
      api: "https://api.radio.test/api/nowplaying/it's",
      stream: 'https://stream.radio.test/live.mp3?x=1&y=</script>',
    };
    const html = bundle(dir, settings, webp, png);
    const datas = (kind) => [...html.matchAll(new RegExp(`data:image/${kind};base64,([A-Za-z0-9+/=]*)"`, 'g'))].map((m) => m[1]);
    assert.deepEqual(datas('webp'), [webp.toString('base64'), webp.toString('base64')], `webp of ${w} bytes`);
    assert.deepEqual(datas('png'), [png.toString('base64'), png.toString('base64')], `png of ${p} bytes`);
    assert.doesNotMatch(html, /@SONVELLA_|<link|src="(?!data:)|srcset="(?!data:)|\.\.\/resources/);

    const scripts = inlineScripts(html);
    assert.equal(scripts.length, 3);
    const env = loadEngine({ source: scripts[0] });
    env.player.init(env.audio);
    env.player.play();
    assert.equal(env.requests[0].url, `${settings.api}?_=${env.clock.now}`);
    assert.equal(env.audio.src, `${settings.stream}&_t=${env.clock.now}`);
    assert.equal(env.session.metadata.artwork[0].src, 'https://www.radio.test/assets/icon-512.png');
  }
});

test('a missing setting or image stops the build', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'sv-bundle-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const settings = { site: 'a/', api: 'b', stream: 'c' };
  assert.throws(() => buildPage(settings, ['-DSITE_URL=']), /-DSITE_URL=\.\.\. is required/);
  assert.throws(() => buildPage({ ...settings, webp: join(dir, 'none.webp'), png: join(dir, 'none.png') }), /missing/);
});

test('a setting the page cannot embed stops the build with a message naming it', async (t) => {
  const good = { site: 'https://www.radio.test/', api: 'https://api.radio.test/a', stream: 'https://s.radio.test/live.mp3' };
  const breaks = [['LF', '\n'], ['CR', '\r'], ['U+2028', '\u2028'], ['U+2029', '\u2029']];
  for (const [key, name] of [['site', 'SITE_URL'], ['api', 'API_URL'], ['stream', 'STREAM_URL']]) {
    for (const [what, ch] of breaks) {
      await t.test(`${what} in ${name}`, () => {
        assert.throws(() => buildPage({ ...good, [key]: `https://x.test/a${ch}b` }),
          new RegExp(`-D${name} holds a line break`));
      });
    }
  }
  // Characters beside those are fine: U+2019 shares the first two bytes of U+2028.
  const env = loadEngine({ source: inlineScripts(buildPage({ ...good, api: 'https://api.radio.test/l\u2019è' }))[0] });
  env.player.init(env.audio);
  assert.equal(env.requests[0].url, `https://api.radio.test/l\u2019è?_=${env.clock.now}`);
});

test('the site address gets its closing "/" when it lacks one', () => {
  const html = buildPage({ site: 'https://www.radio.test/sub', api: 'https://a.test/x', stream: 'https://s.test/l.mp3' });
  const env = loadEngine({ source: inlineScripts(html)[0] });
  env.player.init(env.audio);
  assert.deepEqual(Array.from(env.session.metadata.artwork, (a) => a.src),
    ['https://www.radio.test/sub/assets/icon-512.png', 'https://www.radio.test/sub/assets/icon-192.png']);
});
