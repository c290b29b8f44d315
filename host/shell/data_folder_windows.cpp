// The program's data folder on Windows: under %LocalAppData%, the web view's profile
// and the diagnostics file.
#include <windows.h>

#include "base/text_windows.h"
#include "build_config.h"
#include "shell.h"

namespace {

// %LocalAppData%\SonvellaRarodo, or "" when the variable is unset or empty.
std::wstring productFolder() {
  DWORD n = GetEnvironmentVariableW(L"LocalAppData", nullptr, 0);
  if (n <= 1) return L"";
  std::wstring base(n, L'\0');
  n = GetEnvironmentVariableW(L"LocalAppData", base.data(), n);
  base.resize(n);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  if (base.empty()) return L"";
  return base + L"\\" + std::wstring(kProductIdWide);
}

}  // namespace

std::string dataFolder() {
  const std::wstring folder = productFolder();
  return folder.empty() ? "" : toUtf8(folder + L"\\WebView2");
}

std::string diagnosticsFile() {
  const std::wstring folder = productFolder();
  return folder.empty() ? "" : toUtf8(folder + L"\\diagnostics.log");
}
