// Opening the default browser on Windows: rundll32's URL handler, never a shell.
#include <windows.h>

#include <cstdio>

#include "base/text_windows.h"
#include "shell.h"
#include "shell_windows.h"

namespace {

// program.exe in the system directory; a search would find one planted in the
// program's own folder or the current directory first.
std::wstring systemProgram(const std::wstring& program, DWORD& error) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    error = n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return {};
  }
  std::wstring path = std::wstring(dir, n) + L"\\" + program + L".exe";
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
    return {};
  }
  return path;
}

}  // namespace

void openBrowserWith(const std::wstring& program, const std::string& url) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring path = systemProgram(program, error);
  if (!path.empty()) {
    std::wstring commandLine = quoteArgument(path) + L" url.dll,FileProtocolHandler " + quoteArgument(toUtf16(url));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      return;
    }
    error = GetLastError();
  }
  std::string line = "impossibile aprire il browser: " + systemMessage(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void openBrowser(const std::string& url) { openBrowserWith(L"rundll32", url); }
