// The stand-ins of fakes.h and what they record.
#include "fakes.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "app.h"
#include "embedded.h"
#include "shell/shell.h"
#include "tray/tray_backend.h"
#include "window/window.h"

// A small page and icon instead of the built ones: the core only passes them on.
extern const unsigned char kPlayerPage[] = "<!doctype html><title>test page</title>";
extern const std::size_t kPlayerPage_size = sizeof kPlayerPage - 1;
extern const unsigned char kTrayIcon[] = {0, 0, 1, 0, 3, 0, 16, 16};
extern const std::size_t kTrayIcon_size = sizeof kTrayIcon;

struct webview::View {
  int unused = 0;
};

namespace fake {
namespace {

std::mutex m;  // guards everything below
std::condition_variable changed;
Settings current;
std::vector<std::string> log;
std::vector<std::pair<std::string, std::thread::id>> threadLog;
webview::View theView;
webview::Options options;
void* prepared = nullptr;
bool viewBeforePrepare = false;
webview::glue::Table table;
std::string page;
std::size_t menuAtLoad = 0;
std::vector<std::string> namesAtLoad;
bool heldAtDestroy = false;
std::thread::id runThread;
std::deque<std::function<void()>> queue;
bool terminated = false;
std::string message;
std::vector<std::string> scripts;
int nextCall = 0;
bool trayQuit = false;
bool autostartWaiting = false;
bool autostartReleased = false;
std::function<void(media::Button)> mediaPress;

// Counts the threads that touched a fake, until each one ends, with the last thing each did.
// A thread's end is seen through a pthread key's destructor: mingw-w64's thread_local
// destructors run after its emulated TLS is freed and corrupt the heap now and then.
std::atomic<int> live{0};
std::thread::id testThread;
struct Seen {
  std::string last;
};
std::mutex seenLock;  // guards seen and every Seen::last
std::set<Seen*> seen;
pthread_key_t threadKey;

void threadEnded(void* value) {
  auto* mine = static_cast<Seen*>(value);
  {
    std::lock_guard guard(seenLock);
    seen.erase(mine);
  }
  delete mine;
  live--;
}

const bool keyMade = pthread_key_create(&threadKey, threadEnded) == 0;

void touch(const std::string& what) {
  if (std::this_thread::get_id() == testThread || !keyMade) return;
  auto* mine = static_cast<Seen*>(pthread_getspecific(threadKey));
  std::lock_guard guard(seenLock);
  if (!mine) {
    mine = new Seen;
    pthread_setspecific(threadKey, mine);
    seen.insert(mine);
    live++;
  }
  mine->last = what;
}

void record(const std::string& event) {
  touch(event);
  {
    std::lock_guard guard(m);
    log.push_back(event);
    threadLog.emplace_back(event, std::this_thread::get_id());
  }
  changed.notify_all();
}

}  // namespace

void reset() {
  std::lock_guard guard(m);
  testThread = std::this_thread::get_id();
  current = Settings{};
  log.clear();
  threadLog.clear();
  options = {};
  prepared = nullptr;
  viewBeforePrepare = false;
  table.clear();
  page.clear();
  menuAtLoad = 0;
  namesAtLoad.clear();
  heldAtDestroy = false;
  runThread = {};
  queue.clear();
  terminated = false;
  message.clear();
  scripts.clear();
  trayQuit = false;
  autostartWaiting = false;
  autostartReleased = false;
  mediaPress = nullptr;
}

std::vector<std::string> events() {
  std::lock_guard guard(m);
  return log;
}

int indexOf(const std::string& name) {
  std::lock_guard guard(m);
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i] == name) return static_cast<int>(i);
  return -1;
}

bool happened(const std::string& name) { return indexOf(name) >= 0; }

int liveThreads() { return live; }

std::string liveThreadReport() {
  std::lock_guard guard(seenLock);
  std::string out;
  for (const Seen* thread : seen) out += (out.empty() ? "" : "; ") + thread->last;
  return std::to_string(live) + " thread(s) still alive, last seen at: " + out;
}

Settings& settings() { return current; }
webview::View* view() { return &theView; }

webview::Options createdWith() {
  std::lock_guard guard(m);
  return options;
}

void* preparedWindow() {
  std::lock_guard guard(m);
  return prepared;
}

bool preparedTheCreatedView() {
  std::lock_guard guard(m);
  return viewBeforePrepare;
}

std::string loadedPage() {
  std::lock_guard guard(m);
  return page;
}

std::size_t menuItemsAtLoad() {
  std::lock_guard guard(m);
  return menuAtLoad;
}

std::vector<std::string> boundAtLoad() {
  std::lock_guard guard(m);
  return namesAtLoad;
}

bool portHeldAtDestroy() {
  std::lock_guard guard(m);
  return heldAtDestroy;
}

std::thread::id uiThread() {
  std::lock_guard guard(m);
  return runThread;
}

std::vector<std::thread::id> threadsOf(const std::string& event) {
  std::lock_guard guard(m);
  std::vector<std::thread::id> out;
  for (const auto& [name, thread] : threadLog)
    if (name == event) out.push_back(thread);
  return out;
}

std::vector<std::string> evals() {
  std::lock_guard guard(m);
  return scripts;
}

std::string messageText() {
  std::lock_guard guard(m);
  return message;
}

void pump() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard guard(m);
      if (queue.empty()) return;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
  }
}

void onUi(const std::function<void()>& fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  webview::dispatch(&theView, [fn, done] {
    fn();
    *done = true;
  });
  waitFor([&] { return done->load(); });
}

std::string callFromPage(const std::string& method, const std::string& paramsJson) {
  std::string id;
  {
    std::lock_guard guard(m);
    id = std::to_string(++nextCall);
  }
  const std::string envelope = R"({"id":")" + id + R"(","method":)" +
                               nlohmann::json(method).dump() + R"(,"params":)" + paramsJson +
                               "}";
  onUi([envelope] {
    webview::glue::Table copy;
    {
      std::lock_guard guard(m);
      copy = table;
    }
    webview::glue::onMessage(&theView, copy, envelope);
  });
  return id;
}

std::string replyTo(const std::string& id) {
  const std::string key = "settle(\"" + id + "\",";
  std::lock_guard guard(m);
  for (const auto& script : scripts)
    if (script.find(key) != std::string::npos) return script;
  return {};
}

bool setAutostartEntered() {
  std::lock_guard guard(m);
  return autostartWaiting;
}

void releaseAutostart() {
  {
    std::lock_guard guard(m);
    autostartReleased = true;
  }
  changed.notify_all();
}

}  // namespace fake

// --- the web view layer
namespace webview {

using namespace fake;

View* create(const Options& o) {
  record("create");
  if (o.beforeEngine) record("browserArguments " + o.beforeEngine(kWindowHandle));
  std::lock_guard guard(m);
  options = o;
  return current.createFails ? nullptr : &theView;
}

void* window(View*) {
  record("window");
  return kWindowHandle;
}

void setSize(View*, int, int, Hint) { record("setSize"); }

void bind(View*, const std::string& name, std::size_t paramCount, BoundFunction fn) {
  record("bind " + name + " " + std::to_string(paramCount));
  std::lock_guard guard(m);
  table[name] = {paramCount, std::move(fn)};
}

void setHtml(View*, const std::string& html) {
  const std::size_t menuSize = tray::model::snapshot().size();
  record("setHtml");
  std::lock_guard guard(m);
  page = html;
  menuAtLoad = menuSize;
  namesAtLoad.clear();
  for (const auto& entry : table) namesAtLoad.push_back(entry.first);
}

void run(View*) {
  {
    std::lock_guard guard(m);
    runThread = std::this_thread::get_id();
  }
  record("run");
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock guard(m);
      changed.wait(guard, [] { return terminated || !queue.empty(); });
      if (terminated) break;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
  }
  record("run returned");
}

bool waitPumping(View*, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  record("waitPumping");
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    std::function<void()> fn;
    {
      std::unique_lock guard(m);
      if (terminated || std::chrono::steady_clock::now() >= until) return false;
      // done() can turn true on another thread without a word: look again soon.
      changed.wait_for(guard, std::chrono::milliseconds(10), [] { return terminated || !queue.empty(); });
      if (queue.empty()) continue;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
  }
}

void dispatch(View*, std::function<void()> fn) {
  touch("dispatch");
  {
    std::lock_guard guard(m);
    queue.push_back(std::move(fn));
  }
  changed.notify_all();
}

void eval(View*, const std::string& script) {
  record("eval " + script);
  std::lock_guard guard(m);
  scripts.push_back(script);
}

bool showsPage(View*) {
  std::lock_guard guard(m);
  return current.showsPage;
}

void setListening(View*, bool listening) { record(std::string("setListening ") + (listening ? "1" : "0")); }

void terminate(View*) {
  record("terminate");
  {
    std::lock_guard guard(m);
    terminated = true;
  }
  changed.notify_all();
}

void destroy(View*) {
  // A second listener on the port must still fail here: the player's own is open until last.
  const bool held = !openInstanceListener(kTestPort);
  if (!held) closeInstanceListener();
  record("destroy");
  std::lock_guard guard(m);
  heldAtDestroy = held;
}

}  // namespace webview

// --- the tray backend under the real menu model
namespace tray::backend {

using namespace fake;

void run(const Identity&) {
  record("tray.run");
  Settings now;
  {
    std::lock_guard guard(m);
    now = current;
  }
  std::thread ready;
  if (now.trayReady) {
    ready = std::thread([delay = now.readyDelay] {
      touch("tray ready thread");
      std::this_thread::sleep_for(delay);
      tray::model::ready();
    });
  }
  {
    std::unique_lock guard(m);
    changed.wait(guard, [] { return trayQuit; });
  }
  if (ready.joinable()) ready.join();
}

bool showIcon(const unsigned char*, std::size_t size) {
  record("tray.icon " + std::to_string(size));
  return true;
}

bool showTooltip(const std::string& text) {
  record("tray.tooltip " + text);
  return true;
}

void menuChanged(const Item*) { touch("tray.menuChanged"); }

void quit() {
  record("tray.quit");
  {
    std::lock_guard guard(m);
    trayQuit = true;
  }
  changed.notify_all();
}

}  // namespace tray::backend

void tray::run(const Identity& identity, std::function<void()> onReady, std::function<void()> onExit) {
  static const Backend fakeBackend = {backend::run, backend::showIcon, backend::showTooltip,
                                      backend::menuChanged, backend::quit};
  model::run(fakeBackend, identity, std::move(onReady), std::move(onExit));
}

// --- platform functions
using namespace fake;

std::string dataFolder() {
  record("dataFolder");
  std::lock_guard guard(m);
  return current.dataFolder;
}

std::string diagnosticsFile() {
  std::lock_guard guard(m);
  return current.diagnosticsFile;
}

// Like the real ones, it finds the window through the view it is given.
void prepareWindow(webview::View* view, int, int) {
  void* window = webview::window(view);
  record("prepareWindow");
  std::lock_guard guard(m);
  prepared = window;
  viewBeforePrepare = view == &theView;
}

void showWindow() { record("showWindow"); }
bool windowVisible() { return true; }
void toggleVisible() { record("toggleVisible"); }
void setCloseEndsProgram(bool ends) { record(std::string("closeEndsProgram ") + (ends ? "1" : "0")); }

void messageBox(const std::string& text, const std::string&) {
  record("messageBox");
  std::lock_guard guard(m);
  message = text;
}

bool autostartEnabled() {
  record("autostartEnabled");
  std::function<void()> hook;
  {
    std::lock_guard guard(m);
    hook = current.whileMenuIsBuilt;
  }
  if (hook) hook();
  std::lock_guard guard(m);
  return current.autostartOn;
}

std::error_code setAutostart(bool on) {
  record(std::string("setAutostart ") + (on ? "1" : "0"));
  std::unique_lock guard(m);
  if (current.holdAutostart) {
    autostartWaiting = true;
    changed.wait(guard, [] { return autostartReleased; });
    autostartWaiting = false;
  }
  return current.autostartResult;
}

void openBrowser(const std::string& url) { record("openBrowser " + url); }
std::string exePath() { return {}; }

// --- the media controls
namespace fake {

bool pressMedia(media::Button button) {
  std::function<void(media::Button)> press;
  {
    std::lock_guard guard(m);
    press = mediaPress;
  }
  if (!press) return false;
  press(button);
  return true;
}

}  // namespace fake

namespace media {

using namespace fake;

bool start(void*, const std::string& album, const std::string& logo, std::function<void(Button)> onPress) {
  record("media.start " + album + "|" + logo);
  std::lock_guard guard(m);
  if (!current.mediaControls) return false;
  mediaPress = std::move(onPress);
  return true;
}
void showTrack(const std::string& artist, const std::string& title) { record("media.track " + artist + "|" + title); }
void showCover(const std::string& address) { record("media.cover " + address); }
void showPlaying(bool playing) { record(std::string("media.playing ") + (playing ? "1" : "0")); }
void stop() {
  record("media.stop");
  std::lock_guard guard(m);
  mediaPress = nullptr;
}

}  // namespace media
