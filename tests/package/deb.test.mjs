// The Debian package CPack makes from this build folder, and the install tree inside it:
// the control fields, the files a desktop needs, and Debian's validators on them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const env = process.env;
const NAME = env.SONVELLA_PACKAGE_NAME;
const VERSION = env.SONVELLA_VERSION;
const APP_ID = env.SONVELLA_APP_ID;
const ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512];

let dir;
let deb;
let tree;

const run = (program, args, options = {}) =>
  execFileSync(program, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });

// The key file's [Desktop Entry] group as an object (locale keys kept as written).
function desktopEntry(path) {
  const entry = {};
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    const m = /^([A-Za-z0-9-]+(?:\[[^\]]+\])?)=(.*)$/.exec(line);
    if (m) entry[m[1]] = m[2];
  }
  return entry;
}

function pngSize(path) {
  const data = readFileSync(path);
  assert.equal(data.toString('latin1', 1, 4), 'PNG', `${path} is a PNG`);
  return [data.readUInt32BE(16), data.readUInt32BE(20)];
}

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'sonvella-deb-'));
  run(env.CPACK, ['-G', 'DEB', '-B', join(dir, 'out')], { cwd: env.SONVELLA_BUILD });
  const debs = readdirSync(join(dir, 'out')).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package: ${debs}`);
  deb = join(dir, 'out', debs[0]);
  tree = join(dir, 'tree');
  run(env.DPKG_DEB, ['-x', deb, tree]);
});

after(() => rmSync(dir, { recursive: true, force: true }));

test('file name and control fields; the library dependencies are computed from the executable', () => {
  assert.equal(deb.split('/').pop(), `${NAME}_${VERSION}_amd64.deb`);
  const field = (f) => run(env.DPKG_DEB, ['-f', deb, f]).trim();
  assert.equal(field('Package'), NAME);
  assert.equal(field('Version'), VERSION);
  assert.equal(field('Architecture'), 'amd64');
  assert.equal(field('Section'), 'sound');
  const depends = field('Depends').split(/,\s*/);
  // dpkg-shlibdeps writes the versions the linked symbols need; from Debian 13 on, libraries
  // rebuilt for 64-bit time carry a t64 suffix
  for (const lib of ['libc6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libglib2.0-0', 'libstdc++6']) {
    const named = new RegExp(`^${lib.replace(/[.+]/g, '\\$&')}(t64)? \\(>= `);
    assert.ok(depends.some((d) => named.test(d)), `${lib} with a version in ${depends}`);
  }
});

// Whether a font file's character set (as fc-query prints it: hex code points and ranges) holds c.
function fontHas(file, c) {
  const charset = spawnSync('fc-query', ['-f', '%{charset}\n', file], { encoding: 'utf8' }).stdout ?? '';
  return charset.split(/\s+/).filter(Boolean).some((part) => {
    const [from, to = from] = part.split('-').map((h) => parseInt(h, 16));
    return from <= c && c <= to;
  });
}

test('recommends a sound sink and a font package that draws the pause and play signs', () => {
  const groups = run(env.DPKG_DEB, ['-f', deb, 'Recommends']).trim().split(/,\s*/).map((g) => g.split(/\s*\|\s*/));
  assert.deepEqual(groups, [['gstreamer1.0-pulseaudio', 'gstreamer1.0-pipewire'], ['fonts-symbola', 'fonts-noto-core']]);
  // Every font alternative this machine has installed (the test set-up installs the first)
  // ships a font with both signs, which DejaVu lacks.
  const installed = groups[1].filter((p) =>
    spawnSync('dpkg-query', ['-W', '-f', '${Status}', p], { encoding: 'utf8' }).stdout?.includes('ok installed'));
  assert.ok(installed.length > 0, `one of ${groups[1]} is installed here`);
  for (const p of installed) {
    const fonts = run('dpkg', ['-L', p]).split('\n').filter((f) => /\.(ttf|otf|ttc)$/.test(f));
    for (const sign of [0x23f8, 0x25b6])
      assert.ok(fonts.some((f) => fontHas(f, sign)), `${p} has a font with U+${sign.toString(16).toUpperCase()}`);
  }
});

test('install tree: program, menu entry, icons at every size, AppStream file, documentation', () => {
  const program = join(tree, 'usr/bin/SonvellaRarodo');
  assert.ok(existsSync(program));
  assert.match(run('file', ['-b', program]), /ELF 64-bit.*x86-64.*, stripped/);

  const entryFile = join(tree, `usr/share/applications/${APP_ID}.desktop`);
  const entry = desktopEntry(entryFile);
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, env.SONVELLA_PRODUCT_NAME);
  assert.equal(entry.Exec, '/usr/bin/SonvellaRarodo', 'the installed path');
  assert.equal(entry.Icon, APP_ID);
  assert.equal(entry.Categories, 'AudioVideo;Audio;Player;');
  assert.equal(entry.StartupWMClass, 'SonvellaRarodo', 'GTK names its windows after the program');

  for (const size of ICON_SIZES) {
    const icon = join(tree, `usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`);
    assert.deepEqual(pngSize(icon), [size, size], icon);
  }
  const doc = join(tree, `usr/share/doc/${NAME}`);
  assert.deepEqual(readdirSync(doc).sort(), ['changelog.gz', 'copyright']);
  assert.match(run('zcat', [join(doc, 'changelog.gz')]), new RegExp(`^${NAME} \\(${VERSION.replaceAll('.', '\\.')}\\) `));
  assert.ok(existsSync(join(tree, 'usr/share/man/man1/SonvellaRarodo.1.gz')));

  const metainfo = readFileSync(join(tree, `usr/share/metainfo/${APP_ID}.metainfo.xml`), 'utf8');
  assert.match(metainfo, new RegExp(`<id>${APP_ID}</id>`));
  assert.match(metainfo, new RegExp(`<launchable type="desktop-id">${APP_ID}\\.desktop</launchable>`));
  assert.match(metainfo, new RegExp(`<release version="${VERSION.replaceAll('.', '\\.')}" date="\\d{4}-\\d\\d-\\d\\d"/>`));
});

test('desktop-file-validate and appstreamcli accept the entry and the AppStream file', () => {
  const checks = [
    [env.DESKTOP_FILE_VALIDATE, [join(tree, `usr/share/applications/${APP_ID}.desktop`)]],
    [env.APPSTREAMCLI, ['validate', '--no-net', '--no-color', join(tree, `usr/share/metainfo/${APP_ID}.metainfo.xml`)]],
  ];
  for (const [program, args] of checks) {
    const r = spawnSync(program, args, { encoding: 'utf8' });
    assert.equal(r.status, 0, `${program}: ${r.stdout}${r.stderr}`);
    assert.doesNotMatch(r.stdout + r.stderr, /(^|\n)\s*(E|W|error|warning):/i, `${program}: ${r.stdout}${r.stderr}`);
  }
});

test('lintian finds no error in the package', () => {
  const r = spawnSync(env.LINTIAN, ['--tag-display-limit', '0', deb], { encoding: 'utf8' });
  const errors = r.stdout.split('\n').filter((l) => l.startsWith('E: '));
  assert.deepEqual(errors, [], r.stdout + r.stderr);
  assert.equal(r.status, 0, r.stdout + r.stderr); // it fails on errors, and when it cannot run
});

test('an install prefix with spaces and shell characters gets a quoted, escaped Exec', () => {
  const prefix = '/opt/Radio "di" $casa 100%';
  const dest = join(dir, 'odd');
  run(env.CMAKE, ['--install', env.SONVELLA_BUILD, '--prefix', prefix], { env: { ...env, DESTDIR: dest } });
  const entryFile = join(dest, prefix, `share/applications/${APP_ID}.desktop`);
  // Inside the quotes " and $ get a backslash, % is doubled; then the key file doubles each backslash.
  assert.equal(desktopEntry(entryFile).Exec, '"/opt/Radio \\\\"di\\\\" \\\\$casa 100%%/bin/SonvellaRarodo"');
  const r = spawnSync(env.DESKTOP_FILE_VALIDATE, [entryFile], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
