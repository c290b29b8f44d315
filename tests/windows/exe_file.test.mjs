// Checks of SonvellaRarodo.exe as a file: PE header, imports and resources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const exe = process.env.SONVELLA_EXE;
const objdump = process.env.OBJDUMP || 'x86_64-w64-mingw32-objdump';
const wrestool = process.env.WRESTOOL || 'wrestool';
// The build's version setting, passed by CTest.
const version = process.env.SONVELLA_VERSION;
assert.ok(version, 'SONVELLA_VERSION is set');

const headers = execFileSync(objdump, ['-p', exe], { encoding: 'latin1', maxBuffer: 64 << 20 });
const resource = (type, name) =>
  execFileSync(wrestool, ['-x', '--raw', `--type=${type}`, `--name=${name}`, exe], { maxBuffer: 64 << 20 });

test('64-bit x86 program for the graphical subsystem, Windows 10 as the oldest system', () => {
  assert.match(headers, /file format pei-x86-64/);
  assert.match(headers, /^Subsystem\s+00000002\s+\(Windows GUI\)$/m, 'no console window');
  for (const field of ['MajorOSystemVersion', 'MajorSubsystemVersion'])
    assert.match(headers, new RegExp(`^${field}\\s+10$`, 'm'), field);
  for (const field of ['MinorOSystemVersion', 'MinorSubsystemVersion'])
    assert.match(headers, new RegExp(`^${field}\\s+0$`, 'm'), field);
});

test('imports system DLLs only', () => {
  const dlls = [...headers.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
  assert.ok(dlls.includes('kernel32.dll') && dlls.includes('user32.dll'), dlls.join(' '));
  const system = new Set(['kernel32.dll', 'user32.dll', 'gdi32.dll', 'shell32.dll', 'advapi32.dll',
    'ole32.dll', 'oleaut32.dll', 'shlwapi.dll', 'ws2_32.dll', 'msvcrt.dll', 'version.dll', 'comctl32.dll']);
  for (const dll of dlls) assert.ok(system.has(dll), `imports ${dll}`);
});

test('icon group 1: five opaque PNG images 256, 64, 48, 32, 16 entered as 32 bits per pixel', () => {
  const group = resource(14, 1);
  assert.equal(group.readUInt16LE(0), 0);
  assert.equal(group.readUInt16LE(2), 1, 'icon, not cursor');
  const count = group.readUInt16LE(4);
  const entries = Array.from({ length: count }, (_, i) => {
    const at = 6 + 14 * i;
    return { size: group[at] || 256, height: group[at + 1] || 256, bits: group.readUInt16LE(at + 6),
      bytes: group.readUInt32LE(at + 8), id: group.readUInt16LE(at + 12) };
  });
  assert.deepEqual(entries.map((e) => e.size), [256, 64, 48, 32, 16]);
  for (const e of entries) {
    assert.equal(e.height, e.size);
    assert.equal(e.bits, 32, `${e.size} px entered as 32 bpp`);
    const image = resource(3, e.id);
    assert.equal(image.length, e.bytes);
    assert.deepEqual([...image.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG');
    assert.equal(image.readUInt32BE(16), e.size);
    assert.equal(image.readUInt32BE(20), e.size);
    assert.equal(image[24], 8, '8 bits per channel');
    assert.equal(image[25], 2, 'RGB without alpha');
    assert.equal(image.indexOf('tRNS'), -1, 'no transparency chunk');
  }
});

// VS_VERSIONINFO: blocks of length, value length, type, key, value, children; 32-bit aligned.
function parseBlock(buffer, start) {
  const length = buffer.readUInt16LE(start);
  const valueLength = buffer.readUInt16LE(start + 2);
  const type = buffer.readUInt16LE(start + 4);
  let at = start + 6;
  let key = '';
  for (; buffer.readUInt16LE(at) !== 0; at += 2) key += String.fromCharCode(buffer.readUInt16LE(at));
  at = (at + 2 + 3) & ~3;
  const valueBytes = type === 1 ? valueLength * 2 : valueLength;
  const value = buffer.subarray(at, at + valueBytes);
  at = (at + valueBytes + 3) & ~3;
  const children = [];
  while (at < start + length) {
    const child = parseBlock(buffer, at);
    children.push(child);
    at = (at + child.length + 3) & ~3;
  }
  return { length, key, type, value, children,
    text: type === 1 ? value.toString('utf16le').replace(/\0+$/, '') : undefined };
}

test('version block: Italian strings, declared as Italian', () => {
  assert.match(execFileSync(wrestool, ['-l', exe], { encoding: 'latin1' }), /--type=16 --name=1 --language=1040/);
  const root = parseBlock(resource(16, 1), 0);
  assert.equal(root.key, 'VS_VERSION_INFO');
  const fixed = root.value;
  assert.equal(fixed.readUInt32LE(0), 0xfeef04bd);
  const [major, minor, patch] = version.split('.').map(Number);
  const ms = (major << 16) | minor, ls = (patch << 16) | 0;
  assert.deepEqual([fixed.readUInt32LE(8), fixed.readUInt32LE(12)], [ms, ls], `file version ${version}`);
  assert.deepEqual([fixed.readUInt32LE(16), fixed.readUInt32LE(20)], [ms, ls], `product version ${version}`);
  assert.equal(fixed.readUInt32LE(28), 0, 'no flags');
  assert.equal(fixed.readUInt32LE(36), 1, 'VFT_APP');

  const stringInfo = root.children.find((c) => c.key === 'StringFileInfo');
  assert.deepEqual(stringInfo.children.map((t) => t.key), ['041004b0']);
  const strings = Object.fromEntries(stringInfo.children[0].children.map((s) => [s.key, s.text]));
  assert.deepEqual(strings, {
    CompanyName: process.env.SONVELLA_PUBLISHER,
    FileDescription: 'Sonvella Rarodo - radio in diretta',
    FileVersion: version,
    LegalCopyright: process.env.SONVELLA_COPYRIGHT,
    OriginalFilename: 'SonvellaRarodo.exe',
    ProductName: 'Sonvella Rarodo',
    ProductVersion: version,
  });
  const translation = root.children.find((c) => c.key === 'VarFileInfo').children[0];
  assert.equal(translation.key, 'Translation');
  assert.deepEqual([translation.value.readUInt16LE(0), translation.value.readUInt16LE(2)], [0x0410, 0x04b0]);
});

test('manifest 1', () => {
  const manifest = resource(24, 1).toString('utf8');
  const one = (re) => {
    const all = [...manifest.matchAll(new RegExp(re, 'g'))];
    assert.equal(all.length, 1, `${re} once`);
    return all[0];
  };
  one('<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">permonitorv2,system</dpiAwareness>');
  one('<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>');
  one('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>');
  one('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"');
  one(`name="SonvellaRarodo" version="${version}.0"`);
  assert.deepEqual([...manifest.matchAll(/<supportedOS Id="([^"]+)"\/>/g)].map((m) => m[1]), [
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}', // Windows 10 and 11
    '{1f676c76-80e1-4239-95bb-83d0f6d0da78}', // 8.1
    '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}', // 8
    '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}', // 7
  ]);
  assert.doesNotMatch(manifest, /@[A-Z_]+@/, 'no unfilled build variable');
});
