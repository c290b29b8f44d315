// Opening the default browser on Windows: rundll32's URL handler, never a shell.
#include <windows.h>

#include <cstdio>

#include "base/text_windows.h"
#include "shell.h"
#include "shell_windows.h"

void openBrowserWith(const std::wstring& program, const std::string& url) {
  wchar_t found[MAX_PATH];
  DWORD n = SearchPathW(nullptr, program.c_str(), L".exe", MAX_PATH, found, nullptr);
  DWORD error = ERROR_SUCCESS;
  if (n == 0 || n >= MAX_PATH) {
    error = n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
  } else {
    std::wstring commandLine = quoteArgument(found) + L" url.dll,FileProtocolHandler " +
                               quoteArgument(toUtf16(url));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(found, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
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
