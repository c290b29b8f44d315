// The Windows Runtime interfaces of the media controls have the published IID, base and
// vtable order, IInspectable's three slots included; and a slip in them is caught.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkDeclarations, parseDeclarations, replaceOnce } from './com_declarations.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const media = path.join(here, '../../host/media');
const header = readFileSync(path.join(media, 'winrt_com.h'), 'utf8');
const backend = readFileSync(path.join(media, 'media_windows.cpp'), 'utf8');
const table = JSON.parse(readFileSync(path.join(here, 'winrt-interfaces.json'), 'utf8'));
const NAMES = /^I[A-Z]/;
const implemented = new Set([...backend.matchAll(/struct\s+\w+\s+final\s*:\s*(I\w+)/g)].map((m) => m[1]));
const check = (text) => checkDeclarations(text, backend, table, { names: NAMES, implemented, enumValues: '[A-Za-z]+_\\w+' });

test('the declarations match the published interface table', () => {
  assert.deepEqual(check(header), []);
  const { interfaces } = parseDeclarations(header, NAMES);
  assert.deepEqual(interfaces.get('IInspectable').methods, ['GetIids', 'GetRuntimeClassName', 'GetTrustLevel']);
  for (const name of Object.keys(table.interfaces))
    assert.ok(interfaces.get(name)?.methods.length > 0, `${name} is declared`);
  assert.deepEqual([...implemented], ['ITypedEventHandlerButtonPressed'], 'the press handler is ours');
});

test('a slip in a declaration is reported', () => {
  const cases = [
    { what: "IInspectable's methods out of order",
      header: replaceOnce(header, 'GetRuntimeClassName(HString* name) = 0;\n  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(int* level) = 0;',
        'GetTrustLevel(int* level) = 0;\n  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HString* name) = 0;'),
      error: /IInspectable: slot 4 is GetTrustLevel, published GetRuntimeClassName/ },
    { what: 'a method left out before one that is used',
      header: replaceOnce(header, '  virtual HRESULT STDMETHODCALLTYPE get_SoundLevel(int* level) = 0;\n', ''),
      error: /ISystemMediaTransportControls: slot 9 is get_IsEnabled, published get_SoundLevel/ },
    { what: 'a wrong IID',
      header: replaceOnce(header, '0xddb0472d', '0xddb0472c'),
      error: /ISystemMediaTransportControlsInterop: IID ddb0472c/ },
    { what: 'a Runtime interface on IUnknown directly',
      header: replaceOnce(header, 'struct IMusicDisplayProperties : IInspectable {', 'struct IMusicDisplayProperties : IUnknown {'),
      error: /IMusicDisplayProperties: base IUnknown, published IInspectable/ },
    { what: 'the implemented handler not declared whole',
      header: header.replace(/virtual HRESULT STDMETHODCALLTYPE Invoke\(IInspectable\* sender,\n\s*ISystemMediaTransportControlsButtonPressedEventArgs\* args\) = 0;\n/, ''),
      error: /ITypedEventHandlerButtonPressed: implemented by us but declares 0 of 1 methods/ },
    { what: 'a wrong enumeration value',
      header: replaceOnce(header, 'kStatusPaused = 4;', 'kStatusPaused = 3;'),
      error: /kStatusPaused: 3, published MediaPlaybackStatus_Paused = 4/ },
  ];
  for (const c of cases) {
    const errors = check(c.header);
    assert.ok(errors.some((e) => c.error.test(e)), `${c.what}: ${JSON.stringify(errors)}`);
  }
});
