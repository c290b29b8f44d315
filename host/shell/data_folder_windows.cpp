// The web view's profile folder on Windows: under %LocalAppData%.
#include <windows.h>

#include "base/text_windows.h"
#include "build_config.h"
#include "shell.h"

std::string dataFolder() {
  DWORD n = GetEnvironmentVariableW(L"LocalAppData", nullptr, 0);
  if (n <= 1) return "";
  std::wstring base(n, L'\0');
  n = GetEnvironmentVariableW(L"LocalAppData", base.data(), n);
  base.resize(n);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  if (base.empty()) return "";
  return toUtf8(base + L"\\" + std::wstring(kProductIdWide) + L"\\WebView2");
}
