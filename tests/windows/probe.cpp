// Test probe run inside the Wine desktop:
//   probe exepath                 prints exePath() of this program
//   probe windows                 one JSON line per top-level window
//   probe dismiss CAPTION [ID]    presses OK (or the button ID) in the dialog box titled CAPTION
//   probe env NAME                prints an environment variable as Windows programs see it
//   probe close HWND              asks a window to close (WM_CLOSE), as its close box does
//   probe answers HWND MS         whether the window's thread handles a message within MS ms
//   probe shortcut PATH           the target, arguments and icon of a shell link, as JSON
//   probe hold PATH MS            keeps PATH open without delete sharing for MS milliseconds
//   probe desktop                 makes a hidden window, says "ready" (or "failed"), then keeps it
#include <windows.h>
#include <shlobj.h>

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

int printShortcut(const wchar_t* path) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  int status = 1;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(path, STGM_READ))) {
    wchar_t target[MAX_PATH] = L"", arguments[1024] = L"", icon[MAX_PATH] = L"";
    int iconIndex = 0;
    link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
    link->GetArguments(arguments, 1024);
    link->GetIconLocation(icon, MAX_PATH, &iconIndex);
    nlohmann::json out = {{"target", toUtf8(target)},
                          {"arguments", toUtf8(arguments)},
                          {"icon", toUtf8(icon)},
                          {"iconIndex", iconIndex}};
    std::printf("%s\n", out.dump().c_str());
    status = 0;
  }
  if (file) file->Release();
  if (link) link->Release();
  CoUninitialize();
  return status;
}

int holdFile(const wchar_t* path, DWORD ms) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(ms);
  CloseHandle(file);
  return 0;
}

// A window of its own keeps the desktop, and so its shell, up while it runs; it fails when the
// desktop came up without a display driver.
int keepDesktop() {
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  std::printf(window ? "ready\n" : "failed\n");
  std::fflush(stdout);
  if (!window) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Sizes in the player's own pixels: Windows (and Wine from 10 on) scales what a program that
  // is not DPI aware sees of other programs' windows.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  const auto setContext = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (!setContext || !setContext(reinterpret_cast<HANDLE>(-4))) SetProcessDPIAware();  // -4: per monitor, v2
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
    const int button = argc > 3 ? _wtoi(argv[3]) : IDOK;
    PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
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
  if (command == L"post" && argc > 3) {
    // MESSAGE: a number, or the name of a registered window message
    const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    wchar_t* end = nullptr;
    UINT message = static_cast<UINT>(std::wcstoul(argv[3], &end, 0));
    if (*end) message = RegisterWindowMessageW(argv[3]);
    const WPARAM wParam = argc > 4 ? static_cast<WPARAM>(std::wcstoull(argv[4], nullptr, 0)) : 0;
    const LPARAM lParam = argc > 5 ? static_cast<LPARAM>(std::wcstoll(argv[5], nullptr, 0)) : 0;
    return PostMessageW(window, message, wParam, lParam) ? 0 : 1;
  }
  if (command == L"answers" && argc > 3) {
    // what the shell asks before it calls a window "not responding"
    const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD_PTR result = 0;
    const bool answered = SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG,
                                              static_cast<UINT>(_wtoi(argv[3])), &result) != 0;
    std::printf(answered ? "answered\n" : "no answer\n");
    return 0;
  }
  if (command == L"shortcut" && argc > 2) return printShortcut(argv[2]);
  if (command == L"hold" && argc > 3) return holdFile(argv[2], static_cast<DWORD>(_wtoi(argv[3])));
  if (command == L"desktop") return keepDesktop();
  std::fprintf(stderr,
               "usage: probe exepath | windows | dismiss CAPTION [ID] | env NAME | close HWND | answers HWND MS | post HWND MESSAGE [WPARAM LPARAM] | shortcut PATH | hold PATH MS | desktop\n");
  return 2;
}
