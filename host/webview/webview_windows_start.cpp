// Making the runtime, environment and controller for the view's window, with the retries
// on the codes that pass, and letting go of them.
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
// loaded: none ships, and one found next to the program would be a planted one.
//
// The environment options carry "--autoplay-policy=no-user-gesture-required" so
// that the page starts the stream without a click; the target compatible
// version is 86.0.616.0, the first runtime of the 1.0 API, all this backend needs.
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/diagnostics.h"
#include "base/text_windows.h"
#include "webview2_objects.h"
#include "webview2_runtime.h"
#include "webview_windows.h"
#include "webview_windows_state.h"

namespace webview::detail {

using namespace com;

std::wstring defaultDataFolder() {
  const std::wstring appData = runtime::environmentValue(L"AppData");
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

namespace {

void onControllerReady(View* view, ICoreWebView2Controller* controller) {
  if (view->controller) closeController(view);  // never two web views in the window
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
void watchBrowserExit(View* view) {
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

// A controller that comes after its attempt was given up on would put a second web view in
// the window: it is closed at once.
void closeLateController(ICoreWebView2Controller* controller) {
  if (!controller) return;
  diagnostics::note("WebView2 made a web view after it was given up on; closed it");
  controller->Close();
}

void onEnvironment(View* view, unsigned attempt, HRESULT hr, ICoreWebView2Environment* environment) {
  if (attempt != view->attempt) return;  // too late: released by the runtime with its call
  if (FAILED(hr) || !environment) {
    view->startError = FAILED(hr) ? hr : E_POINTER;
    view->startFailure = "WebView2 could not create its environment";
    return;
  }
  releaseEnvironment(view);
  // The entry point's object is asked for the interface rather than taken as it comes.
  if (FAILED(hr = environment->QueryInterface(ICoreWebView2Environment::iid,
                                              reinterpret_cast<void**>(&view->environment))) ||
      !view->environment) {
    view->startError = FAILED(hr) ? hr : E_NOINTERFACE;
    view->startFailure = "WebView2 returned no usable environment";
    return;
  }
  watchBrowserExit(view);
  auto* completed = new ControllerCompleted([view, attempt](HRESULT hr, ICoreWebView2Controller* controller) {
    if (attempt != view->attempt) {
      if (SUCCEEDED(hr)) closeLateController(controller);
    } else if (FAILED(hr) || !controller) {
      view->startError = FAILED(hr) ? hr : E_POINTER;
      view->startFailure = "WebView2 could not create its controller";
    } else {
      onControllerReady(view, controller);
    }
    return S_OK;
  });
  hr = view->environment->CreateCoreWebView2Controller(view->window, completed);
  completed->Release();
  if (FAILED(hr)) {
    view->startError = hr;
    view->startFailure = "WebView2 could not create its controller";
  }
}

// Starts the runtime for view->window. Returns false when it refuses at once.
bool startRuntime(View* view, HRESULT& error) {
  auto* options = new EnvironmentOptions;
  if (!view->extraArguments.empty()) options->arguments += L" " + view->extraArguments;
  const unsigned attempt = ++view->attempt;
  auto* completed = new EnvironmentCompleted([view, attempt](HRESULT hr, ICoreWebView2Environment* environment) {
    onEnvironment(view, attempt, hr, environment);
    return S_OK;
  });
  const wchar_t* folder = view->dataFolder.empty() ? nullptr : view->dataFolder.c_str();

  error = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  bool started = false;
  const std::wstring runtimeFolder = runtime::locateRuntime();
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
  if (started) {
    // This environment runs on the newest runtime installed: a noted update is taken.
    view->moveToUpdate = false;
    view->updateWaiting = false;
  }
  return started;
}

// Print, find, reload, back and zoom keys belong to a browser, not to the player; the page's
// own keys (Tab, Space, Enter, arrows) are not among them. Older runtimes lack the setting.
void turnOffBrowserKeys(ICoreWebView2Settings* settings, BOOL debug) {
  auto* keys = queried<ICoreWebView2Settings3>(settings);
  if (!keys) return;
  const HRESULT hr = keys->put_AreBrowserAcceleratorKeysEnabled(debug);
  if (FAILED(hr)) writeError("WebView2 refused the browser keys setting", hr);
  keys->Release();
}

void applySettings(View* view) {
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

// What the runtime answers for a while and then no longer: a browser of the same profile
// still exiting (ERROR_INVALID_STATE, after a kill or a quick relaunch), a profile or
// service still busy (ERROR_BUSY), runtime parts not yet registered at sign-in
// (ERROR_NOT_FOUND, from the controller), a system too busy to answer in time
// (ERROR_TIMEOUT, also an attempt that got no answer), and the browser process failing to
// start (CO_E_SERVER_EXEC_FAILURE).
constexpr HRESULT kTransient[] = {
    HRESULT_FROM_WIN32(ERROR_INVALID_STATE), HRESULT_FROM_WIN32(ERROR_BUSY), HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
    HRESULT_FROM_WIN32(ERROR_TIMEOUT),       CO_E_SERVER_EXEC_FAILURE,
};
constexpr ULONGLONG kRetryBudgetMs = 30000;
constexpr DWORD kFirstRetryMs = 250, kLongestRetryMs = 4000;
// One attempt whose completions never come is given up on after this, or when the budget
// ends; the runtime has been seen to accept a request and never answer it.
constexpr ULONGLONG kAttemptMs = 15000, kShortestAttemptMs = 1000;

bool transient(HRESULT hr) {
  for (HRESULT known : kTransient)
    if (hr == known) return true;
  return false;
}

// Before create() has returned there is no page to lose and no icon yet: a quit ends here.
Start quitWhileStarting(View* view) {
  if (!view->started) ExitProcess(0);
  return Start::Quit;
}

}  // namespace

// Starts the runtime and pumps messages until its controller is there; on a code that
// passes, or no answer, it tries again, waiting longer each time, for about half a minute in all.
Start startAndWait(View* view) {
  const ULONGLONG first = GetTickCount64();
  DWORD wait = kFirstRetryMs;
  for (;;) {
    view->ready = false;
    view->startFailure = nullptr;
    view->startError = S_OK;
    HRESULT refused = S_OK;
    const bool started = startRuntime(view, refused);
    if (started) {
      const ULONGLONG left = kRetryBudgetMs - std::min(kRetryBudgetMs, GetTickCount64() - first);
      const ULONGLONG bound = std::clamp(left, kShortestAttemptMs, kAttemptMs);
      const Pump pumped = pumpUntil([view] { return view->ready || view->startFailure; }, static_cast<DWORD>(bound));
      ++view->attempt;  // whatever this attempt still sends is late from now on
      if (pumped == Pump::Quit) return quitWhileStarting(view);
      if (view->ready) return Start::Ready;
      if (!view->startFailure) {
        view->startError = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        view->startFailure = "WebView2 did not answer";
      }
    } else {
      view->startError = refused;
      view->startFailure = "The WebView2 runtime could not be started";
    }
    const ULONGLONG spent = GetTickCount64() - first;
    if (!transient(view->startError)) return started ? Start::Failed : Start::Refused;
    if (spent >= kRetryBudgetMs) return Start::Failed;
    if (view->sessionEnding) return Start::Ending;
    releaseView(view);
    const DWORD pause = static_cast<DWORD>(std::min<ULONGLONG>(wait, kRetryBudgetMs - spent));
    diagnostics::note(std::string(view->startFailure) + " (" + diagnostics::code(view->startError) +
                      "); trying again in " + std::to_string(pause) + " ms");
    if (pumpUntil([] { return false; }, pause) == Pump::Quit) return quitWhileStarting(view);
    if (view->sessionEnding) return Start::Ending;
    wait = std::min(wait * 2, kLongestRetryMs);
  }
}

void setUpView(View* view) {
  fit(view);
  // The view stays visible while the window is hidden: in a hidden Chromium page the stall
  // watchdog's timers are throttled once the sound stops (bench/hidden-page.mjs --stall).
  view->controller->put_IsVisible(TRUE);
  applySettings(view);
  const unsigned generation = view->generation;
  auto* received = new WebMessageReceived([view, generation](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR message = nullptr;
    if (generation == view->generation && args && fromThePage(args) &&
        SUCCEEDED(args->TryGetWebMessageAsString(&message)) && message) {
      const std::wstring text = message;
      CoTaskMemFree(message);
      onWebMessage(view, text.c_str());
    }
    return S_OK;
  });
  EventToken token{};
  view->webview->add_WebMessageReceived(received, &token);
  received->Release();
  auto* failed = new ProcessFailed([view, generation](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
    if (generation == view->generation) onProcessFailed(view, args);
    return S_OK;
  });
  view->webview->add_ProcessFailed(failed, &token);
  failed->Release();
  keepToThePage(view);
  if (view->hidden) applyMemoryLevel(view);  // a new view starts at the normal level
  auto* updated = new NewBrowserVersionAvailable([view, generation](ICoreWebView2Environment*, IUnknown*) {
    if (generation == view->generation) onNewBrowserVersion(view);
    return S_OK;
  });
  view->environment->add_NewBrowserVersionAvailable(updated, &token);
  updated->Release();
  if (view->autofocus) focusPage(view);
}

void closeController(View* view) {
  ++view->generation;
  if (view->controller) view->controller->Close();
  release(view->webview);
  release(view->controller);
}

void releaseEnvironment(View* view) {
  if (auto* environment5 = view->watchingExit ? queried<ICoreWebView2Environment5>(view->environment) : nullptr) {
    environment5->remove_BrowserProcessExited(view->exitToken);
    environment5->Release();
  }
  view->watchingExit = false;
  release(view->environment);
}

void releaseView(View* view) {
  closeController(view);
  releaseEnvironment(view);
}

[[noreturn]] void giveUp(View* view, const char* text, HRESULT hr) {
  writeError(text, hr);
  if (!view->givingUp) {
    view->givingUp = true;
    KillTimer(view->window, kRecoveryTimer);
    // At the end of the session a browser that went is no fault to tell the listener about.
    if (view->startFailed && !view->sessionEnding) view->startFailed();
  }
  ExitProcess(1);
}

}  // namespace webview::detail
