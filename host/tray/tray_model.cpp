// The menu model, click delivery and life cycle shared by every tray backend.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/ico.h"
#include "tray_backend.h"

namespace tray {
namespace {

std::mutex lock;  // guards everything below
std::condition_variable clicked;
std::deque<Item> items;  // deque: references stay valid as items are added
std::vector<const std::vector<Item*>*> waiting;  // what each blocked waitClick accepts
Item* delivered = nullptr;
const std::vector<Item*>* deliveredTo = nullptr;
bool closed = false;
std::function<void()> primaryHandler;
std::function<void()> doubleHandler;
std::function<void(bool)> presenceHandler;
bool shown = false;
std::function<void()> exitHandler;
bool exitDone = false;
std::string currentTooltip;
std::vector<unsigned char> currentIcon;
const Backend* backend = nullptr;  // the one run() serves with; null before the first run
std::function<void()> readyHandler;
bool readyStarted = false;
bool readyRunning = false;
std::condition_variable readyEnded;
bool quitDone = false;

const Backend* activeBackend() {
  std::lock_guard guard(lock);
  return backend;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Item* append(Item::Kind kind, const std::string& title, const std::string& tooltip, bool checked) {
  Item* item;
  {
    std::lock_guard guard(lock);
    item = &items.emplace_back();
    item->id = static_cast<int>(items.size());
    item->kind = kind;
    item->title = title;
    item->tooltip = tooltip;
    item->checked = checked;
  }
  if (const Backend* b = activeBackend()) b->menuChanged(nullptr);
  return item;
}

template <typename Change>
bool changeItem(Item* item, Change change) {
  if (!item) return false;
  {
    std::lock_guard guard(lock);
    change(*item);
  }
  if (const Backend* b = activeBackend()) b->menuChanged(item);
  return true;
}

}  // namespace

namespace model {

void run(const Backend& served, const Identity& identity, std::function<void()> onReady,
         std::function<void()> onExit) {
  setExitHandler(std::move(onExit));
  bool quitEarly;
  {
    std::lock_guard guard(lock);
    backend = &served;
    readyHandler = std::move(onReady);
    readyStarted = false;
    quitEarly = quitDone;
  }
  if (!quitEarly) served.run(identity);  // a quit() before the backend was known: never starts
  close();
  // The ready handler may still be busy (a click loop that close() has just ended, a menu
  // being built): the tray ends after it, so nothing of this run outlives run(). Bounded, so
  // a stuck handler cannot hold up the end.
  {
    std::unique_lock guard(lock);
    readyEnded.wait_for(guard, std::chrono::seconds(2), [] { return !readyRunning; });
  }
  exited();
}

void ready() {
  std::function<void()> handler;
  {
    std::lock_guard guard(lock);
    if (readyStarted || !readyHandler || quitDone) return;  // nothing is left to set up after quit
    readyStarted = true;
    readyRunning = true;
    handler = readyHandler;
  }
  std::thread([handler = std::move(handler)]() mutable {
    handler();
    handler = nullptr;
    // Notified under the lock: run() may return, and a program that then returns from main
    // destroys readyEnded, as soon as this thread lets go of the lock; after that it touches
    // nothing of the tray.
    std::lock_guard guard(lock);
    readyRunning = false;
    readyEnded.notify_all();
  }).detach();
}

std::vector<Item> snapshot() {
  std::lock_guard guard(lock);
  return {items.begin(), items.end()};
}

Item* find(int id) {
  std::lock_guard guard(lock);
  if (id < 1 || id > static_cast<int>(items.size())) return nullptr;
  return &items[static_cast<std::size_t>(id - 1)];
}

bool offerClick(Item* item) {
  std::lock_guard guard(lock);
  if (!item || closed || delivered || !item->enabled || item->kind == Item::Kind::Separator)
    return false;
  for (const auto* accepted : waiting) {
    if (std::find(accepted->begin(), accepted->end(), item) != accepted->end()) {
      delivered = item;
      deliveredTo = accepted;
      clicked.notify_all();
      return true;
    }
  }
  return false;
}

void close() {
  std::lock_guard guard(lock);
  closed = true;
  clicked.notify_all();
}

namespace {
bool runHandler(const std::function<void()>& slot) {
  std::function<void()> handler;
  {
    std::lock_guard guard(lock);
    handler = slot;
  }
  if (!handler) return false;
  handler();
  return true;
}
}  // namespace

bool primaryClick() { return runHandler(primaryHandler); }
bool doubleClick() { return runHandler(doubleHandler); }

void presence(bool nowShown) {
  std::function<void(bool)> handler;
  {
    std::lock_guard guard(lock);
    if (shown == nowShown) return;
    shown = nowShown;
    handler = presenceHandler;
  }
  if (handler) handler(nowShown);
}

void setExitHandler(std::function<void()> onExit) {
  std::lock_guard guard(lock);
  exitHandler = std::move(onExit);
}

void exited() {
  std::function<void()> handler;
  {
    std::lock_guard guard(lock);
    if (exitDone) return;
    exitDone = true;
    handler = exitHandler;
  }
  if (handler) handler();
}

std::string tooltip() {
  std::lock_guard guard(lock);
  return currentTooltip;
}

std::vector<unsigned char> icon() {
  std::lock_guard guard(lock);
  return currentIcon;
}

void reset() {
  std::lock_guard guard(lock);
  items.clear();
  waiting.clear();
  delivered = nullptr;
  deliveredTo = nullptr;
  closed = false;
  primaryHandler = nullptr;
  doubleHandler = nullptr;
  presenceHandler = nullptr;
  shown = false;
  exitHandler = nullptr;
  exitDone = false;
  currentTooltip.clear();
  currentIcon.clear();
  backend = nullptr;
  readyHandler = nullptr;
  readyStarted = false;
  readyRunning = false;
  quitDone = false;
}

}  // namespace model

bool setIcon(const unsigned char* ico, std::size_t size) {
  if (!ico || size == 0) return false;
  {
    std::lock_guard guard(lock);
    currentIcon.assign(ico, ico + size);
  }
  if (const Backend* b = activeBackend()) return b->showIcon(ico, size);
  return ico::readDirectory(ico, size).has_value();  // no backend yet: an icon file is accepted
}

bool setTooltip(const std::string& text) {
  if (hasNul(text)) return false;
  {
    std::lock_guard guard(lock);
    currentTooltip = text;
  }
  const Backend* b = activeBackend();
  return !b || b->showTooltip(text);
}

Item* addItem(const std::string& title, const std::string& tooltip) {
  return append(Item::Kind::Plain, title, tooltip, false);
}

Item* addCheckboxItem(const std::string& title, const std::string& tooltip, bool checked) {
  return append(Item::Kind::Checkbox, title, tooltip, checked);
}

void addSeparator() { append(Item::Kind::Separator, "", "", false); }

bool disable(Item* item) {
  return changeItem(item, [](Item& i) { i.enabled = false; });
}

bool setTitle(Item* item, const std::string& title) {
  if (hasNul(title)) return false;
  return changeItem(item, [&](Item& i) { i.title = title; });
}

bool check(Item* item) {
  return changeItem(item, [](Item& i) { i.checked = true; });
}

bool uncheck(Item* item) {
  return changeItem(item, [](Item& i) { i.checked = false; });
}

bool isChecked(const Item* item) {
  if (!item) return false;
  std::lock_guard guard(lock);
  return item->checked;
}

Item* waitClick(const std::vector<Item*>& accepted) {
  std::unique_lock guard(lock);
  if (closed) return nullptr;
  waiting.push_back(&accepted);
  clicked.wait(guard, [&] { return closed || deliveredTo == &accepted; });
  if (auto mine = std::find(waiting.begin(), waiting.end(), &accepted); mine != waiting.end())
    waiting.erase(mine);
  if (deliveredTo != &accepted) return nullptr;
  Item* item = delivered;
  delivered = nullptr;
  deliveredTo = nullptr;
  return item;
}

void setPrimaryClick(std::function<void()> handler) {
  std::lock_guard guard(lock);
  primaryHandler = std::move(handler);
}

void setDoubleClick(std::function<void()> handler) {
  std::lock_guard guard(lock);
  doubleHandler = std::move(handler);
}

void setPresenceHandler(std::function<void(bool shown)> handler) {
  std::lock_guard guard(lock);
  presenceHandler = std::move(handler);
}

namespace {
void endTray(bool wait) {
  const Backend* b;
  {
    std::lock_guard guard(lock);
    if (quitDone) return;
    quitDone = true;
    b = backend;
  }
  if (b) (wait || !b->quitNow ? b->quit : b->quitNow)();
  model::close();
  model::exited();
}
}  // namespace

void quit() { endTray(true); }
void quitNow() { endTray(false); }

}  // namespace tray
