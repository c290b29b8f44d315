// The tray's menu model driven by any sequence of calls, one byte an operation: items
// built and changed, clicks offered to a waiting menu loop, runs that end while their ready
// handler still works, quit. Every answer is checked against what the calls before it did.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tray/tray_backend.h"

namespace {

void backendRun(const tray::Identity&) { tray::model::ready(); }
bool showIcon(const unsigned char*, std::size_t) { return true; }
bool showTooltip(const std::string&) { return true; }
void menuChanged(const tray::Item*) {}
void backendQuit() {}
const tray::Backend kBackend = {backendRun, showIcon, showTooltip, menuChanged, backendQuit};

void check(bool ok) {
  if (!ok) std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::string text() {  // a length byte, then that many bytes
    const std::size_t n = std::min<std::size_t>(next() % 8, size - at);
    std::string s(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return s;
  }
};

// A menu loop waiting for a click on some of the items.
struct Waiter {
  std::vector<tray::Item*> accepted;
  tray::Item* got = nullptr;
  std::thread thread;
  void start(std::vector<tray::Item*> items) {
    accepted = std::move(items);
    got = nullptr;
    thread = std::thread([this] { got = tray::waitClick(accepted); });
  }
  bool active() const { return thread.joinable(); }
  tray::Item* join() {
    thread.join();
    return got;
  }
};

bool clickable(tray::Item* item) {
  for (const auto& i : tray::model::snapshot())
    if (i.id == item->id) return i.enabled && i.kind != tray::Item::Kind::Separator;
  return false;
}

void offer(tray::Item* item, Waiter& waiter, bool closed) {
  const bool accepted = waiter.active() && !closed && item &&
                        std::count(waiter.accepted.begin(), waiter.accepted.end(), item) &&
                        clickable(item);
  if (!accepted) {
    check(!tray::model::offerClick(item));
    return;
  }
  // The waiter may not be blocked yet: the click counts once it is.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!tray::model::offerClick(item)) {
    check(std::chrono::steady_clock::now() < until);
    std::this_thread::yield();
  }
  check(waiter.join() == item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  std::vector<tray::Item*> items;
  Waiter waiter;
  bool closed = false;
  const auto pick = [&]() -> tray::Item* {
    const std::uint8_t b = in.next();
    return items.empty() || b == 0xFF ? nullptr : items[b % items.size()];
  };
  while (in.more()) {
    switch (in.next() % 12) {
      case 0: items.push_back(tray::addItem(in.text(), in.text())); break;
      case 1: items.push_back(tray::addCheckboxItem(in.text(), "", in.next() & 1)); break;
      case 2: tray::addSeparator(); break;
      case 3: tray::disable(pick()); break;
      case 4: {
        tray::Item* item = pick();
        const std::string title = in.text();
        const bool ok = tray::setTitle(item, title);
        check(ok == (item && title.find('\0') == std::string::npos));
        break;
      }
      case 5: {
        tray::Item* item = pick();
        const bool on = in.next() & 1;
        on ? tray::check(item) : tray::uncheck(item);
        check(!item || tray::isChecked(item) == on);
        break;
      }
      case 6: {
        const std::string text = in.text();
        const std::string before = tray::model::tooltip();
        const bool ok = tray::setTooltip(text);
        check(tray::model::tooltip() == (ok ? text : before));
        break;
      }
      case 7:
        if (!waiter.active()) {
          std::vector<tray::Item*> accepted;
          for (int n = in.next() % 4; n > 0; --n) accepted.push_back(pick());
          waiter.start(std::move(accepted));
        }
        break;
      case 8: offer(pick(), waiter, closed); break;
      case 9: {
        // A run whose ready handler still changes the menu as the run ends.
        tray::model::run(kBackend, {"fuzz", "Fuzz"}, [] { tray::addItem("ready", ""); }, [] {});
        closed = true;
        break;
      }
      case 10: tray::quit(); closed = true; break;
      case 11: {
        const std::string icon = in.text();
        tray::setIcon(reinterpret_cast<const unsigned char*>(icon.data()), icon.size());
        break;
      }
    }
  }
  if (waiter.active()) {
    tray::model::close();
    check(waiter.join() == nullptr);
  }
  const auto menu = tray::model::snapshot();
  for (std::size_t i = 0; i < menu.size(); ++i) check(menu[i].id == static_cast<int>(i + 1));
  tray::model::reset();
  return 0;
}
