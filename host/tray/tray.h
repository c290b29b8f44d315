// A notification-area icon with a menu. No OS header crosses this file.
// Item and tooltip operations may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tray {

struct Item;  // owned by the tray, valid for the rest of the process

// Who the icon belongs to, as the desktop shows and names it.
struct Identity {
  std::string id;     // a name without spaces: window class, bus item id
  std::string title;  // the product's name
};

// Creates the icon's hidden window and runs its message loop on the calling thread
// until quit(). onReady runs once, on a thread of its own, after the window, the
// icon and the empty menu exist (never, if one of them cannot be made). onExit runs
// once when the tray ends. Implemented by each backend, which hands itself to the model.
void run(const Identity& identity, std::function<void()> onReady, std::function<void()> onExit);

// A complete ICO file image.
bool setIcon(const unsigned char* ico, std::size_t size);
// Text that contains U+0000 is refused (false) and the old text stays.
bool setTooltip(const std::string& text);

Item* addItem(const std::string& title, const std::string& tooltip);
Item* addCheckboxItem(const std::string& title, const std::string& tooltip, bool checked);
void addSeparator();

bool disable(Item* item);
bool setTitle(Item* item, const std::string& title);  // refuses U+0000 like setTooltip
bool check(Item* item);
bool uncheck(Item* item);
bool isChecked(const Item* item);

// Blocks until one of items is clicked and returns it. A click is offered once, when
// the menu reports it: if no thread is waiting then, it is lost. Returns nullptr once
// the tray has quit.
Item* waitClick(const std::vector<Item*>& items);

// Runs on the tray's thread for each release of the left button over the icon (but
// the one that ends a double click) and for each activation from the keyboard.
// Without a handler the left button opens the menu too.
void setPrimaryClick(std::function<void()> handler);
// Runs on the tray's thread for a double click on the icon, whose first click has
// already run the primary handler and whose second click does not: a double click is
// one activation. Platforms without double clicks never call it.
void setDoubleClick(std::function<void()> handler);

// Runs with false when the icon stops being shown after it was ready (its bus or the
// notification area went away), with true when it is shown again; on the tray's thread.
void setPresenceHandler(std::function<void(bool shown)> handler);

// Removes the icon before returning, ends run() on the tray's thread and calls
// onExit unless it already ran. Later calls do nothing.
void quit();
// As quit(), for the end of the session, when the tray's thread gets the same message and may
// be busy with the shell: the icon goes from the calling thread, which never waits for it.
void quitNow();

}  // namespace tray
