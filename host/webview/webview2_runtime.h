// Finding the installed WebView2 runtime: the registry's versions, the version folders.
//
// Finding the runtime (no WebView2Loader.dll ships with the program).
// The Evergreen runtime registers itself with Edge Update under the client key
// of its product ID {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}; the value "pv" is the
// installed version, and a missing, empty or "0.0.0.0" value means "not
// installed". Per-user installs write
//   HKCU\Software\Microsoft\EdgeUpdate\Clients\<id>
// and live in %LocalAppData%\Microsoft\EdgeWebView\Application\<version>;
// per-machine installs write
//   HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\<id>
// (HKLM\SOFTWARE\Microsoft\EdgeUpdate\Clients\<id> on 32-bit systems) and live
// in %ProgramFiles(x86)%\Microsoft\EdgeWebView\Application\<version>.
// A version counts only when its folder holds msedgewebview2.exe and
// EBWebView\x64\EmbeddedBrowserWebView.dll. The registered versions are
// preferred; only when none of them is usable are the version folders under
// the two Application folders scanned (installers have been known to skip the
// registry). Among the usable versions the highest wins; on a tie the per-user
// install wins. (The runtime's own documented search looks at per-machine installs
// first, then per-user ones; with equal versions either serves.)
//
#pragma once

#include <array>
#include <string>
#include <vector>

namespace webview::runtime {

// "a.b.c.d", four decimal numbers, nothing else.
bool parseVersion(const std::wstring& text, std::array<unsigned long, 4>& out);
// The folder of the runtime to start, or "" when none is usable. userRoot and
// machineRoot are the two EdgeWebView\Application folders; the versions are the
// registered "pv" values (machineVersions in the order the keys are read).
std::wstring findRuntime(const std::wstring& userVersion, const std::vector<std::wstring>& machineVersions,
                         const std::wstring& userRoot, const std::wstring& machineRoot);
// The installed Evergreen runtime's folder, from this machine's registry and folders.
std::wstring locateRuntime();
// An environment variable's value, "" when unset.
std::wstring environmentValue(const wchar_t* name);

}  // namespace webview::runtime
