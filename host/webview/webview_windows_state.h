// Inside the Windows web view backend: the view's state and what its files share.
//
//   webview_windows.cpp           the window, its procedure and the layer's operations
//   webview_windows_start.cpp     the runtime, environment and controller, with their retries
//   webview_windows_recovery.cpp  lost processes, runtime updates, the end of the session
//   webview_windows_guard.cpp     the view keeps to its page; the bridge answers it alone
//   webview_windows_memory.cpp    the memory level of a hidden player
//
// Every function here runs on the user-interface thread.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <string>

#include "bind_glue.h"
#include "webview.h"
#include "webview2_com.h"

namespace webview {

struct View {
  HWND window = nullptr;
  bool autofocus = true;
  bool debug = false;
  com::ICoreWebView2Environment* environment = nullptr;
  com::ICoreWebView2Controller* controller = nullptr;
  com::ICoreWebView2* webview = nullptr;
  glue::Table bindings;
  // Start-up state, written by the completion handlers while an attempt is pumped for.
  bool ready = false;
  HRESULT startError = S_OK;
  const char* startFailure = nullptr;
  unsigned attempt = 0;     // completions of an earlier attempt came too late
  unsigned generation = 0;  // events of a web view closed since are not listened to
  // Scripts for every document whose addition has not completed yet.
  int scriptsPending = 0;
  HRESULT scriptError = S_OK;
  // After create(): what a lost browser or page process needs to come back.
  bool started = false;
  std::wstring dataFolder;
  std::wstring page;  // the last document given to setHtml
  std::function<void()> pageLost;
  std::function<void()> startFailed;
  UINT quitMessage = 0;  // registered; 0: none
  std::function<void()> quit;
  bool givingUp = false;  // from here on only the host's last words run
  int unresponsiveReports = 0;  // in a row, the last one at lastUnresponsive
  ULONGLONG lastUnresponsive = 0;
  // The environment's browser-exit event, where the runtime has it.
  com::EventToken exitToken{};
  bool watchingExit = false;
  bool browserExited = false;
  bool hidden = false;  // the window, as its last show or hide left it
  // Recovery: what is asked for (merged until it runs), whether it is queued or under way.
  std::deque<ULONGLONG> recoveries;  // tick counts of the recent ones
  bool reload = false;        // the page process went: the page again
  bool recreate = false;      // the browser process went: a new environment and controller
  bool moveToUpdate = false;  // paused with an updated runtime waiting: a new environment
  bool recoveryQueued = false;
  bool recovering = false;
  bool toldListener = false;
  bool sessionEnding = false;  // from WM_QUERYENDSESSION until the end is called off
  // NavigateToString calls whose NavigationStarting has not come yet: the only navigations let through.
  int ownNavigations = 0;
  // What the listener does, as the page said; a page loaded again starts as it was left.
  bool listening = true;
  bool startPaused = false;     // the start-paused script is in the web view (or being added)
  std::wstring startPausedId;   // its id, once the runtime has added it
  bool updateWaiting = false;   // an updated runtime waits for the listener to pause
  std::wstring extraArguments;  // from Options::beforeEngine, for every environment made
};

namespace detail {

constexpr UINT_PTR kRecoveryTimer = 1;

// One line on standard error and in the diagnostics file.
void writeLine(const char* text);
void writeError(const char* text, HRESULT hr);

// How a wait on the thread's messages ended. A quit stays queued for run().
enum class Pump { Done, TimedOut, Quit };
Pump pumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
// A quit request has been seen or made: nothing new starts.
bool quitting();

// Ready: the view is there. Refused: the runtime would not start at all. Failed: it failed,
// or kept failing (startFailure and startError say how). Quit: a quit request came while
// the view was made again. Ending: Windows is ending the session; nothing was retried.
enum class Start { Ready, Refused, Failed, Quit, Ending };
Start startAndWait(View* view);
// Settings, event handlers, bounds and focus of a freshly made controller.
void setUpView(View* view);
void closeController(View* view);
void releaseEnvironment(View* view);
void releaseView(View* view);
// The engine cannot be brought up: one line, then the host has its say, then exit 1.
[[noreturn]] void giveUp(View* view, const char* text, HRESULT hr);
void fit(View* view);
void focusPage(View* view);

enum class Recovery { Reload, Recreate, Update };
void queueRecovery(View* view, Recovery what);
void recoverNow(View* view);
void onProcessFailed(View* view, com::ICoreWebView2ProcessFailedEventArgs* args);
void onNewBrowserVersion(View* view);
// Whether a recovery is asked for, queued or under way: the page is not there meanwhile.
bool recoveryPending(const View* view);
void onQueryEndSession(View* view);
void onEndSession(View* view, bool ending);

void keepToThePage(View* view);
bool fromThePage(com::ICoreWebView2WebMessageReceivedEventArgs* args);

void applyMemoryLevel(View* view);
void onShownOrHidden(View* view, bool hidden);

// Sets the last page given to setHtml, once the scripts for every document are in.
void navigate(View* view);
void addStub(View* view, const std::string& name);
void startNextPagePaused(View* view, bool paused);

}  // namespace detail
}  // namespace webview
