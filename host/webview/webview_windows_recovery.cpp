// Bringing the page back after a lost page or browser process, moving to an updated
// runtime, and keeping still while Windows ends the session.
//
// One recovery runs at a time. Its waits run the thread's messages, so a loss, an update or
// the timer may ask for another meanwhile: such requests are merged into the flags and
// run once it has ended, and a new environment takes any update noted before it.
#include <windows.h>

#include <string>

#include "base/diagnostics.h"
#include "base/text_windows.h"
#include "webview2_objects.h"
#include "webview2_runtime.h"
#include "webview_windows_state.h"

namespace webview::detail {

using namespace com;

namespace {

// The runtime repeats an unresponsive report about every 15 s while the page stays busy,
// also when the whole machine is (sign-in, an update): the page is loaded again only after
// three in a row, a gap of more than three periods starting the count anew.
constexpr int kUnresponsiveReports = 3;
constexpr ULONGLONG kUnresponsiveGapMs = 45000;

// A page whose process died would leave the player silent for good, so it is loaded again
// (after a lost browser process, in a new web view): at once a few times a minute, then
// every half minute while it keeps failing, and the listener is told once.
constexpr std::size_t kQuickRecoveries = 3;
constexpr ULONGLONG kQuickWindowMs = 60000;
constexpr UINT kSlowRecoveryMs = 30000;

// A new browser on the same profile folder must wait until every process of the old one has
// let go of it; the exit event says so, and a runtime that never sends it is given a while.
constexpr DWORD kBrowserExitWaitMs = 10000;

bool wanted(const View* view) { return view->reload || view->recreate || view->moveToUpdate; }

void schedule(View* view) {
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

// Returns false when a quit or the end of the session came meanwhile.
bool awaitBrowserExit(View* view) {
  if (view->watchingExit && !view->browserExited) {
    const Pump pumped = pumpUntil([view] { return view->browserExited || view->sessionEnding; }, kBrowserExitWaitMs);
    if (pumped == Pump::Quit || view->sessionEnding) return false;
    if (pumped == Pump::TimedOut) writeLine("WebView2's old browser process did not report its exit within 10 s; going on");
  }
  releaseEnvironment(view);
  return true;
}

// A new environment, controller and web view; false when it was not made (the request stays).
bool makeAgain(View* view) {
  closeController(view);
  if (!awaitBrowserExit(view)) {
    view->recreate = true;
    return false;
  }
  switch (startAndWait(view)) {
    case Start::Ready:
      break;
    case Start::Quit:
      return false;
    case Start::Ending:
      view->recreate = true;
      return false;
    default:
      writeLine("WebView2 could not be made again");
      giveUp(view, view->startFailure, view->startError);
  }
  view->startPaused = false;  // went with the old web view
  view->startPausedId.clear();
  setUpView(view);
  for (const auto& [name, binding] : view->bindings) addStub(view, name);
  return true;
}

void recoverOnce(View* view) {
  view->recoveries.push_back(GetTickCount64());
  view->unresponsiveReports = 0;
  const bool anew = view->recreate || view->moveToUpdate;
  view->reload = false;
  view->recreate = false;
  if (anew && !makeAgain(view)) return;
  startNextPagePaused(view, !view->listening);
  navigate(view);
}

}  // namespace

bool recoveryPending(const View* view) { return view->recovering || view->recoveryQueued || wanted(view); }

void queueRecovery(View* view, Recovery what) {
  if (what == Recovery::Reload) view->reload = true;
  if (what == Recovery::Recreate) view->recreate = true;
  if (what == Recovery::Update) view->moveToUpdate = true;
  // Windows is ending the session: nothing starts until the end is called off.
  if (view->givingUp || view->sessionEnding || view->recovering || view->recoveryQueued) return;
  schedule(view);
}

void recoverNow(View* view) {
  view->recoveryQueued = false;
  if (view->givingUp || view->recovering || view->sessionEnding || quitting() || !wanted(view)) return;
  view->recovering = true;
  recoverOnce(view);
  view->recovering = false;
  if (wanted(view) && !view->sessionEnding && !quitting()) schedule(view);
}

void onProcessFailed(View* view, ICoreWebView2ProcessFailedEventArgs* args) {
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
    writeLine(view->sessionEnding ? "WebView2's browser process exited while Windows ends the session"
                                  : "WebView2's browser process exited; making the web view again");
    queueRecovery(view, Recovery::Recreate);
  } else if (kind == kRenderProcessExited || kind == kRenderProcessUnresponsive) {
    writeLine(kind == kRenderProcessExited ? "WebView2's page process exited; loading the page again"
                                           : "WebView2's page stopped responding; loading it again");
    queueRecovery(view, Recovery::Reload);
  }
  // Other processes (GPU, utilities, frames) the runtime brings back by itself.
}

// The runtime was updated: the new version is used by a new environment, once the old one's
// processes are gone. The page is made anew at once while the listener is paused, otherwise
// at the next pause; a player that is never paused moves at its next start.
void onNewBrowserVersion(View* view) {
  const std::wstring folder = runtime::locateRuntime();
  diagnostics::note("WebView2: a new runtime version is available" +
                    (folder.empty() ? std::string() : " (" + toUtf8(folder) + ")"));
  if (view->listening) {
    view->updateWaiting = true;
    return;
  }
  writeLine("WebView2 was updated; making the web view again");
  queueRecovery(view, Recovery::Update);
}

void onQueryEndSession(View* view) {
  if (!view->sessionEnding) diagnostics::note("Windows is ending the session; nothing is recovered meanwhile");
  view->sessionEnding = true;
}

void onEndSession(View* view, bool ending) {
  if (ending) {
    view->sessionEnding = true;
    if (view->started) return;  // the player's own window procedure ends it
    // create() has not returned: nothing of the player runs yet but the engine.
    closeController(view);
    ExitProcess(0);
  }
  if (!view->sessionEnding) return;
  view->sessionEnding = false;
  diagnostics::note("Windows no longer ends the session");
  if (wanted(view) && !view->recovering && !view->recoveryQueued) schedule(view);
}

}  // namespace webview::detail
