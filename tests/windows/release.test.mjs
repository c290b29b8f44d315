// The Windows release files as scripts/make-release.sh makes them from this build: the stripped
// program with its debug file, unsigned without a certificate, and signed with a throwaway one
// (no timestamp: no server is reachable here), down to the uninstaller written at install time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { startDisplay } from '../display.mjs';
import { runWine } from './wine.mjs';

const BUILD = process.env.SONVELLA_BUILD;
const RELEASE_EXE = process.env.SONVELLA_RELEASE_EXE;
const VERSION = process.env.SONVELLA_VERSION;
const binutil = (name) => process.env.OBJDUMP.replace(/objdump$/, name);
const MAKE_RELEASE = new URL('../../scripts/make-release.sh', import.meta.url).pathname;
const EXE = 'SonvellaRarodo.exe';
const SETUP = `SonvellaRarodo-${VERSION}-setup.exe`;
const WINDOWS_FILES = ['SHA256SUMS', SETUP, EXE, `${EXE}.debug`].sort();

const run = promisify(execFile);
let root;

before(() => { root = mkdtempSync(join(tmpdir(), 'sonvella-release-')); });
after(() => rmSync(root, { recursive: true, force: true }));

// Runs make-release.sh while watching every process's command line for `secret`.
async function makeRelease(out, env = {}, secret = null) {
  const seen = [];
  let watching = secret !== null;
  const watch = (async () => {
    while (watching) {
      for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        try {
          const line = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
          if (line.includes(secret)) seen.push(line.replaceAll('\0', ' '));
        } catch { /* gone already */ }
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  })();
  const child = spawn('sh', [MAKE_RELEASE, '--windows-from', BUILD, out], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const code = await new Promise((resolve) => child.on('close', resolve));
  watching = false;
  await watch;
  assert.equal(code, 0, `make-release: ${output}`);
  return { output, seen };
}

async function verify(file, caFile) {
  const args = ['verify', '-in', file, ...(caFile ? ['-CAfile', caFile] : [])];
  return run('osslsigncode', args).then(() => true, () => false);
}

function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

test('the shipped program is stripped and its debug link names a debug file that reads its addresses', async () => {
  const debugFile = `${RELEASE_EXE}.debug`;
  const { stdout: sections } = await run(process.env.OBJDUMP, ['-h', RELEASE_EXE]);
  assert.doesNotMatch(sections, /\.debug_/, 'no debug sections in the shipped program');
  const { stdout: symbols } = await run(binutil('nm'), [RELEASE_EXE]).catch((e) => e);
  assert.equal(symbols.trim(), '', 'no symbol table');

  // The link: the debug file's name, padding to four bytes, then its CRC-32.
  const { stdout: hex } = await run(process.env.OBJDUMP, ['-s', '-j', '.gnu_debuglink', RELEASE_EXE]);
  const dump = Buffer.from(hex.split('\n').map((l) => /^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})/.exec(l))
    .filter(Boolean).map((m) => m[1].replaceAll(' ', '')).join(''), 'hex');
  const name = dump.subarray(0, dump.indexOf(0)).toString();
  assert.equal(name, basename(debugFile));
  assert.equal(dump.readUInt32LE(dump.length - 4), crc32(readFileSync(debugFile)), 'the CRC of the debug file beside it');

  // A crash address inside a function of ours reads back as that function and its source line.
  const { stdout: table } = await run(binutil('nm'), ['-C', debugFile], { maxBuffer: 64 << 20 });
  const fn = /^([0-9a-f]+) T centerWindow\(void\*\)$/m.exec(table);
  assert.ok(fn, 'the debug file holds the symbols');
  const address = `0x${(BigInt(`0x${fn[1]}`) + 16n).toString(16)}`;
  const { stdout: where } = await run(binutil('addr2line'), ['-f', '-C', '-e', RELEASE_EXE, address]);
  assert.match(where, /^centerWindow\(void\*\)\n.*window_windows\.cpp:\d+/);
});

test('without a certificate the release is unsigned, says so in one line, and lists the files it holds', async () => {
  const out = join(root, 'unsigned');
  const { output } = await makeRelease(out, { SONVELLA_SIGN_PKCS12: '', SONVELLA_SIGN_PASSWORD_FILE: '' });
  assert.equal(output.split('\n').filter((l) => /unsigned/.test(l)).length, 1, output);
  assert.deepEqual(readdirSync(out).sort(), WINDOWS_FILES);
  assert.ok(readFileSync(join(out, EXE)).equals(readFileSync(RELEASE_EXE)), 'the stripped program');
  assert.equal(await verify(join(out, EXE)), false);
  assert.equal(await verify(join(out, SETUP)), false);
  await run('sha256sum', ['-c', '--quiet', 'SHA256SUMS'], { cwd: out });
});

test('a certificate given by file signs the program, the installer and the uninstaller it writes', async () => {
  const password = `pw-${process.pid}-${Date.now()}`;
  const keys = join(root, 'keys');
  const passFile = join(root, 'password');
  writeFileSync(passFile, `${password}\n`, { mode: 0o600 });
  const ca = join(root, 'cert.pem');
  const pkcs12 = join(root, 'cert.p12');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-noenc', '-keyout', keys, '-out', ca, '-days', '2',
    '-subj', '/CN=Sonvella Rarodo test signer', '-addext', 'extendedKeyUsage=codeSigning']);
  await run('openssl', ['pkcs12', '-export', '-inkey', keys, '-in', ca, '-out', pkcs12, '-passout', `file:${passFile}`]);

  const out = join(root, 'signed');
  const { output, seen } = await makeRelease(out,
    { SONVELLA_SIGN_PKCS12: pkcs12, SONVELLA_SIGN_PASSWORD_FILE: passFile, SONVELLA_SIGN_TIMESTAMP: '' }, password);
  assert.deepEqual(seen, [], 'the password on a command line');
  assert.equal(output.includes(password), false, 'the password in the output');
  assert.doesNotMatch(output, /unsigned/);
  assert.deepEqual(readdirSync(out).sort(), WINDOWS_FILES);
  assert.equal(await verify(join(out, EXE), ca), true, 'the program');
  assert.equal(await verify(join(out, SETUP), ca), true, 'the installer');
  assert.equal(await verify(join(out, SETUP), null), false, 'verification does check the certificate');
  // the sums are of the files as signed
  await run('sha256sum', ['-c', '--quiet', 'SHA256SUMS'], { cwd: out });

  const xvfb = await startDisplay();
  const env = { ...process.env, DISPLAY: xvfb.display, WINEPREFIX: join(root, 'wine'), WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d' };
  try {
    await runWine(['--fresh'], env);
    assert.equal((await runWine([join(out, SETUP), '/S'], env, { check: false })).code, 0, 'silent install');
    const dir = join(env.WINEPREFIX, 'drive_c', 'users');
    const user = readdirSync(dir).find((u) => existsSync(join(dir, u, 'AppData', 'Local', 'Programs', 'SonvellaRarodo')));
    assert.ok(user, 'installed under a user\'s programs folder');
    const installed = join(dir, user, 'AppData', 'Local', 'Programs', 'SonvellaRarodo');
    assert.ok(readFileSync(join(installed, EXE)).equals(readFileSync(join(out, EXE))), 'the signed program installed');
    assert.equal(await verify(join(installed, 'uninstall.exe'), ca), true, 'the uninstaller written at install time');
  } finally {
    await runWine(['--kill'], env, { check: false });
    await xvfb.stop();
  }
});
