// Inside the Linux tray backend: its state and what its three files share.
// tray_linux.cpp runs the life cycle, tray_linux_sni.cpp serves the StatusNotifierItem,
// tray_linux_menu.cpp the dbusmenu menu.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <set>
#include <string>

#include "tray_backend.h"

namespace tray::backend {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";


// Shared with the threads that change the model; guarded by lock.
struct Shared {
  std::mutex lock;
  GMainContext* context = nullptr;  // set while run() serves the bus
  bool quitRequested = false;
  GVariant* pixmaps = nullptr;  // a(iiay) of the current icon
  // Changes not yet announced: a burst of them goes out as one update, the latest texts.
  std::set<int> changedEntries;
  bool tooltipChanged = false;
  bool flushQueued = false;
  gint64 lastFlush = 0;  // monotonic microseconds
};
extern Shared shared;

// Only touched on the tray's thread.
struct TrayThread {
  Identity identity;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::string serviceName;
  bool ownsName = false;
  guint itemObject = 0;
  guint menuObject = 0;
  guint watcherWatch = 0;
  std::string watcherOwner;  // unique name of the watcher instance we register with
  std::string address;       // the session bus we serve, for reconnecting to it
  GSource* reconnectTimer = nullptr;
  guint32 revision = 1;
  bool layoutPending = false;
};
extern TrayThread thread;

// StatusNotifierItem (tray_linux_sni.cpp).
GVariant* decodeIcon(const unsigned char* ico, std::size_t size);
GVariant* itemProperty(const char* name);
void itemMethod(const std::string& method, GDBusMethodInvocation* call);
void emitItemSignal(const char* name);

// dbusmenu (tray_linux_menu.cpp).
GVariant* menuProperty(const char* name);
void menuMethod(const std::string& method, GVariant* args, GDBusMethodInvocation* call);
void emitLayout();
void emitEntries(const std::set<int>& ids);

}  // namespace tray::backend
