// Tray backend over Shell_NotifyIconW: a hidden top-level window of its own, its
// message loop, the icon record and a popup menu mirroring the shared model.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/ico.h"
#include "base/text_windows.h"
#include "tray_backend.h"
#include "tray_windows.h"

TrayRetry trayRetry;

namespace {

constexpr UINT iconMessage = kTrayIconMessage;
static_assert(iconMessage == WM_APP + 1);
constexpr UINT tooltipMessage = WM_APP + 2;
constexpr UINT quitMessage = WM_APP + 3;
constexpr UINT iconId = kTrayIconId;
constexpr UINT_PTR retryTimer = 1;

// The backend's state, grouped by who may touch it.
struct TrayState {
  // Read and written from any thread.
  std::atomic<HWND> trayWindow{nullptr};
  std::atomic<HMENU> trayMenu{nullptr};
  std::atomic<DWORD> trayThread{0};
  std::atomic<bool> quitting{false};
  std::atomic<bool> ended{false};  // a run ended and no new one began: quit has nothing to do
  std::atomic<int> failAdds{0};  // test seams
  std::atomic<int> lateAdds{0};
  std::atomic<int> addCalls{0};
  // The tray's thread only.
  UINT taskbarCreated = 0;
  int addAttempts = 0;        // refused adds since the last success
  bool swallowUp = false;     // the release that ends a double click
  DWORD doubleClickAt = 0;
  DWORD keySelectAt = 0;
  bool keySelected = false;
  DWORD rightUpAt = 0;
  bool rightUp = false;  // a WM_CONTEXTMENU right after it came from the mouse
  // iconLock guards the six below and every Shell_NotifyIconW call; only the tray's thread
  // holds it through a shell call, which a busy shell can make last seconds. Recursive: while
  // the shell answers, this thread handles what other threads send it (quit, the session's
  // end), and those take it again.
  std::recursive_mutex iconLock;
  HICON icon = nullptr;
  UINT dpi = 96;  // of the icon's picture
  int imagePixels = 0;  // the ICO image it was drawn from
  bool iconShown = false;
  bool addFailed = false;  // the last NIM_ADD said no, which a shell that timed out says too
  bool version4 = false;   // the shell took NOTIFYICON_VERSION_4
  // tipLock guards the latest tooltip, set from any thread and handed to the shell by the
  // tray's thread; it is never held through a shell call.
  std::mutex tipLock;
  std::wstring tip;
  bool tipPosted = false;  // a tooltipMessage is on its way
  // menuLock guards the popup menu's contents, which any thread brings up to date.
  std::mutex menuLock;
  std::size_t menuItems = 0;  // entries already in trayMenu
} state;

template <typename Fn>
Fn user32Procedure(const char* name) {
  static HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

// Caller holds iconLock.
bool notify(DWORD action) {
  if (action == NIM_ADD) {
    ++state.addCalls;
    if (state.failAdds > 0) {
      --state.failAdds;
      return false;
    }
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = state.trayWindow;
  data.uID = iconId;
  // Version 4 hides the standard tooltip unless it is asked for.
  data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (state.icon ? NIF_ICON : 0);
  data.uCallbackMessage = iconMessage;
  data.hIcon = state.icon;
  {
    std::lock_guard guard(state.tipLock);  // the latest text wins
    std::memcpy(data.szTip, state.tip.c_str(), (state.tip.size() + 1) * sizeof(wchar_t));
  }
  const bool ok = Shell_NotifyIconW(action, &data) != FALSE;
  if (action == NIM_ADD && state.lateAdds > 0) {
    --state.lateAdds;
    return false;
  }
  return ok;
}

// Caller holds iconLock. A bare record: the id is all these actions need.
bool notifyPlain(DWORD action, UINT version = 0) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = state.trayWindow;
  data.uID = iconId;
  data.uVersion = version;
  return Shell_NotifyIconW(action, &data) != FALSE;
}

// Adds the icon, or brings back one the shell forgot. Caller holds iconLock.
bool addIcon() {
  // Shell_NotifyIconW gives up after about 4 s while a busy shell may still add the icon:
  // one it knows already is never added twice (the shell would refuse it for good).
  const bool known = (state.iconShown || state.addFailed) && notify(NIM_MODIFY);
  state.iconShown = known || notify(NIM_ADD);
  state.addFailed = !state.iconShown;
  // Version 4: the menu opens at the icon for the keyboard too, and focus can go back.
  if (state.iconShown) state.version4 = notifyPlain(NIM_SETVERSION, NOTIFYICON_VERSION_4);
  return state.iconShown;
}

void removeIcon() {
  std::lock_guard guard(state.iconLock);
  // An add that reported failure may still have put the icon up.
  if (!state.iconShown && !state.addFailed) return;
  notifyPlain(NIM_DELETE);
  state.iconShown = state.addFailed = false;
}

UINT windowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = user32Procedure<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpiForWindow && window)
    if (UINT dpi = getDpiForWindow(window)) return dpi;
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The notification area's icon size at dpi.
int smallIconPixels(UINT dpi) {
  using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);
  static const auto forDpi = user32Procedure<GetSystemMetricsForDpiFn>("GetSystemMetricsForDpi");
  if (forDpi)
    if (int pixels = forDpi(SM_CXSMICON, dpi)) return pixels;
  return GetSystemMetrics(SM_CXSMICON);  // an older system: sized for the system DPI
}

// An ICO file's directory entries are 16 bytes with file offsets; the lookup wants the
// 14-byte entries of an icon group resource, so build one that numbers the images 1...n.
HICON iconFromFile(const unsigned char* ico, std::size_t size, int cx, int cy, int& imagePixels) {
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
  imagePixels = entry.record[0] == 0 ? 256 : entry.record[0];
  std::vector<BYTE> image(ico + entry.offset, ico + entry.offset + entry.bytes);
  return CreateIconFromResourceEx(image.data(), entry.bytes, TRUE, 0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

// Draws the icon anew from the ICO bytes for dpi and hands it to the shell if shown.
bool drawIcon(const unsigned char* ico, std::size_t size, UINT dpi) {
  const int pixels = smallIconPixels(dpi);
  int imagePixels = 0;
  HICON created = iconFromFile(ico, size, pixels, pixels, imagePixels);
  if (!created) return false;
  HICON old;
  bool ok = true;
  {
    std::lock_guard guard(state.iconLock);
    old = state.icon;
    state.icon = created;
    state.dpi = dpi;
    state.imagePixels = imagePixels;
    if (state.iconShown) ok = notify(NIM_MODIFY);
  }
  if (old) DestroyIcon(old);
  return ok;
}

void redrawIcon(UINT dpi) {
  const std::vector<unsigned char> ico = tray::model::icon();
  if (!ico.empty()) drawIcon(ico.data(), ico.size(), dpi);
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

// Any thread: menu calls never wait for the thread that owns the menu.
void syncMenu() {
  std::lock_guard guard(state.menuLock);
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

void openMenu(HWND window, POINT at, bool fromKeyboard) {
  SetForegroundWindow(window);  // or the menu would not close when the user clicks elsewhere
  TrackPopupMenu(state.trayMenu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  if (!fromKeyboard) return;  // after a click, focus stays where the user left it
  std::lock_guard guard(state.iconLock);
  if (state.iconShown && state.version4) notifyPlain(NIM_SETFOCUS);  // keyboard users go back to the icons
}

POINT cursor() {
  POINT at{};
  GetCursorPos(&at);
  return at;
}

// Version 4 puts the icon's anchor point, in screen coordinates, into wParam.
POINT anchor(WPARAM wParam) {
  return {static_cast<short>(LOWORD(wParam)), static_cast<short>(HIWORD(wParam))};
}

void onIconEvent(HWND window, UINT event, WPARAM wParam) {
  const DWORD now = GetTickCount();
  switch (event) {
    case WM_LBUTTONUP:
      if (state.swallowUp && now - state.doubleClickAt <= GetDoubleClickTime()) {
        state.swallowUp = false;
        break;
      }
      state.swallowUp = false;
      if (!tray::model::primaryClick()) openMenu(window, cursor(), false);
      break;
    case WM_LBUTTONDBLCLK:
      // Its first click already toggled; the second must not toggle back.
      state.swallowUp = true;
      state.doubleClickAt = now;
      tray::model::doubleClick();
      break;
    case NIN_KEYSELECT:
      // Enter reports twice; one key press is one activation.
      if (state.keySelected && now - state.keySelectAt <= GetDoubleClickTime()) break;
      state.keySelected = true;
      state.keySelectAt = now;
      if (!tray::model::primaryClick()) openMenu(window, anchor(wParam), true);
      break;
    case WM_CONTEXTMENU: {  // version 4: right button or Shift+F10, anchored at the icon
      // The right button's release comes first; Shift+F10 and the menu key send this alone.
      const bool fromMouse = state.rightUp && now - state.rightUpAt <= GetDoubleClickTime();
      state.rightUp = false;
      openMenu(window, anchor(wParam), !fromMouse);
      break;
    }
    case WM_RBUTTONUP:
      state.rightUp = true;
      state.rightUpAt = now;
      if (!state.version4) openMenu(window, cursor(), false);
      break;
  }
}

void scheduleRetry(HWND window) {
  if (state.addAttempts > trayRetry.attempts) {
    diagnostics::note("tray: the shell refused the icon " + std::to_string(state.addAttempts) +
                      " times; waiting for the taskbar to start");
    return;
  }
  unsigned wait = trayRetry.firstMs;
  for (int i = 1; i < state.addAttempts && wait < trayRetry.longestMs; ++i) wait *= 2;
  if (wait > trayRetry.longestMs) wait = trayRetry.longestMs;
  diagnostics::note("tray: the shell refused the icon (attempt " + std::to_string(state.addAttempts) +
                    "); trying again in " + std::to_string(wait) + " ms");
  SetTimer(window, retryTimer, wait, nullptr);
}

// One try at putting the icon up; ready() once it is. The model hears whether it is shown:
// while it is not, nothing else could bring a hidden window back.
void tryAddIcon(HWND window, bool taskbarRestarted) {
  bool shown;
  {
    std::lock_guard guard(state.iconLock);
    shown = addIcon();
  }
  tray::model::presence(shown);
  if (shown) {
    KillTimer(window, retryTimer);
    if (state.addAttempts > 0)
      diagnostics::note("tray: icon added after " + std::to_string(state.addAttempts) + " refusals");
    state.addAttempts = 0;
    tray::model::ready();
    return;
  }
  if (taskbarRestarted) {
    // A taskbar that has just started can be as busy as at sign-in: the same schedule afresh.
    diagnostics::note("tray: the restarted taskbar refused the icon");
    KillTimer(window, retryTimer);
    state.addAttempts = 0;
  }
  ++state.addAttempts;
  scheduleRetry(window);
}

LRESULT CALLBACK trayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case iconMessage:
      onIconEvent(window, LOWORD(lParam), wParam);
      return 0;
    case WM_COMMAND:
      if (HIWORD(wParam) == 0) tray::model::offerClick(tray::model::find(LOWORD(wParam)));
      return 0;
    case tooltipMessage: {
      {
        std::lock_guard guard(state.tipLock);
        state.tipPosted = false;
      }
      std::lock_guard guard(state.iconLock);
      if (state.iconShown) notify(NIM_MODIFY);
      return 0;
    }
    case WM_TIMER:
      if (wParam == retryTimer) {
        KillTimer(window, retryTimer);
        tryAddIcon(window, false);
      }
      return 0;
    case WM_DPICHANGED:
      redrawIcon(LOWORD(wParam));
      return 0;
    case WM_DISPLAYCHANGE:
      redrawIcon(windowDpi(window));
      return 0;
    case WM_CLOSE:
      // After a menu this window is foreground: Alt+F4 or a close-all tool must not end
      // the tray while the radio plays on. Only quit and session end remove the icon.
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
      KillTimer(window, retryTimer);
      state.trayWindow = nullptr;
      PostQuitMessage(0);
      return 0;
  }
  if (message == state.taskbarCreated && state.taskbarCreated != 0) {
    // The shell started again and forgot the icon; its size may have changed meanwhile.
    redrawIcon(windowDpi(window));
    tryAddIcon(window, true);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// An elevated window does not hear Explorer's TaskbarCreated unless it lets it through.
void allowTaskbarCreated(HWND window) {
  using ChangeWindowMessageFilterExFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  constexpr DWORD allow = 1;  // MSGFLT_ALLOW
  static const auto change = user32Procedure<ChangeWindowMessageFilterExFn>("ChangeWindowMessageFilterEx");
  if (change && !change(window, state.taskbarCreated, allow, nullptr))
    diagnostics::note("tray: TaskbarCreated cannot be let through (" + diagnostics::code(GetLastError()) + ")");
}

void endWindow(HWND window) {
  DestroyWindow(window);
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

void windowFailed() {
  const DWORD error = GetLastError();
  std::fprintf(stderr, "tray: finestra non creata (%lu)\n", error);
  diagnostics::note("tray: no window (" + diagnostics::code(error) + ")");
}

}  // namespace

void* trayWindowHandle() { return state.trayWindow.load(); }
void* trayMenuHandle() { return state.trayMenu.load(); }
void failNextIconAdds(int count) { state.failAdds = count; }
void reportNextIconAddsFailed(int count) { state.lateAdds = count; }
int iconAddCalls() { return state.addCalls; }

int trayIconPixels() {
  std::lock_guard guard(state.iconLock);
  ICONINFO info{};
  if (!state.icon || !GetIconInfo(state.icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

int trayIconImagePixels() {
  std::lock_guard guard(state.iconLock);
  return state.icon ? state.imagePixels : 0;
}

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
  state.ended = false;
  const std::wstring windowClass = toUtf16(identity.id + "Tray");
  state.trayThread = GetCurrentThreadId();
  state.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.style = CS_DBLCLKS;
  cls.lpfnWndProc = trayProcedure;
  cls.hInstance = instance;
  cls.lpszClassName = windowClass.c_str();
  if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    windowFailed();
    return;
  }
  // Top-level, never shown: the shell broadcasts TaskbarCreated only to such windows.
  HWND window = CreateWindowExW(0, windowClass.c_str(), toUtf16(identity.title).c_str(), WS_OVERLAPPED,
                                0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window) {
    windowFailed();
    return;
  }
  state.trayWindow = window;
  state.trayMenu = CreatePopupMenu();
  state.addAttempts = 0;
  state.swallowUp = state.keySelected = state.rightUp = false;
  {
    std::lock_guard guard(state.iconLock);
    state.iconShown = state.addFailed = false;
  }
  allowTaskbarCreated(window);
  {
    std::lock_guard guard(state.iconLock);
    state.dpi = windowDpi(window);
  }
  syncMenu();
  if (state.quitting) {
    endWindow(window);
  } else {
    // A refused icon keeps the window: a retry or the next TaskbarCreated brings it.
    tryAddIcon(window, false);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  state.trayWindow = nullptr;
  {
    std::lock_guard guard(state.menuLock);
    if (HMENU menu = state.trayMenu.exchange(nullptr)) DestroyMenu(menu);
    state.menuItems = 0;
  }
  {
    std::lock_guard guard(state.tipLock);
    state.tipPosted = false;
  }
  state.quitting = false;
  state.ended = true;
}

bool showIcon(const unsigned char* ico, std::size_t size) {
  UINT dpi;
  {
    std::lock_guard guard(state.iconLock);
    dpi = state.dpi;
  }
  return drawIcon(ico, size, dpi);
}

// The tray's thread may be inside a slow shell call: it hands the text on when it can, and
// the caller never waits for it. An add after TaskbarCreated carries the latest text too.
bool showTooltip(const std::string& text) {
  std::lock_guard guard(state.tipLock);
  state.tip = trayTooltipText(text);
  if (!state.tipPosted) {
    HWND window = state.trayWindow;
    state.tipPosted = window && PostMessageW(window, tooltipMessage, 0, 0);
  }
  return true;
}

void menuChanged(const Item*) { syncMenu(); }

void quit() {
  if (state.ended) return;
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

// The session ends: the tray's thread gets the same message and may be busy with the shell,
// so the icon goes from here, without its lock, and the window is only asked to close.
void quitNow() {
  if (state.ended) return;
  state.quitting = true;
  HWND window = state.trayWindow;
  if (!window) return;
  if (GetCurrentThreadId() == state.trayThread) return quit();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = iconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  PostMessageW(window, quitMessage, 0, 0);
}

}  // namespace tray::backend

void tray::run(const Identity& identity, std::function<void()> onReady, std::function<void()> onExit) {
  static const Backend windowsBackend = {backend::run,         backend::showIcon, backend::showTooltip,
                                         backend::menuChanged, backend::quit,     backend::quitNow};
  model::run(windowsBackend, identity, std::move(onReady), std::move(onExit));
}
