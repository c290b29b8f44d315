// The web view window over Microsoft Edge WebView2, for Windows: the window, its
// procedure and the layer's operations.
//
// One top-level window of our own class holds one WebView2 controller. Every
// call into the runtime happens on the thread that called create() (the
// user-interface thread); dispatch() is the only way in from other threads.
// The interfaces are declared in webview2_com.h, our COM objects live in
// webview2_objects.h, the runtime search in webview2_runtime.cpp, and the view's
// state with the backend's other files in webview_windows_state.h. When the
// runtime does not start, create() writes one line to standard error and returns
// nullptr; the window stays on screen, empty.
//
// A document given to NavigateToString has the origin about:blank (serialised as
// "null") and may be at most 2 MB. The runtime asks that the scripts added for every
// document have completed before it is relied on to run them, so setHtml() waits for them.
//
// Every nested loop here says what it does with a quit (ends the wait and stays queued for
// run()), a second request for the same work (merged), and a completion that never comes
// (a bound on the wait).

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "base/diagnostics.h"
#include "base/text_windows.h"
#include "bind_glue.h"
#include "webview.h"
#include "webview2_objects.h"
#include "webview_windows.h"
#include "webview_windows_state.h"

namespace {

// The window and the runtime need a single-threaded apartment on the main thread.
[[maybe_unused]] const bool comReady = [] {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "warning: COM could not be initialised on the main thread (0x%08lx)\n",
                 static_cast<unsigned long>(hr));
    std::fflush(stderr);
    diagnostics::note("COM could not be initialised on the main thread (" + diagnostics::code(hr) + ")");
  }
  return SUCCEEDED(hr);
}();

constexpr UINT kDispatchMessage = WM_APP + 0x0a51;  // private range: WM_APP to 0xBFFF

bool quitSeen = false;  // a quit request was made or met by a wait

}  // namespace

namespace webview {

namespace detail {

using namespace com;

void writeLine(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  diagnostics::note(text);
}

void writeError(const char* text, HRESULT hr) {
  std::fprintf(stderr, "%s (0x%08lx)\n", text, static_cast<unsigned long>(hr));
  std::fflush(stderr);
  diagnostics::note(std::string(text) + " (" + diagnostics::code(hr) + ")");
}

bool quitting() { return quitSeen; }

Pump pumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const ULONGLONG until = GetTickCount64() + timeoutMs;
  MSG msg;
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return Pump::TimedOut;
    // done() may turn true on another thread, which posts nothing here: look again soon.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(until - now, 10)),
                              QS_ALLINPUT);
    while (!done() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quitSeen = true;
        PostQuitMessage(static_cast<int>(msg.wParam));
        return Pump::Quit;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return Pump::Done;
}

void fit(View* view) {
  if (!view->controller) return;
  RECT bounds;
  GetClientRect(view->window, &bounds);
  view->controller->put_Bounds(bounds);
}

void focusPage(View* view) {
  if (view->controller) view->controller->MoveFocus(kMoveFocusProgrammatic);
}

static void runDispatched(LPARAM message) {
  auto* fn = reinterpret_cast<std::function<void()>*>(message);
  (*fn)();
  delete fn;
}

// The installer's quit message, heard from the window's first moment: before create() has
// returned it ends the start-up (exit 0, no icon yet); afterwards it quits as "Esci" does.
static void onQuitMessage(View* view) {
  if (view->started && view->quit) {
    view->quit();
    return;
  }
  quitSeen = true;
  PostQuitMessage(0);
}

static LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* view = reinterpret_cast<View*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (view && view->quitMessage != 0 && message == view->quitMessage) {
    onQuitMessage(view);
    return 0;
  }
  switch (message) {
    case WM_SIZE:
      if (view) fit(view);
      break;
    case WM_MOVE:
    case WM_MOVING:
      if (view && view->controller) view->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_ACTIVATE:
      if (view && view->autofocus && LOWORD(wParam) != WA_INACTIVE) focusPage(view);
      break;
    case WM_NCLBUTTONDOWN:
      // Take focus back from the page first, or dragging the caption stalls.
      SetFocus(hwnd);
      break;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      PostQuitMessage(0);
      return 0;
    case WM_DESTROY:
      if (view) releaseView(view);
      return 0;
    case WM_WINDOWPOSCHANGED:
      if (view) {
        const UINT flags = reinterpret_cast<const WINDOWPOS*>(lParam)->flags;
        if (flags & (SWP_HIDEWINDOW | SWP_SHOWWINDOW)) onShownOrHidden(view, (flags & SWP_HIDEWINDOW) != 0);
      }
      break;  // DefWindowProc turns it into WM_SIZE and WM_MOVE
    case WM_QUERYENDSESSION:
      if (view) onQueryEndSession(view);
      return TRUE;  // never in the way of the session's end
    case WM_ENDSESSION:
      if (view) onEndSession(view, wParam != FALSE);
      return 0;
    case WM_POWERBROADCAST:
      // Back from sleep the stream's connection is as a rule dead; the page would notice only
      // after its watchdog's 10 to 20 s of silence, so it hears what a network return says.
      if (view && view->started && wParam == PBT_APMRESUMEAUTOMATIC) {
        diagnostics::note("back from sleep; the stream reconnects");
        eval(view, glue::kReconnectScript);
      }
      return TRUE;
    case WM_TIMER:
      if (view && wParam == kRecoveryTimer && !view->givingUp && !view->sessionEnding) {
        KillTimer(hwnd, kRecoveryTimer);
        recoverNow(view);
      }
      return 0;
    case kDispatchMessage:
      if (view && view->givingUp)
        delete reinterpret_cast<std::function<void()>*>(lParam);  // the box's own loop must not run them
      else
        runDispatched(lParam);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

View* createWindow(const Options& options) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring windowClass = toUtf16(options.id + "WebView");
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = windowProcedure;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  cls.lpszClassName = windowClass.c_str();
  if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;

  auto* view = new View;
  view->autofocus = options.autofocus;
  view->debug = options.debug;
  if (!options.quitMessage.empty()) view->quitMessage = RegisterWindowMessageW(toUtf16(options.quitMessage).c_str());
  view->quit = options.quit;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (options.centred) {
    x = (GetSystemMetrics(SM_CXSCREEN) - options.width) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - options.height) / 2;
  }
  view->window = CreateWindowExW(0, windowClass.c_str(), toUtf16(options.title).c_str(), WS_OVERLAPPEDWINDOW, x, y,
                                 options.width, options.height, static_cast<HWND>(options.parent), nullptr,
                                 instance, view);
  if (!view->window) {
    delete view;
    return nullptr;
  }
  if (options.iconId != 0) {
    const HANDLE icon = LoadImageW(instance, MAKEINTRESOURCEW(options.iconId), IMAGE_ICON, 0, 0,
                                   LR_DEFAULTSIZE | LR_SHARED);
    if (icon) {
      SendMessageW(view->window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      SendMessageW(view->window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
  }
  ShowWindow(view->window, SW_SHOW);
  UpdateWindow(view->window);
  SetFocus(view->window);
  return view;
}

void onWebMessage(View* view, const wchar_t* message) {
  if (message) glue::onMessage(view, view->bindings, toUtf8(message));
}

// Adds a script for every document; navigate() waits until the runtime has added them all.
static void addDocumentScript(View* view, const std::string& script, std::function<void(LPCWSTR id)> added = {}) {
  auto* completed = new ScriptAdded([view, added](HRESULT hr, LPCWSTR id) {
    --view->scriptsPending;
    if (FAILED(hr)) view->scriptError = hr;
    else if (added && id) added(id);
    return S_OK;
  });
  const HRESULT hr = view->webview->AddScriptToExecuteOnDocumentCreated(toUtf16(script).c_str(), completed);
  completed->Release();
  if (SUCCEEDED(hr))
    ++view->scriptsPending;
  else
    view->scriptError = hr;
}

void addStub(View* view, const std::string& name) {
  addDocumentScript(view, glue::stubScript(name, "function(s){window.chrome.webview.postMessage(s)}"));
}

// Whether the next page starts paused: a page loaded again comes back as the listener left it.
void startNextPagePaused(View* view, bool paused) {
  if (!view->webview) return;
  if (paused && !view->startPaused) {
    view->startPaused = true;
    addDocumentScript(view, glue::kStartPausedScript, [view](LPCWSTR id) {
      if (view->startPaused) view->startPausedId = id;
    });
  } else if (!paused && view->startPaused) {
    view->startPaused = false;
    if (!view->startPausedId.empty()) view->webview->RemoveScriptToExecuteOnDocumentCreated(view->startPausedId.c_str());
    view->startPausedId.clear();
  }
}

constexpr DWORD kScriptsWaitMs = 10000;

void navigate(View* view) {
  if (!view->webview || view->page.empty()) return;
  const Pump pumped = pumpUntil([view] { return view->scriptsPending == 0; }, kScriptsWaitMs);
  if (pumped == Pump::Quit) return;  // run() ends on it; nothing to show any more
  if (pumped == Pump::TimedOut) giveUp(view, "WebView2 did not add the page scripts", HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  if (FAILED(view->scriptError)) giveUp(view, "WebView2 refused a page script", view->scriptError);
  const HRESULT hr = view->webview->NavigateToString(view->page.c_str());
  if (SUCCEEDED(hr)) ++view->ownNavigations;
  if (FAILED(hr) && view->started) queueRecovery(view, Recovery::Recreate);  // the browser went with it
}

}  // namespace detail

using namespace detail;

View* create(const Options& options) {
  View* view = createWindow(options);
  if (!view) {
    writeError("The web view window could not be created", HRESULT_FROM_WIN32(GetLastError()));
    return nullptr;
  }
  view->dataFolder = options.dataFolder.empty() ? defaultDataFolder() : toUtf16(options.dataFolder);
  view->pageLost = options.pageLost;
  view->startFailed = options.startFailed;
  if (options.beforeEngine) view->extraArguments = toUtf16(options.beforeEngine(view->window));
  switch (startAndWait(view)) {
    case Start::Ready:
      break;
    case Start::Refused:
      writeError("The WebView2 runtime could not be started", view->startError);
      // The window stays on screen, empty, without a view behind it. The view is
      // left allocated: a refusing runtime may still hold the completion handler.
      SetWindowLongPtrW(view->window, GWLP_USERDATA, 0);
      return nullptr;
    default:
      giveUp(view, view->startFailure, view->startError);
  }
  setUpView(view);
  view->started = true;
  return view;
}

void* window(View* view) { return view ? view->window : nullptr; }

// The outer rectangle around a client rectangle, for the window's own style and DPI
// (AdjustWindowRect would use the system DPI); before Windows 10 1607, the system DPI.
static void adjustFrame(HWND hwnd, RECT& frame, DWORD style) {
  using AdjustForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  using DpiForWindow = UINT(WINAPI*)(HWND);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto adjust = reinterpret_cast<AdjustForDpi>(
      reinterpret_cast<void*>(GetProcAddress(user32, "AdjustWindowRectExForDpi")));
  const auto dpiFor = reinterpret_cast<DpiForWindow>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
  const UINT dpi = dpiFor ? dpiFor(hwnd) : 0;
  if (adjust && dpi && adjust(&frame, style, FALSE, 0, dpi)) return;
  AdjustWindowRectEx(&frame, style, FALSE, 0);
}

void setSize(View* view, int width, int height, Hint hint) {
  if (!view) return;
  const HWND hwnd = view->window;
  LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  if (hint == Hint::Fixed)
    style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  else
    style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  SetWindowLongPtrW(hwnd, GWL_STYLE, style);
  RECT frame{0, 0, width, height};
  adjustFrame(hwnd, frame, static_cast<DWORD>(style));
  SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  fit(view);
}

void bind(View* view, const std::string& name, std::size_t paramCount, BoundFunction fn) {
  if (!view) return;
  view->bindings[name] = glue::Binding{paramCount, std::move(fn)};
  if (view->webview) addStub(view, name);
}

void setHtml(View* view, const std::string& html) {
  if (!view) return;
  view->page = toUtf16(html);
  startNextPagePaused(view, false);
  navigate(view);
}

void run(View*) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool waitPumping(View*, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return pumpUntil(done, static_cast<DWORD>(timeout.count())) == Pump::Done || done();
}

void dispatch(View* view, std::function<void()> fn) {
  if (!view) return;
  auto* queued = new std::function<void()>(std::move(fn));
  if (!PostMessageW(view->window, kDispatchMessage, 0, reinterpret_cast<LPARAM>(queued))) delete queued;
}

void eval(View* view, const std::string& script) {
  if (!view || !view->webview) return;
  auto* done = new ScriptDone(nullptr);
  view->webview->ExecuteScript(toUtf16(script).c_str(), done);
  done->Release();
}

bool showsPage(View* view) { return view && view->webview && !view->page.empty() && !recoveryPending(view); }

void setListening(View* view, bool listening) {
  if (!view) return;
  view->listening = listening;
  if (listening || !view->updateWaiting) return;
  view->updateWaiting = false;
  writeLine("WebView2 was updated and the listener paused; making the web view again");
  queueRecovery(view, Recovery::Update);
}

void terminate(View* view) {
  (void)view;
  quitSeen = true;
  PostQuitMessage(0);
}

void destroy(View* view) {
  if (!view) return;
  // Closing the controller lets the browser processes end with this process, so that
  // a relaunch finds the profile free.
  KillTimer(view->window, kRecoveryTimer);
  releaseView(view);
  PostMessageW(view->window, WM_CLOSE, 0, 0);
}

}  // namespace webview
