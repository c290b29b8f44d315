// Every WebView2 COM interface the host declares has the published IID, base and vtable
// order; and the check itself catches each kind of slip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkDeclarations, parseDeclarations, replaceOnce } from './com_declarations.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webview = path.join(here, '../../host/webview');
const header = readFileSync(path.join(webview, 'webview2_com.h'), 'utf8');
const objects = readFileSync(path.join(webview, 'webview2_objects.h'), 'utf8');
const table = JSON.parse(readFileSync(path.join(here, 'webview2-interfaces.json'), 'utf8'));

test('the declarations match the published interface table', () => {
  assert.deepEqual(checkDeclarations(header, objects, table), []);
  const { interfaces } = parseDeclarations(header);
  for (const name of ['ICoreWebView2', 'ICoreWebView2Controller', 'ICoreWebView2Settings',
    'ICoreWebView2Environment', 'ICoreWebView2EnvironmentOptions'])
    assert.ok(interfaces.get(name)?.methods.length > 0, `${name} is read`);
});

test('a slip in a declaration is reported', () => {
  const cases = [
    { what: 'two methods swapped',
      header: replaceOnce(header, 'get_IsVisible(BOOL* isVisible) = 0;\n  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;',
        'put_IsVisible(BOOL isVisible) = 0;\n  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;'),
      error: /ICoreWebView2Controller: slot 3 is put_IsVisible, published get_IsVisible/ },
    { what: 'a method left out before one that is used',
      header: replaceOnce(header, '  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;\n', ''),
      error: /ICoreWebView2: slot \d+ is PostWebMessageAsJson, published Reload/ },
    { what: 'a wrong IID',
      header: replaceOnce(header, '0x4e8a3389', '0x4e8a3388'),
      error: /ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler: IID 4e8a3388/ },
    { what: 'an implemented interface not declared whole',
      header: replaceOnce(header, '  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;\n', ''),
      error: /ICoreWebView2EnvironmentOptions: implemented by us but declares 7 of 8 methods/ },
    { what: 'a member that is not a method',
      header: replaceOnce(header, '  virtual HRESULT STDMETHODCALLTYPE Close() = 0;', '  int padding;\n  virtual HRESULT STDMETHODCALLTYPE Close() = 0;'),
      error: /ICoreWebView2Controller: line \d+: not a method or IID: int padding;/ },
    { what: 'a wrong base',
      header: replaceOnce(header, 'struct ICoreWebView2Settings : IUnknown {', 'struct ICoreWebView2Settings : ICoreWebView2 {'),
      error: /ICoreWebView2Settings: base ICoreWebView2, published IUnknown/ },
    { what: 'a wrong enumeration value',
      header: replaceOnce(header, 'kMoveFocusProgrammatic = 0;', 'kMoveFocusProgrammatic = 1;'),
      error: /kMoveFocusProgrammatic: 1, published COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0/ },
  ];
  for (const c of cases) {
    const errors = checkDeclarations(c.header, objects, table);
    assert.ok(errors.some((e) => c.error.test(e)), `${c.what}: ${JSON.stringify(errors)}`);
  }
  assert.match(checkDeclarations(header, objects + '\nComObject<ICoreWebView2NavigationCompletedEventHandler>', table).join('\n'),
    /ICoreWebView2NavigationCompletedEventHandler: implemented but not declared/);
});
