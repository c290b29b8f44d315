// Tray backend over Shell_NotifyIconW: a hidden top-level window of its own, its
// message loop, the icon record and a popup menu mirroring the shared model.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ico.h"
#include "base/text_windows.h"
#include "tray_backend.h"
#include "tray_windows.h"

namespace {

constexpr UINT iconMessage = kTrayIconMessage;
static_assert(iconMessage == WM_APP + 1);
constexpr UINT syncMenuMessage = WM_APP + 2;
constexpr UINT quitMessage = WM_APP + 3;
constexpr UINT iconId = kTrayIconId;

// The backend's state, grouped by who may touch it.
struct TrayState {
  // Read and written from any thread.
  std::atomic<HWND> trayWindow{nullptr};
  std::atomic<HMENU> trayMenu{nullptr};
  std::atomic<DWORD> trayThread{0};
  std::atomic<bool> quitting{false};
  // The tray's thread only.
  UINT taskbarCreated = 0;
  std::size_t menuItems = 0;  // entries already in trayMenu
  // iconLock guards the three below and every Shell_NotifyIconW call.
  std::mutex iconLock;
  HICON icon = nullptr;
  std::wstring tip;
  bool iconShown = false;
} state;

bool notify(DWORD action) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = state.trayWindow;
  data.uID = iconId;
  data.uFlags = NIF_MESSAGE | NIF_TIP | (state.icon ? NIF_ICON : 0);
  data.uCallbackMessage = iconMessage;
  data.hIcon = state.icon;
  std::memcpy(data.szTip, state.tip.c_str(), (state.tip.size() + 1) * sizeof(wchar_t));
  return Shell_NotifyIconW(action, &data) != FALSE;
}

void removeIcon() {
  std::lock_guard guard(state.iconLock);
  if (!state.iconShown) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = state.trayWindow;
  data.uID = iconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  state.iconShown = false;
}

// An ICO file's directory entries are 16 bytes with file offsets; the lookup wants the
// 14-byte entries of an icon group resource, so build one that numbers the images 1...n.
HICON iconFromFile(const unsigned char* ico, std::size_t size, int cx, int cy) {
  const std::optional<ico::Directory> directory = ico::readDirectory(ico, size);
  if (!directory || !directory->complete()) return nullptr;
  const std::size_t count = directory->declared;
  std::vector<BYTE> group(6 + 14 * count);
  std::memcpy(group.data(), ico, 6);
  for (std::size_t i = 0; i < count; ++i) {
    BYTE* out = group.data() + 6 + 14 * i;
    // size, colours, planes, bit count, bytes in resource
    std::memcpy(out, directory->entries[i].record, 12);
    out[12] = static_cast<BYTE>((i + 1) & 0xff);
    out[13] = static_cast<BYTE>((i + 1) >> 8);
  }
  int id = LookupIconIdFromDirectoryEx(group.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<std::size_t>(id) > count) return nullptr;
  const ico::Entry& entry = directory->entries[static_cast<std::size_t>(id - 1)];
  if (!entry.inside) return nullptr;
  std::vector<BYTE> image(ico + entry.offset, ico + entry.offset + entry.bytes);
  return CreateIconFromResourceEx(image.data(), entry.bytes, TRUE, 0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

std::wstring menuText(const std::string& title) {
  // '&' would mark a mnemonic and vanish from track titles
  std::wstring text;
  for (wchar_t c : toUtf16(title)) {
    if (c == L'&') text.push_back(L'&');
    text.push_back(c);
  }
  return text;
}

void syncMenu() {
  HMENU menu = state.trayMenu;
  if (!menu) return;
  std::vector<tray::Item> items = tray::model::snapshot();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const tray::Item& item = items[i];
    UINT id = static_cast<UINT>(item.id);
    if (item.kind == tray::Item::Kind::Separator) {
      if (i >= state.menuItems) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED) |
                 (item.checked ? MF_CHECKED : MF_UNCHECKED);
    std::wstring text = menuText(item.title);
    if (i >= state.menuItems) {
      AppendMenuW(menu, flags, id, text.c_str());
    } else {
      ModifyMenuW(menu, id, MF_BYCOMMAND | flags, id, text.c_str());
    }
  }
  state.menuItems = items.size();
}

void openMenu(HWND window) {
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(window);  // or the menu would not close when the user clicks elsewhere
  TrackPopupMenu(state.trayMenu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
}

LRESULT CALLBACK trayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case iconMessage:
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
          if (!tray::model::primaryClick()) openMenu(window);
          break;
        case WM_RBUTTONUP:
          openMenu(window);
          break;
      }
      return 0;
    case WM_COMMAND:
      if (HIWORD(wParam) == 0) tray::model::offerClick(tray::model::find(LOWORD(wParam)));
      return 0;
    case syncMenuMessage:
      syncMenu();
      return 0;
    case quitMessage:
      removeIcon();
      DestroyWindow(window);
      return 0;
    case WM_ENDSESSION:
      if (wParam) {
        removeIcon();
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      state.trayWindow = nullptr;
      PostQuitMessage(0);
      return 0;
  }
  if (message == state.taskbarCreated && state.taskbarCreated != 0) {
    // The shell started again and forgot the icon.
    std::lock_guard guard(state.iconLock);
    state.iconShown = notify(NIM_ADD) || notify(NIM_MODIFY);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void endWindow(HWND window) {
  DestroyWindow(window);
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

}  // namespace

void* trayWindowHandle() { return state.trayWindow.load(); }
void* trayMenuHandle() { return state.trayMenu.load(); }

std::wstring trayTooltipText(const std::string& text) {
  std::wstring wide = toUtf16(text);
  constexpr std::size_t room = sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t) - 1;
  if (wide.size() > room) {
    wide.resize(room);
    if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();  // half a pair
  }
  return wide;
}

namespace tray::backend {

void run(const Identity& identity) {
  const std::wstring windowClass = toUtf16(identity.id + "Tray");
  state.trayThread = GetCurrentThreadId();
  state.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = trayProcedure;
  cls.hInstance = instance;
  cls.lpszClassName = windowClass.c_str();
  if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    std::fprintf(stderr, "tray: finestra non creata (%lu)\n", GetLastError());
    return;
  }
  // Top-level, never shown: the shell broadcasts TaskbarCreated only to such windows.
  HWND window = CreateWindowExW(0, windowClass.c_str(), toUtf16(identity.title).c_str(), WS_OVERLAPPED,
                                0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window) {
    std::fprintf(stderr, "tray: finestra non creata (%lu)\n", GetLastError());
    return;
  }
  state.trayWindow = window;
  state.trayMenu = CreatePopupMenu();
  syncMenu();
  bool shown;
  {
    std::lock_guard guard(state.iconLock);
    shown = state.iconShown = notify(NIM_ADD);
  }
  if (!shown || state.quitting) {
    if (!shown) std::fprintf(stderr, "tray: l'icona non è stata accettata dalla shell\n");
    endWindow(window);
  } else {
    model::ready();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  state.trayWindow = nullptr;
  if (HMENU menu = state.trayMenu.exchange(nullptr)) DestroyMenu(menu);
  state.menuItems = 0;
  state.quitting = false;
}

bool showIcon(const unsigned char* ico, std::size_t size) {
  HICON created = iconFromFile(ico, size, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  if (!created) return false;
  HICON old;
  bool ok = true;
  {
    std::lock_guard guard(state.iconLock);
    old = state.icon;
    state.icon = created;
    if (state.iconShown) ok = notify(NIM_MODIFY);
  }
  if (old) DestroyIcon(old);
  return ok;
}

bool showTooltip(const std::string& text) {
  std::lock_guard guard(state.iconLock);
  state.tip = trayTooltipText(text);
  return state.iconShown ? notify(NIM_MODIFY) : true;
}

void menuChanged(const Item*) {
  if (GetCurrentThreadId() == state.trayThread) {
    syncMenu();
  } else if (HWND window = state.trayWindow) {
    SendMessageW(window, syncMenuMessage, 0, 0);
  }
}

void quit() {
  state.quitting = true;
  HWND window = state.trayWindow;
  if (!window) return;
  if (GetCurrentThreadId() == state.trayThread) {
    removeIcon();
    DestroyWindow(window);
  } else {
    SendMessageW(window, quitMessage, 0, 0);
  }
}

}  // namespace tray::backend

void tray::run(const Identity& identity, std::function<void()> onReady, std::function<void()> onExit) {
  static const Backend windowsBackend = {backend::run, backend::showIcon, backend::showTooltip,
                                         backend::menuChanged, backend::quit};
  model::run(windowsBackend, identity, std::move(onReady), std::move(onExit));
}
