// Test probe run inside the Wine desktop:
//   probe exepath                 prints exePath() of this program
//   probe windows                 one JSON line per top-level window
//   probe dismiss CAPTION         presses OK in the dialog box titled CAPTION
//   probe env NAME                prints an environment variable as Windows programs see it
//   probe close HWND              asks a window to close (WM_CLOSE), as its close box does
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text_windows.h"
#include "shell/shell.h"

namespace {

std::string text(HWND window) {
  wchar_t buffer[2048];
  int n = GetWindowTextW(window, buffer, 2048);
  return toUtf8(std::wstring(buffer, n > 0 ? n : 0));
}

std::string className(HWND window) {
  wchar_t buffer[256];
  int n = GetClassNameW(window, buffer, 256);
  return toUtf8(std::wstring(buffer, n > 0 ? n : 0));
}

BOOL CALLBACK collectChild(HWND child, LPARAM out) {
  reinterpret_cast<nlohmann::json*>(out)->push_back({{"class", className(child)}, {"text", text(child)}});
  return TRUE;
}

BOOL CALLBACK printWindow(HWND window, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  RECT r{};
  GetWindowRect(window, &r);
  RECT client{};
  GetClientRect(window, &client);
  nlohmann::json children = nlohmann::json::array();
  EnumChildWindows(window, collectChild, reinterpret_cast<LPARAM>(&children));
  nlohmann::json line = {{"hwnd", reinterpret_cast<std::uintptr_t>(window)},
                         {"pid", pid},
                         {"class", className(window)},
                         {"title", text(window)},
                         {"visible", IsWindowVisible(window) != 0},
                         {"rect", {r.left, r.top, r.right, r.bottom}},
                         {"client", {client.right, client.bottom}},
                         {"children", children}};
  std::printf("%s\n", line.dump().c_str());
  return TRUE;
}

struct Search {
  std::wstring caption;
  HWND found = nullptr;
};

BOOL CALLBACK findDialog(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t cls[64], title[512];
  GetClassNameW(window, cls, 64);
  GetWindowTextW(window, title, 512);
  if (std::wstring(cls) == L"#32770" && search->caption == title && IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"exepath") {
    std::printf("%s\n", exePath().c_str());
    return 0;
  }
  if (command == L"windows") {
    EnumWindows(printWindow, 0);
    std::printf("{\"primary\":[%d,%d]}\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    return 0;
  }
  if (command == L"dismiss" && argc > 2) {
    Search search{argv[2]};
    EnumWindows(findDialog, reinterpret_cast<LPARAM>(&search));
    if (!search.found) return 1;
    PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
  }
  if (command == L"env" && argc > 2) {
    wchar_t value[4096];
    const DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
    std::printf("%s\n", toUtf8(std::wstring(value, n < 4096 ? n : 0)).c_str());
    return 0;
  }
  if (command == L"close" && argc > 2) {
    const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: probe exepath | windows | dismiss CAPTION | env NAME | close HWND\n");
  return 2;
}
