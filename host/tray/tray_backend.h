// Between the shared menu model (tray_model.cpp) and one platform backend.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tray.h"

namespace tray {

struct Item {
  enum class Kind { Plain, Checkbox, Separator };
  int id = 0;  // 1, 2, 3 ... in menu order, separators included
  Kind kind = Kind::Plain;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool checked = false;
};

// What a backend does for the model; each backend fills one and gives it to model::run.
// The functions are called after the model changed and may run on any thread.
struct Backend {
  void (*run)(const Identity& identity);  // the tray's loop; returns when it ends
  bool (*showIcon)(const unsigned char* ico, std::size_t size);
  bool (*showTooltip)(const std::string& text);
  void (*menuChanged)(const Item* changed);  // nullptr: items were added
  void (*quit)();  // remove the icon now, end run(); called at most once
  // As quit, without waiting for the tray's thread; nullptr: quit serves.
  void (*quitNow)() = nullptr;
};

namespace model {
// The shared part of tray::run: serves the tray with backend until it ends.
void run(const Backend& backend, const Identity& identity, std::function<void()> onReady,
         std::function<void()> onExit);
// Called by the backend once the icon is up: starts onReady on a thread of its own,
// once per run.
void ready();
// A copy of the menu, top to bottom, taken under the model's lock.
std::vector<Item> snapshot();
// The item with this id, or nullptr.
Item* find(int id);
// Hands a click to a thread blocked in waitClick for that item; lost otherwise.
// Returns whether a waiting thread took it.
bool offerClick(Item* item);
// Wakes every waitClick with nullptr, now and later.
void close();
// Reruns the primary-click handler; false when none is set (the backend opens the menu).
bool primaryClick();
// Runs the double-click handler; false when none is set.
bool doubleClick();
// The backend's word that the icon is shown (registered with a notification area) or not;
// the presence handler hears each change.
void presence(bool shown);
// Calls onExit at most once.
void exited();
void setExitHandler(std::function<void()> onExit);
std::string tooltip();
// Icon bytes last given to setIcon.
std::vector<unsigned char> icon();
// Back to the state at process start (empty menu, no handlers, not quit), for a process
// that runs the tray more than once. No other thread may be using the tray meanwhile.
void reset();
}  // namespace model

}  // namespace tray
