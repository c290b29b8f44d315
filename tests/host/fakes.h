// Stand-ins for the web view, the tray backend and the platform functions, so the
// shared core runs unchanged inside the tests. Everything they see is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "media/media.h"
#include "test_support.h"
#include "webview/bind_glue.h"
#include "webview/webview.h"

namespace fake {

// Kept clear of the real instance port so the tests can run beside a running player.
constexpr int kTestPort = 47891;
inline void* const kWindowHandle = reinterpret_cast<void*>(0x5157);

// Forgets everything recorded and restores the defaults below; run from the test's thread.
void reset();

// Everything called, in order: "create", "window", "prepareWindow", "bind svMeta 2",
// "tray.run", "tray.icon", "tray.tooltip <text>", "setHtml", "run", "tray.quit", "destroy",
// "messageBox", "openBrowser <url>", "setAutostart 1", "closeEndsProgram 1", "showWindow",
// "toggleVisible", "eval <script>", "terminate", "run returned".
std::vector<std::string> events();
// Position of the first event equal to name, or -1.
int indexOf(const std::string& name);
bool happened(const std::string& name);

using testkit::waitFor;
// Threads other than the test's own that have touched a fake and not yet ended.
int liveThreads();
std::string liveThreadReport();  // for a failure message: what each of them did last

// --- web view
struct Settings {
  bool createFails = false;
  bool trayReady = true;  // whether the tray backend ever calls its ready handler
  std::chrono::milliseconds readyDelay{0};
  std::string dataFolder = "/cache/SonvellaRarodo/WebView2";
  std::string diagnosticsFile;  // "": no diagnostics file
  bool autostartOn = false;
  std::error_code autostartResult;
  bool holdAutostart = false;  // setAutostart blocks until releaseAutostart()
  std::function<void()> whileMenuIsBuilt;  // run from autostartEnabled, which the menu reads
  bool showsPage = true;  // false: the view is being made again
  bool mediaControls = true;  // whether the system's media controls can be made
};
Settings& settings();  // change before the player starts

webview::View* view();
webview::Options createdWith();
void* preparedWindow();
bool preparedTheCreatedView();
std::string loadedPage();
std::size_t menuItemsAtLoad();           // tray menu size when the page was loaded
std::vector<std::string> boundAtLoad();  // bindings present when the page was loaded
bool portHeldAtDestroy();
std::thread::id uiThread();  // the thread that called run()
// Threads on which showWindow, toggleVisible, eval and terminate ran.
std::vector<std::thread::id> threadsOf(const std::string& event);
std::vector<std::string> evals();
std::string messageText();

// Runs the functions queued with dispatch on the calling thread (when nobody runs the loop).
void pump();
// Queues fn on the user-interface loop and waits until it has run there.
void onUi(const std::function<void()>& fn);
// What the page's stub posts: {"id":..., "method":..., "params":...} handed to the bind
// glue on the user-interface thread. Returns the call's id.
std::string callFromPage(const std::string& method, const std::string& paramsJson);
// The bridge's reply script for call id, or "" if none was evaluated yet.
std::string replyTo(const std::string& id);

// --- media controls: "media.start <album>|<logo>", "media.track <artist>|<title>",
// "media.cover <address>", "media.playing 1", "media.stop"; create() records
// "browserArguments <what beforeEngine returned>".
// A press as the system makes it; false when no handler is set (or it was let go).
bool pressMedia(media::Button button);

// --- platform
bool setAutostartEntered();  // a held setAutostart is now waiting
void releaseAutostart();

}  // namespace fake
