// Start with the computer: one value in the current user's Run key, and Windows' own
// switch for it (Settings › Apps › Startup, Task Manager), kept in StartupApproved\Run.
#include <windows.h>

#include <vector>

#include "base/text_windows.h"
#include "build_config.h"
#include "shell.h"

namespace {

const wchar_t* const runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Binary values named like the Run value: an odd first byte means "disabled", followed
// by the time it was disabled; an even one (or no value at all) means "enabled".
const wchar_t* const approvedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
const wchar_t* const valueName = kProductIdWide;

std::wstring quotedExePath() { return L"\"" + toUtf16(exePath()) + L"\""; }

std::error_code failure(LSTATUS status) { return {static_cast<int>(status), std::system_category()}; }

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

// Whether Windows' startup switch holds our entry off.
bool disabledByWindows() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, approvedKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  BYTE data[64];
  DWORD size = sizeof data;
  const LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, data, &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_BINARY && size > 0 && (data[0] & 1) != 0;
}

// Turning the setting on must also undo Windows' own switch, or nothing would start.
LSTATUS approve() {
  if (!disabledByWindows()) return ERROR_SUCCESS;
  HKEY key;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, approvedKey, 0, KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return status;
  const BYTE enabled[12] = {2};  // what Windows itself writes when an entry is enabled again
  status = RegSetValueExW(key, valueName, 0, REG_BINARY, enabled, sizeof enabled);
  RegCloseKey(key);
  return status;
}

// Turning it off leaves no stale switch behind.
LSTATUS forgetApproval() {
  HKEY key;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, approvedKey, 0, KEY_SET_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  status = RegDeleteValueW(key, valueName);
  RegCloseKey(key);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

}  // namespace

bool autostartEnabled() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  std::wstring stored;
  bool ok = readString(key, stored);
  RegCloseKey(key);
  return ok && stored == quotedExePath() && !disabledByWindows();
}

std::error_code setAutostart(bool on) {
  HKEY key;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return failure(status);
  if (on) {
    std::wstring data = quotedExePath();
    status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  } else {
    status = RegDeleteValueW(key, valueName);
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return failure(status);
  status = on ? approve() : forgetApproval();
  if (status != ERROR_SUCCESS) return failure(status);
  return {};
}
