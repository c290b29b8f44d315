// Start with the computer: one value in the current user's Run key.
#include <windows.h>

#include "base/text_windows.h"
#include "build_config.h"
#include "shell.h"

namespace {

const wchar_t* const runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const valueName = kProductIdWide;

std::wstring quotedExePath() { return L"\"" + toUtf16(exePath()) + L"\""; }

bool readString(HKEY key, std::wstring& out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  data.resize(size / sizeof(wchar_t));
  // The stored text may or may not carry its zero; it ends at the first one.
  out = data.substr(0, data.find(L'\0'));
  return true;
}

}  // namespace

bool autostartEnabled() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  std::wstring stored;
  bool ok = readString(key, stored);
  RegCloseKey(key);
  return ok && stored == quotedExePath();
}

std::error_code setAutostart(bool on) {
  HKEY key;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return {static_cast<int>(status), std::system_category()};
  if (on) {
    std::wstring data = quotedExePath();
    status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  } else {
    status = RegDeleteValueW(key, valueName);
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return {static_cast<int>(status), std::system_category()};
  return {};
}
