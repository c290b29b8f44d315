// The player window on Windows: DPI scale, centring, the close-hides override,
// visibility and the message box.
#include <windows.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/text_windows.h"
#include "window.h"
#include "window_windows.h"

namespace {

HMODULE user32() {
  static HMODULE module = [] {
    HMODULE m = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      wchar_t dir[MAX_PATH];
      UINT n = GetSystemDirectoryW(dir, MAX_PATH);
      if (n > 0 && n < MAX_PATH) m = LoadLibraryW((std::wstring(dir, n) + L"\\user32.dll").c_str());
    }
    return m;
  }();
  return module;
}

LazyProc showWindowProc{"ShowWindow"};
LazyProc setWindowPosProc{"SetWindowPos"};
LazyProc callWindowProcProc{"CallWindowProcW"};
LazyProc setForegroundWindowProc{"SetForegroundWindow"};
LazyProc getDpiForWindowProc{"GetDpiForWindow"};
LazyProc systemParametersInfoProc{"SystemParametersInfoW"};
LazyProc getWindowRectProc{"GetWindowRect"};
LazyProc messageBoxProc{"MessageBoxW"};
LazyProc setWindowLongPtrProc{"SetWindowLongPtrW"};
LazyProc isWindowVisibleProc{"IsWindowVisible"};
LazyProc isIconicProc{"IsIconic"};
LazyProc adjustForDpiProc{"AdjustWindowRectExForDpi"};  // Windows 10 1607 and later

template <typename Signature, typename... Args>
auto call(LazyProc& proc, Args... args) {
  auto fn = reinterpret_cast<Signature*>(proc.get());
  using Result = decltype(fn(args...));
  if (!fn) return Result{};
  return fn(args...);
}

using ShowWindowFn = BOOL WINAPI(HWND, int);
using SetWindowPosFn = BOOL WINAPI(HWND, HWND, int, int, int, int, UINT);
using CallWindowProcFn = LRESULT WINAPI(WNDPROC, HWND, UINT, WPARAM, LPARAM);
using SetForegroundWindowFn = BOOL WINAPI(HWND);
using GetDpiForWindowFn = UINT WINAPI(HWND);
using SystemParametersInfoFn = BOOL WINAPI(UINT, UINT, PVOID, UINT);
using GetWindowRectFn = BOOL WINAPI(HWND, RECT*);
using MessageBoxFn = int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT);
using SetWindowLongPtrFn = LONG_PTR WINAPI(HWND, int, LONG_PTR);
using IsWindowVisibleFn = BOOL WINAPI(HWND);
using IsIconicFn = BOOL WINAPI(HWND);
using AdjustForDpiFn = BOOL WINAPI(RECT*, DWORD, BOOL, DWORD, UINT);

constexpr UINT swpNoSize = 0x0001, swpNoZOrder = 0x0004, swpNoActivate = 0x0010;

// The window these functions act on, given by prepareWindow.
struct PlayerWindow {
  webview::View* view = nullptr;
  HWND window = nullptr;
  WNDPROC previousProcedure = nullptr;
  std::atomic<bool> closeEndsProgram{false};
  int clientWidth = 0, clientHeight = 0;  // logical pixels, kept at every DPI
  void (*sessionEndHandler)() = nullptr;
  bool sessionEnding = false;  // from WM_QUERYENDSESSION until an end that was called off
} player;

// The system would scale the whole outer size, but caption and borders do not scale as the
// client area does: a monitor of another DPI would get a client area a few pixels off.
bool exactSizeForDpi(HWND window, UINT dpi, SIZE* size) {
  auto adjust = reinterpret_cast<AdjustForDpiFn*>(adjustForDpiProc.get());
  if (!adjust || !size || player.clientWidth <= 0 || dpi == 0) return false;
  const point client = scaledClientSize(scaleForDpi(dpi), player.clientWidth, player.clientHeight);
  RECT frame{0, 0, client.x, client.y};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  if (!adjust(&frame, style, FALSE, exStyle, dpi)) return false;
  size->cx = frame.right - frame.left;
  size->cy = frame.bottom - frame.top;
  return true;
}

LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return wndProc(hwnd, message, wParam, lParam);
}

HWND mainHwnd() { return player.window; }

LRESULT forward(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return call<CallWindowProcFn>(callWindowProcProc, player.previousProcedure, window, UINT{message},
                                WPARAM{wParam}, LPARAM{lParam});
}

// The system may end the process as soon as the message that brought this is handled.
void runSessionEnd() {
  if (player.sessionEndHandler) player.sessionEndHandler();
}

}  // namespace

void* LazyProc::get() {
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (!tried) {
    tried = true;
    if (HMODULE m = user32()) resolved = reinterpret_cast<void*>(GetProcAddress(m, name));
  }
  return resolved;
}

double scaleForDpi(unsigned dpi) { return dpi == 0 ? 1.0 : dpi / 96.0; }

double dpiScale(void* hwnd, LazyProc& getDpiForWindow) {
  auto fn = reinterpret_cast<GetDpiForWindowFn*>(getDpiForWindow.get());
  if (!fn) return 1.0;
  return scaleForDpi(fn(static_cast<HWND>(hwnd)));
}

double dpiScale(void* hwnd) { return dpiScale(hwnd, getDpiForWindowProc); }

point scaledClientSize(double scale, int width, int height) {
  return {static_cast<std::int32_t>(std::floor(width * scale + 0.5)),
          static_cast<std::int32_t>(std::floor(height * scale + 0.5))};
}

point centeredPosition(const rect& work, const rect& frame) {
  std::int32_t x = work.Left + ((work.Right - work.Left) - (frame.Right - frame.Left)) / 2;
  std::int32_t y = work.Top + ((work.Bottom - work.Top) - (frame.Bottom - frame.Top)) / 2;
  if (y < work.Top) y = work.Top;  // keep the caption reachable
  return {x, y};
}

void centerWindow(void* hwnd) {
  RECT work{}, frame{};
  call<SystemParametersInfoFn>(systemParametersInfoProc, UINT{SPI_GETWORKAREA}, UINT{0},
                               static_cast<PVOID>(&work), UINT{0});
  call<GetWindowRectFn>(getWindowRectProc, static_cast<HWND>(hwnd), &frame);
  point at = centeredPosition({work.left, work.top, work.right, work.bottom},
                              {frame.left, frame.top, frame.right, frame.bottom});
  call<SetWindowPosFn>(setWindowPosProc, static_cast<HWND>(hwnd), HWND{nullptr}, int{at.x}, int{at.y},
                       0, 0, UINT{swpNoSize | swpNoZOrder | swpNoActivate});
}

std::intptr_t wndProc(void* hwnd, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  HWND window = static_cast<HWND>(hwnd);
  switch (message) {
    case WM_GETDPISCALEDSIZE:
      if (exactSizeForDpi(window, static_cast<UINT>(wParam), reinterpret_cast<SIZE*>(lParam))) return TRUE;
      break;
    case WM_QUERYENDSESSION:
      // The layer below hears it first: from here on it starts no recovery of its own.
      forward(window, message, wParam, lParam);
      player.sessionEnding = true;
      return TRUE;  // nothing here holds the end of the session up
    case WM_ENDSESSION:
      forward(window, message, wParam, lParam);
      if (wParam)
        runSessionEnd();
      else
        player.sessionEnding = false;  // called off: the player goes on as before
      return 0;
    case WM_CLOSE:
      // Restart Manager asks this of a program still running after the end of the session.
      if (player.sessionEnding && player.sessionEndHandler) {
        runSessionEnd();
      } else if (player.closeEndsProgram) {
        webview::terminate(player.view);
      } else {
        call<ShowWindowFn>(showWindowProc, window, int{SW_HIDE});
      }
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      call<SetWindowPosFn>(setWindowPosProc, window, HWND{nullptr}, int{suggested->left},
                           int{suggested->top}, int{suggested->right - suggested->left},
                           int{suggested->bottom - suggested->top}, UINT{swpNoZOrder | swpNoActivate});
      return 0;
    }
    default:
      break;
  }
  return forward(window, message, wParam, lParam);
}

void installWindowProcedure(void* hwnd) {
  player.previousProcedure = reinterpret_cast<WNDPROC>(call<SetWindowLongPtrFn>(
      setWindowLongPtrProc, static_cast<HWND>(hwnd), int{GWLP_WNDPROC},
      reinterpret_cast<LONG_PTR>(&windowProcedure)));
}

void adoptWindow(webview::View* view, void* window) {
  player.view = view;
  player.window = static_cast<HWND>(window);
}

void keepClientSize(int width, int height) {
  player.clientWidth = width;
  player.clientHeight = height;
}

void routeSessionEnd(void (*handler)()) {
  player.sessionEndHandler = handler;
  player.sessionEnding = false;
}

void prepareWindow(webview::View* view, int width, int height) {
  void* window = webview::window(view);
  adoptWindow(view, window);
  keepClientSize(width, height);
  point size = scaledClientSize(dpiScale(window), width, height);
  webview::setSize(view, size.x, size.y, webview::Hint::Fixed);
  centerWindow(window);
  installWindowProcedure(window);
}

void showWindow() {
  call<ShowWindowFn>(showWindowProc, mainHwnd(), int{SW_RESTORE});
  call<ShowWindowFn>(showWindowProc, mainHwnd(), int{SW_SHOW});
  call<SetForegroundWindowFn>(setForegroundWindowProc, mainHwnd());
}

bool windowVisible() { return call<IsWindowVisibleFn>(isWindowVisibleProc, mainHwnd()) != 0; }

void toggleVisible() {
  // A minimised window is visible to the system, but the listener sees only its taskbar button.
  if (!windowVisible() || call<IsIconicFn>(isIconicProc, mainHwnd())) {
    showWindow();
  } else {
    call<ShowWindowFn>(showWindowProc, mainHwnd(), int{SW_HIDE});
  }
}

void setCloseEndsProgram(bool ends) { player.closeEndsProgram = ends; }

void messageBox(const std::string& text, const std::string& caption) {
  call<MessageBoxFn>(messageBoxProc, HWND{nullptr}, toUtf16(text).c_str(), toUtf16(caption).c_str(),
                     UINT{0x40});
}
