// The web view window over Microsoft Edge WebView2, for Windows.
//
// One top-level window of our own class holds one WebView2 controller. Every
// call into the runtime happens on the thread that called create() (the
// user-interface thread); dispatch() is the only way in from other threads.
// The interfaces are declared in webview2_com.h, our COM objects live in
// webview2_objects.h and the runtime search in webview2_runtime.cpp.
//
// Starting the runtime. EmbeddedBrowserWebView.dll, the runtime's own client
// library, exports the entry point that creates an environment:
//   HRESULT CreateWebViewEnvironmentWithOptionsInternal(
//       bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
//       IUnknown* environmentOptions,
//       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// It is called with checkRunningInstance true and runtimeType 0 (an installed runtime rather
// than a fixed-version copy). That export is not part of the public reference:
// its name and signature are what the runtime has exported since 1.0 and are
// relied on here so that the program stays one file. No WebView2Loader.dll is ever
// loaded: none ships, and one found next to the program would be a planted one. When
// the runtime does not start, create() writes one line to standard error and returns
// nullptr; the window stays on screen, empty.
//
// The environment options carry "--autoplay-policy=no-user-gesture-required" so
// that the page starts the stream without a click; the target compatible
// version is 86.0.616.0, the first runtime of the 1.0 API, all this file needs.
// A document given to NavigateToString has the origin about:blank (serialised as
// "null") and may be at most 2 MB. The runtime asks that the scripts added for every
// document have completed before it is relied on to run them, so setHtml() waits for them.

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/text_windows.h"
#include "bind_glue.h"
#include "webview.h"
#include "webview2_com.h"
#include "webview2_objects.h"
#include "webview2_runtime.h"
#include "webview_windows.h"

namespace {

using namespace webview::com;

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
constexpr UINT_PTR kRecoveryTimer = 1;

// One line on standard error and in the diagnostics file, for what the layer recovers from.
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

}  // namespace

namespace webview {

struct View {
  HWND window = nullptr;
  bool autofocus = true;
  bool debug = false;
  ICoreWebView2Environment* environment = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* webview = nullptr;
  glue::Table bindings;
  // Start-up state, written by the completion handlers while create() pumps messages.
  bool ready = false;
  HRESULT startError = S_OK;
  const char* startFailure = nullptr;
  // Scripts for every document whose addition has not completed yet.
  int scriptsPending = 0;
  HRESULT scriptError = S_OK;
  // After create(): what a lost browser or page process needs to come back.
  bool started = false;
  std::wstring dataFolder;
  std::wstring page;  // the last document given to setHtml
  std::function<void()> pageLost;
  std::function<void()> startFailed;
  bool givingUp = false;  // from here on only the host's last words run
  int unresponsiveReports = 0;  // in a row, the last one at lastUnresponsive
  ULONGLONG lastUnresponsive = 0;
  // The environment's browser-exit event, where the runtime has it.
  EventToken exitToken{};
  bool watchingExit = false;
  bool browserExited = false;
  bool hidden = false;  // the window, as its last show or hide left it
  std::deque<ULONGLONG> recoveries;  // tick counts of the recent ones
  bool recoveryQueued = false;
  bool recreate = false;  // the browser process went: a new environment and controller
  bool toldListener = false;
  // NavigateToString calls whose NavigationStarting has not come yet: the only navigations let through.
  int ownNavigations = 0;
  // What the listener does, as the page said; a page loaded again starts as it was left.
  bool listening = true;
  bool startPaused = false;     // the start-paused script is in the web view (or being added)
  std::wstring startPausedId;   // its id, once the runtime has added it
  bool updateWaiting = false;   // an updated runtime waits for the listener to pause
  std::wstring extraArguments;  // from Options::beforeEngine, for every environment made
};

static void releaseView(View* view);
static void applyMemoryLevel(View* view);
[[noreturn]] static void giveUp(View* view, const char* text, HRESULT hr);
static void recoverNow(View* view);
static void navigate(View* view);
static bool pumpUntil(const std::function<bool()>& done, DWORD timeoutMs);

namespace detail {

using runtime::environmentValue;
using runtime::locateRuntime;

std::wstring defaultDataFolder() {
  const std::wstring appData = environmentValue(L"AppData");
  if (appData.empty()) return {};
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return {};
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  const std::size_t slash = exe.find_last_of(L"\\/");
  return appData + L"\\" + (slash == std::wstring::npos ? exe : exe.substr(slash + 1));
}

static void fit(View* view) {
  if (!view->controller) return;
  RECT bounds;
  GetClientRect(view->window, &bounds);
  view->controller->put_Bounds(bounds);
}

static void focusPage(View* view) {
  if (view->controller) view->controller->MoveFocus(kMoveFocusProgrammatic);
}

static void runDispatched(LPARAM message) {
  auto* fn = reinterpret_cast<std::function<void()>*>(message);
  (*fn)();
  delete fn;
}

static LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* view = reinterpret_cast<View*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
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
        if (flags & (SWP_HIDEWINDOW | SWP_SHOWWINDOW)) {
          view->hidden = (flags & SWP_HIDEWINDOW) != 0;
          applyMemoryLevel(view);
        }
      }
      break;  // DefWindowProc turns it into WM_SIZE and WM_MOVE
    case WM_POWERBROADCAST:
      // Back from sleep the stream's connection is as a rule dead; the page would notice only
      // after its watchdog's 10 to 20 s of silence, so it hears what a network return says.
      if (view && view->started && wParam == PBT_APMRESUMEAUTOMATIC) {
        diagnostics::note("back from sleep; the stream reconnects");
        eval(view, glue::kReconnectScript);
      }
      return TRUE;
    case WM_TIMER:
      if (view && wParam == kRecoveryTimer && !view->givingUp) {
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

static void onControllerReady(View* view, ICoreWebView2Controller* controller) {
  controller->AddRef();
  view->controller = controller;
  HRESULT hr = controller->get_CoreWebView2(&view->webview);
  if (FAILED(hr) || !view->webview) {
    view->startError = FAILED(hr) ? hr : E_POINTER;
    view->startFailure = "WebView2 returned no web view";
    return;
  }
  view->ready = true;
}

// Where the runtime has it, notes when every process of the environment's browser has ended.
static void watchBrowserExit(View* view) {
  view->browserExited = false;
  view->watchingExit = false;
  auto* environment5 = queried<ICoreWebView2Environment5>(view->environment);
  if (!environment5) return;
  auto* exited = new BrowserExited([view](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
    view->browserExited = true;
    return S_OK;
  });
  view->watchingExit = SUCCEEDED(environment5->add_BrowserProcessExited(exited, &view->exitToken));
  exited->Release();
  environment5->Release();
}

// Starts the runtime for view->window. Returns false when it refuses at once.
static bool startRuntime(View* view, const std::wstring& dataFolder, HRESULT& error) {
  auto* options = new EnvironmentOptions;
  if (!view->extraArguments.empty()) options->arguments += L" " + view->extraArguments;
  auto* completed = new EnvironmentCompleted([view](HRESULT hr, ICoreWebView2Environment* environment) {
    if (FAILED(hr) || !environment) {
      view->startError = FAILED(hr) ? hr : E_POINTER;
      view->startFailure = "WebView2 could not create its environment";
      return S_OK;
    }
    // The entry point's object is asked for the interface rather than taken as it comes.
    if (FAILED(hr = environment->QueryInterface(ICoreWebView2Environment::iid,
                                                reinterpret_cast<void**>(&view->environment))) ||
        !view->environment) {
      view->startError = FAILED(hr) ? hr : E_NOINTERFACE;
      view->startFailure = "WebView2 returned no usable environment";
      return S_OK;
    }
    environment = view->environment;
    watchBrowserExit(view);
    auto* controllerCompleted = new ControllerCompleted([view](HRESULT hr, ICoreWebView2Controller* controller) {
      if (FAILED(hr) || !controller) {
        view->startError = FAILED(hr) ? hr : E_POINTER;
        view->startFailure = "WebView2 could not create its controller";
      } else {
        onControllerReady(view, controller);
      }
      return S_OK;
    });
    hr = environment->CreateCoreWebView2Controller(view->window, controllerCompleted);
    controllerCompleted->Release();
    if (FAILED(hr)) {
      view->startError = hr;
      view->startFailure = "WebView2 could not create its controller";
    }
    return S_OK;
  });
  const wchar_t* folder = dataFolder.empty() ? nullptr : dataFolder.c_str();

  error = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  bool started = false;
  const std::wstring runtimeFolder = locateRuntime();
  // The folder's last element is the runtime's version.
  diagnostics::note(runtimeFolder.empty() ? "no WebView2 runtime found" : "WebView2 runtime: " + toUtf8(runtimeFolder));
  if (!runtimeFolder.empty()) {
    const HMODULE library = LoadLibraryExW((runtimeFolder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str(),
                                           nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
      error = HRESULT_FROM_WIN32(GetLastError());
    } else if (auto create = reinterpret_cast<CreateInternalFn>(
                   reinterpret_cast<void*>(GetProcAddress(library, "CreateWebViewEnvironmentWithOptionsInternal")))) {
      error = create(true, 0, folder, options, completed);
      started = SUCCEEDED(error);
    } else {
      error = HRESULT_FROM_WIN32(GetLastError());
    }
  }
  completed->Release();
  options->Release();
  return started;
}

// Print, find, reload, back and zoom keys belong to a browser, not to the player; the page's
// own keys (Tab, Space, Enter, arrows) are not among them. Older runtimes lack the setting.
static void turnOffBrowserKeys(ICoreWebView2Settings* settings, BOOL debug) {
  auto* keys = queried<ICoreWebView2Settings3>(settings);
  if (!keys) return;
  const HRESULT hr = keys->put_AreBrowserAcceleratorKeysEnabled(debug);
  if (FAILED(hr)) writeError("WebView2 refused the browser keys setting", hr);
  keys->Release();
}

static void applySettings(View* view) {
  ICoreWebView2Settings* settings = nullptr;
  HRESULT hr = view->webview->get_Settings(&settings);
  if (FAILED(hr) || !settings) giveUp(view, "WebView2 settings are not available", FAILED(hr) ? hr : E_POINTER);
  const BOOL debug = view->debug ? TRUE : FALSE;
  hr = settings->put_AreDevToolsEnabled(debug);
  if (FAILED(hr)) giveUp(view, "WebView2 refused the developer tools setting", hr);
  hr = settings->put_AreDefaultContextMenusEnabled(debug);
  if (FAILED(hr)) giveUp(view, "WebView2 refused the context menu setting", hr);
  turnOffBrowserKeys(settings, debug);
  settings->Release();
}

}  // namespace detail

using namespace detail;

// What the runtime answers for a while and then no longer: a browser of the same profile
// still exiting (ERROR_INVALID_STATE, after a kill or a quick relaunch), a profile or
// service still busy (ERROR_BUSY), runtime parts not yet registered at sign-in
// (ERROR_NOT_FOUND, from the controller), a system too busy to answer in time
// (ERROR_TIMEOUT), and the browser process failing to start (CO_E_SERVER_EXEC_FAILURE).
constexpr HRESULT kTransient[] = {
    HRESULT_FROM_WIN32(ERROR_INVALID_STATE), HRESULT_FROM_WIN32(ERROR_BUSY), HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
    HRESULT_FROM_WIN32(ERROR_TIMEOUT),       CO_E_SERVER_EXEC_FAILURE,
};
constexpr ULONGLONG kRetryBudgetMs = 30000;
constexpr DWORD kFirstRetryMs = 250, kLongestRetryMs = 4000;

static bool transient(HRESULT hr) {
  for (HRESULT known : kTransient)
    if (hr == known) return true;
  return false;
}

static bool quitPending() {
  MSG msg;
  return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
}

static void closeController(View* view) {
  if (view->controller) view->controller->Close();
  release(view->webview);
  release(view->controller);
}

static void releaseEnvironment(View* view) {
  if (auto* environment5 = view->watchingExit ? queried<ICoreWebView2Environment5>(view->environment) : nullptr) {
    environment5->remove_BrowserProcessExited(view->exitToken);
    environment5->Release();
  }
  view->watchingExit = false;
  release(view->environment);
}

static void releaseView(View* view) {
  closeController(view);
  releaseEnvironment(view);
}

// The engine cannot be brought up: one line, then the host has its say (the icon goes, the
// listener is told), then the process ends.
[[noreturn]] static void giveUp(View* view, const char* text, HRESULT hr) {
  writeError(text, hr);
  if (!view->givingUp) {
    view->givingUp = true;
    KillTimer(view->window, kRecoveryTimer);
    if (view->startFailed) view->startFailed();
  }
  ExitProcess(1);
}

enum class Start { Ready, Refused, Failed, Quit };

// Starts the runtime and pumps messages until its controller is there; on a code that
// passes it tries again, waiting longer each time, for about half a minute in all.
// Refused: the runtime would not start at all, on a code that does not pass. Failed: it
// failed, or kept failing; startFailure and startError say how. Quit: a quit request came
// while the view was made again (it stays queued for run()).
static Start startAndWait(View* view) {
  const ULONGLONG first = GetTickCount64();
  DWORD wait = kFirstRetryMs;
  for (;;) {
    view->ready = false;
    view->startFailure = nullptr;
    view->startError = S_OK;
    HRESULT refused = S_OK;
    const bool started = startRuntime(view, view->dataFolder, refused);
    if (started) {
      MSG msg;
      while (!view->ready && !view->startFailure) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1)
          giveUp(view, "The message loop failed while WebView2 was starting", HRESULT_FROM_WIN32(GetLastError()));
        if (got == 0) {
          if (!view->started) ExitProcess(0);  // the window was closed before the page could show
          PostQuitMessage(static_cast<int>(msg.wParam));  // "Esci" while recovering: run() ends
          return Start::Quit;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (view->ready) return Start::Ready;
    } else {
      view->startError = refused;
      view->startFailure = "The WebView2 runtime could not be started";
    }
    const ULONGLONG spent = GetTickCount64() - first;
    if (!transient(view->startError)) return started ? Start::Failed : Start::Refused;
    if (spent >= kRetryBudgetMs) return Start::Failed;
    releaseView(view);
    const DWORD pause = static_cast<DWORD>(std::min<ULONGLONG>(wait, kRetryBudgetMs - spent));
    diagnostics::note(std::string(view->startFailure) + " (" + diagnostics::code(view->startError) +
                      "); trying again in " + std::to_string(pause) + " ms");
    pumpUntil([] { return false; }, pause);
    if (quitPending()) {
      if (!view->started) ExitProcess(0);
      return Start::Quit;
    }
    wait = std::min(wait * 2, kLongestRetryMs);
  }
}

// Settings, event handlers, bounds and focus of a freshly made controller.
static void setUpView(View* view);

static void queueRecovery(View* view, bool recreate);

// The runtime repeats an unresponsive report about every 15 s while the page stays busy,
// also when the whole machine is (sign-in, an update): the page is loaded again only after
// three in a row, a gap of more than three periods starting the count anew.
constexpr int kUnresponsiveReports = 3;
constexpr ULONGLONG kUnresponsiveGapMs = 45000;

static void onProcessFailed(View* view, ICoreWebView2ProcessFailedEventArgs* args) {
  int kind = -1;
  if (view->givingUp || !args || FAILED(args->get_ProcessFailedKind(&kind))) return;
  if (kind == kRenderProcessUnresponsive) {
    const ULONGLONG now = GetTickCount64();
    if (now - view->lastUnresponsive > kUnresponsiveGapMs) view->unresponsiveReports = 0;
    view->lastUnresponsive = now;
    if (++view->unresponsiveReports < kUnresponsiveReports) {
      diagnostics::note("WebView2's page is not responding (report " + std::to_string(view->unresponsiveReports) +
                        " of " + std::to_string(kUnresponsiveReports) + ")");
      return;
    }
  }
  if (kind == kBrowserProcessExited) {
    writeLine("WebView2's browser process exited; making the web view again");
    queueRecovery(view, true);
  } else if (kind == kRenderProcessExited || kind == kRenderProcessUnresponsive) {
    writeLine(kind == kRenderProcessExited ? "WebView2's page process exited; loading the page again"
                                           : "WebView2's page stopped responding; loading it again");
    queueRecovery(view, false);
  }
  // Other processes (GPU, utilities, frames) the runtime brings back by itself.
}

static void addStub(View* view, const std::string& name);
static void startNextPagePaused(View* view, bool paused);

// A new browser on the same profile folder must wait until every process of the old one has
// let go of it; the exit event says so, and a runtime that never sends it is given a while.
constexpr DWORD kBrowserExitWaitMs = 10000;

static void awaitBrowserExit(View* view) {
  if (view->watchingExit && !view->browserExited &&
      !pumpUntil([view] { return view->browserExited; }, kBrowserExitWaitMs) && !quitPending())
    writeLine("WebView2's old browser process did not report its exit within 10 s; going on");
  releaseEnvironment(view);
}

static void recoverNow(View* view) {
  view->recoveryQueued = false;
  view->recoveries.push_back(GetTickCount64());
  view->unresponsiveReports = 0;
  if (view->recreate) {
    closeController(view);
    awaitBrowserExit(view);
    if (quitPending()) return;
    switch (startAndWait(view)) {
      case Start::Ready:
        break;
      case Start::Quit:
        return;
      default:
        writeLine("WebView2 could not be made again");
        giveUp(view, view->startFailure, view->startError);
    }
    view->recreate = false;
    view->startPaused = false;  // went with the old web view
    view->startPausedId.clear();
    setUpView(view);
    for (const auto& [name, binding] : view->bindings) addStub(view, name);
  }
  startNextPagePaused(view, !view->listening);
  navigate(view);
}

// A page whose process died would leave the player silent for good, so it is loaded again
// (after a lost browser process, in a new web view): at once a few times a minute, then
// every half minute while it keeps failing, and the listener is told once.
constexpr std::size_t kQuickRecoveries = 3;
constexpr ULONGLONG kQuickWindowMs = 60000;
constexpr UINT kSlowRecoveryMs = 30000;

static void queueRecovery(View* view, bool recreate) {
  view->recreate = view->recreate || recreate;
  if (view->recoveryQueued) return;
  view->recoveryQueued = true;
  const ULONGLONG now = GetTickCount64();
  while (!view->recoveries.empty() && now - view->recoveries.front() > kQuickWindowMs) view->recoveries.pop_front();
  if (view->recoveries.size() < kQuickRecoveries) {
    dispatch(view, [view] { recoverNow(view); });
    return;
  }
  writeLine("WebView2 keeps failing; trying again every 30 s");
  SetTimer(view->window, kRecoveryTimer, kSlowRecoveryMs, nullptr);
  if (!view->toldListener && view->pageLost) {
    view->toldListener = true;
    dispatch(view, view->pageLost);
  }
}

// The view shows the embedded page and nothing else: a dropped file or link, a history gesture
// or a link would otherwise replace the player, and the bridge would answer whatever came.
static void keepToThePage(View* view) {
  view->ownNavigations = 0;
  if (auto* drops = queried<ICoreWebView2Controller4>(view->controller)) {
    const HRESULT hr = drops->put_AllowExternalDrop(FALSE);
    if (FAILED(hr)) writeError("WebView2 refused to turn off dropped files", hr);
    drops->Release();
  }
  auto* starting = new NavigationStarting([view](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    if (!args) return S_OK;
    if (view->ownNavigations > 0) {
      --view->ownNavigations;
      return S_OK;
    }
    args->put_Cancel(TRUE);
    writeLine("refused a navigation away from the player page");
    return S_OK;
  });
  EventToken token{};
  view->webview->add_NavigationStarting(starting, &token);
  starting->Release();
  // Handled with no window given: window.open answers null and nothing opens.
  auto* newWindow = new NewWindowRequested([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (!args) return S_OK;
    args->put_Handled(TRUE);
    writeLine("refused a new window");
    return S_OK;
  });
  view->webview->add_NewWindowRequested(newWindow, &token);
  newWindow->Release();
}

// A string document's source is about:blank, so anything else posting is not our page.
static bool fromThePage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  const bool ours = SUCCEEDED(args->get_Source(&source)) && source && std::wcscmp(source, L"about:blank") == 0;
  CoTaskMemFree(source);
  if (!ours) writeLine("ignored a bridge message from another document");
  return ours;
}

// The runtime was updated: the new version is used by a new environment, once the old one's
// processes are gone. The page is made anew at once while the listener is paused, otherwise
// at the next pause; a player that is never paused moves at its next start.
static void onNewBrowserVersion(View* view) {
  const std::wstring folder = runtime::locateRuntime();
  diagnostics::note("WebView2: a new runtime version is available" +
                    (folder.empty() ? std::string() : " (" + toUtf8(folder) + ")"));
  if (view->listening) {
    view->updateWaiting = true;
    return;
  }
  writeLine("WebView2 was updated; making the web view again");
  queueRecovery(view, true);
}

static void setUpView(View* view) {
  fit(view);
  // The view stays visible while the window is hidden: in a hidden Chromium page the stall
  // watchdog's timers are throttled once the sound stops (bench/hidden-page.mjs --stall).
  view->controller->put_IsVisible(TRUE);
  applySettings(view);
  auto* received = new WebMessageReceived([view](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR message = nullptr;
    if (args && fromThePage(args) && SUCCEEDED(args->TryGetWebMessageAsString(&message)) && message) {
      const std::wstring text = message;
      CoTaskMemFree(message);
      onWebMessage(view, text.c_str());
    }
    return S_OK;
  });
  EventToken token{};
  view->webview->add_WebMessageReceived(received, &token);
  received->Release();
  auto* failed = new ProcessFailed([view](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
    onProcessFailed(view, args);
    return S_OK;
  });
  view->webview->add_ProcessFailed(failed, &token);
  failed->Release();
  keepToThePage(view);
  if (view->hidden) applyMemoryLevel(view);  // a new view starts at the normal level
  auto* updated = new NewBrowserVersionAvailable([view](ICoreWebView2Environment*, IUnknown*) {
    onNewBrowserVersion(view);
    return S_OK;
  });
  view->environment->add_NewBrowserVersionAvailable(updated, &token);
  updated->Release();
  if (view->autofocus) focusPage(view);
}

// A hidden player asks the runtime to keep less in memory; the runtime keeps scripts and
// network connections running at the low level, so the stream and its watchdog go on.
static void applyMemoryLevel(View* view) {
  auto* webview19 = queried<ICoreWebView2_19>(view->webview);
  if (!webview19) return;
  webview19->put_MemoryUsageTargetLevel(view->hidden ? kMemoryUsageLow : kMemoryUsageNormal);
  webview19->Release();
}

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

static void addStub(View* view, const std::string& name) {
  addDocumentScript(view, glue::stubScript(name, "function(s){window.chrome.webview.postMessage(s)}"));
}

// Whether the next page starts paused: a page loaded again comes back as the listener left it.
static void startNextPagePaused(View* view, bool paused) {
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

void bind(View* view, const std::string& name, std::size_t paramCount, BoundFunction fn) {
  if (!view) return;
  view->bindings[name] = glue::Binding{paramCount, std::move(fn)};
  if (view->webview) addStub(view, name);
}

// Runs the thread's messages until done() or the timeout; a quit request ends the wait
// and stays queued for run().
static bool pumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const ULONGLONG until = GetTickCount64() + timeoutMs;
  MSG msg;
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return false;
    // done() may turn true on another thread, which posts nothing here: look again soon.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(until - now, 10)),
                              QS_ALLINPUT);
    while (!done() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

// Sets the last page given to setHtml, once the scripts for every document are in.
static void navigate(View* view) {
  if (!view->webview || view->page.empty()) return;
  if (!pumpUntil([view] { return view->scriptsPending == 0; }, 10000) && view->scriptsPending > 0)
    giveUp(view, "WebView2 did not add the page scripts", HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  if (FAILED(view->scriptError)) giveUp(view, "WebView2 refused a page script", view->scriptError);
  const HRESULT hr = view->webview->NavigateToString(view->page.c_str());
  if (SUCCEEDED(hr)) ++view->ownNavigations;
  if (FAILED(hr) && view->started) queueRecovery(view, true);  // the browser went with it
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
  return pumpUntil(done, static_cast<DWORD>(timeout.count())) || done();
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

void setListening(View* view, bool listening) {
  if (!view) return;
  view->listening = listening;
  if (listening || !view->updateWaiting) return;
  view->updateWaiting = false;
  writeLine("WebView2 was updated and the listener paused; making the web view again");
  queueRecovery(view, true);
}

void terminate(View* view) {
  (void)view;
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
