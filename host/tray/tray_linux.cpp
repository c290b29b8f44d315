// The Linux tray backend's life cycle: a private session-bus connection, the exported
// objects, the watcher registration and a GLib main loop on the tray's own thread.
#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/diagnostics.h"
#include "base/handoff.h"
#include "tray_linux.h"

namespace tray::backend {

Shared shared;
TrayThread thread;

namespace {

constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Queues fn on the tray's loop (shared.lock held); never runs it inline, so a caller
// holding a lock cannot deadlock against it.
template <typename Fn>
void queueLocked(Fn fn) {
  if (!shared.context) return;
  auto* task = new Fn(std::move(fn));
  handOver(task);
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        takeOver(data);
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) {
        takeOver(data);
        delete static_cast<Fn*>(data);
      });
  g_source_attach(source, shared.context);
  g_source_unref(source);
}

template <typename Fn>
void onTrayThread(Fn fn) {
  std::lock_guard guard(shared.lock);
  queueLocked(std::move(fn));
}

void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                const gchar* method, GVariant* args, GDBusMethodInvocation* call, gpointer) {
  if (std::strcmp(interface, kItemInterface) == 0) return itemMethod(method, call);
  menuMethod(method, args, call);
}

GVariant* propertyGet(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                      const gchar* name, GError** error, gpointer) {
  GVariant* value =
      std::strcmp(interface, kItemInterface) == 0 ? itemProperty(name) : menuProperty(name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

const GDBusInterfaceVTable vtable = {methodCall, propertyGet, nullptr, {}};

void registered(GObject* connection, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::string> owner(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  // An answer from a watcher that has gone meanwhile (or from a bus we left) counts for nothing.
  const bool current = G_DBUS_CONNECTION(connection) == thread.bus && *owner == thread.watcherOwner;
  if (!reply) {
    if (current) {
      std::fprintf(stderr, "tray: the status notifier watcher refused the icon: %s\n",
                   error->message);
      diagnostics::note(std::string("tray: the status notifier watcher refused the icon: ") + error->message);
    }
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  if (!current) return;
  model::presence(true);
  // The ready handler waits for a watcher: without one no icon would ever show,
  // and the host runs as a plain window instead.
  model::ready();
}

void watcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer) {
  thread.watcherOwner = owner;
  // Sent to the instance that appeared, not to the well-known name, which a quick restart
  // could hand to the next instance before the call arrives: that one would hear it twice.
  g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", thread.serviceName.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, registered, new std::string(owner));
}

void watcherVanished(GDBusConnection*, const gchar*, gpointer) {
  thread.watcherOwner.clear();
  model::presence(false);
}

bool requestName(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      thread.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == 1;  // primary owner
}

void onBusClosed(GDBusConnection*, gboolean, GError*, gpointer);

// Forgets the connection and what was exported on it, without a word to the bus.
void dropBus() {
  if (thread.bus) {
    if (thread.watcherWatch) g_bus_unwatch_name(thread.watcherWatch);
    if (thread.itemObject) g_dbus_connection_unregister_object(thread.bus, thread.itemObject);
    if (thread.menuObject) g_dbus_connection_unregister_object(thread.bus, thread.menuObject);
    g_signal_handlers_disconnect_by_func(thread.bus, reinterpret_cast<gpointer>(onBusClosed), nullptr);
    g_object_unref(thread.bus);
    thread.bus = nullptr;
  }
  thread.watcherWatch = thread.itemObject = thread.menuObject = 0;
  thread.ownsName = false;
  thread.watcherOwner.clear();
}

void stopReconnecting() {
  if (!thread.reconnectTimer) return;
  g_source_destroy(thread.reconnectTimer);
  g_source_unref(thread.reconnectTimer);
  thread.reconnectTimer = nullptr;
}

// On the tray's thread: take everything off the bus, then end the loop.
void shutdown() {
  stopReconnecting();
  if (thread.bus) {
    // Closing it ourselves is no loss to recover from.
    g_signal_handlers_disconnect_by_func(thread.bus, reinterpret_cast<gpointer>(onBusClosed), nullptr);
    if (thread.watcherWatch) g_bus_unwatch_name(thread.watcherWatch);
    thread.watcherWatch = 0;
    if (thread.itemObject) g_dbus_connection_unregister_object(thread.bus, thread.itemObject);
    if (thread.menuObject) g_dbus_connection_unregister_object(thread.bus, thread.menuObject);
    thread.itemObject = thread.menuObject = 0;
    // Watchers drop the item when its name goes; a synchronous release means the bus
    // has announced that before quit() returns.
    if (thread.ownsName) {
      GVariant* reply = g_dbus_connection_call_sync(
          thread.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", thread.serviceName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(thread.bus, nullptr, nullptr);
  }
  dropBus();
  if (thread.loop) g_main_loop_quit(thread.loop);
}

// The bus address without its server's identity: a bus started again at the same address
// is a new server, and the one we knew is gone for good.
std::string withoutGuid(const std::string& address) {
  std::string out;
  gchar** entries = g_strsplit(address.c_str(), ";", -1);
  for (gchar** entry = entries; *entry; ++entry) {
    gchar** keys = g_strsplit(*entry, ",", -1);
    std::string kept;
    for (gchar** key = keys; *key; ++key) {
      if (g_str_has_prefix(*key, "guid=")) continue;
      if (!kept.empty()) kept += ',';
      kept += *key;
    }
    g_strfreev(keys);
    if (kept.empty()) continue;
    if (!out.empty()) out += ';';
    out += kept;
  }
  g_strfreev(entries);
  return out;
}

// Connects to the session bus and exports the icon; quiet while it keeps trying to come back.
bool connect(bool quiet) {
  GError* error = nullptr;
  if (thread.address.empty()) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) thread.address = withoutGuid(address);
    g_free(address);
  }
  // A private connection: closing it at quit takes the icon away at once.
  if (!thread.address.empty())
    thread.bus = g_dbus_connection_new_for_address_sync(
        thread.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  if (!thread.bus) {
    if (!quiet) {
      std::fprintf(stderr, "tray: no session bus: %s\n", error ? error->message : "unknown error");
      diagnostics::note(std::string("tray: no session bus: ") + (error ? error->message : "unknown error"));
    }
    if (error) g_error_free(error);
    return false;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  thread.itemObject = g_dbus_connection_register_object(
      thread.bus, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface), &vtable, nullptr,
      nullptr, nullptr);
  thread.menuObject = g_dbus_connection_register_object(
      thread.bus, kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface), &vtable, nullptr,
      nullptr, nullptr);
  g_dbus_node_info_unref(info);
  if (!thread.itemObject || !thread.menuObject) {
    if (!quiet) {
      std::fprintf(stderr, "tray: cannot export the icon on the session bus\n");
      diagnostics::note("tray: cannot export the icon on the session bus");
    }
    dropBus();
    return false;
  }
  g_signal_connect(thread.bus, "closed", G_CALLBACK(onBusClosed), nullptr);
  thread.serviceName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  thread.ownsName = requestName(thread.serviceName);
  if (!thread.ownsName) thread.serviceName = g_dbus_connection_get_unique_name(thread.bus);
  thread.watcherWatch = g_bus_watch_name_on_connection(thread.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                watcherAppeared, watcherVanished, nullptr, nullptr);
  return true;
}

constexpr guint kReconnectSeconds = 1;

gboolean tryReconnect(gpointer) {
  if (!connect(true)) return G_SOURCE_CONTINUE;
  g_source_unref(thread.reconnectTimer);
  thread.reconnectTimer = nullptr;
  return G_SOURCE_REMOVE;
}

// The bus went away under us (its daemon ended): the icon is gone with it. Try the same
// address again until a bus answers there, then export and register as at start; the
// model still holds the current texts.
void onBusClosed(GDBusConnection*, gboolean, GError*, gpointer) {
  dropBus();
  model::presence(false);
  if (thread.reconnectTimer) return;
  thread.reconnectTimer = g_timeout_source_new_seconds(kReconnectSeconds);
  g_source_set_callback(thread.reconnectTimer, tryReconnect, nullptr, nullptr);
  g_source_attach(thread.reconnectTimer, g_main_context_get_thread_default());
}

}  // namespace

void run(const Identity& identity) {
  thread.identity = identity;
  thread.layoutPending = false;
  thread.address.clear();
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  thread.loop = g_main_loop_new(ctx, FALSE);
  if (connect(false)) {
    bool quitEarly;
    {
      std::lock_guard guard(shared.lock);
      shared.context = ctx;
      quitEarly = shared.quitRequested;
    }
    if (!quitEarly) g_main_loop_run(thread.loop);
  }
  shutdown();
  {
    std::lock_guard guard(shared.lock);
    shared.context = nullptr;
    shared.quitRequested = false;  // served: a later run() starts afresh
    shared.changedEntries.clear();
    shared.tooltipChanged = shared.flushQueued = false;
  }
  // Work queued before the context was withdrawn (a waiting quit among it) still runs.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_loop_unref(thread.loop);
  thread.loop = nullptr;
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

bool showIcon(const unsigned char* ico, std::size_t size) {
  GVariant* images = decodeIcon(ico, size);
  if (!images) return false;
  {
    std::lock_guard guard(shared.lock);
    if (shared.pixmaps) g_variant_unref(shared.pixmaps);
    shared.pixmaps = images;
  }
  onTrayThread([] { emitItemSignal("NewIcon"); });
  return true;
}

namespace {

// Runs fn once on context's loop after ms, or as soon as it is idle with 0.
void runOnce(GMainContext* context, guint ms, void (*fn)()) {
  GSource* source = ms > 0 ? g_timeout_source_new(ms) : g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        reinterpret_cast<void (*)()>(data)();
        return G_SOURCE_REMOVE;
      },
      reinterpret_cast<gpointer>(fn), nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

// A panel re-reads the menu or the tooltip on each announcement; a page that changes
// its texts in a burst would keep it (and our bus queue) busy for seconds.
constexpr gint64 kFlushGapUs = 250 * 1000;  // at most four updates a second

void flushChanges() {
  std::set<int> entries;
  bool tooltip;
  {
    std::lock_guard guard(shared.lock);
    entries.swap(shared.changedEntries);
    tooltip = shared.tooltipChanged;
    shared.tooltipChanged = false;
    shared.flushQueued = false;
    shared.lastFlush = g_get_monotonic_time();
  }
  if (!entries.empty()) emitEntries(entries);
  if (tooltip) emitItemSignal("NewToolTip");
}

// shared.lock held. The first change after a quiet spell goes out at once.
void queueFlushLocked() {
  if (shared.flushQueued || !shared.context) return;
  shared.flushQueued = true;
  const gint64 wait = shared.lastFlush + kFlushGapUs - g_get_monotonic_time();
  runOnce(shared.context, wait > 0 ? static_cast<guint>(wait / 1000 + 1) : 0, flushChanges);
}

}  // namespace

bool showTooltip(const std::string&) {
  std::lock_guard guard(shared.lock);
  shared.tooltipChanged = true;
  queueFlushLocked();
  return true;
}

void menuChanged(const Item* changed) {
  if (!changed) {
    // Items come in a burst while the menu is built: announce the layout once for it.
    onTrayThread([] {
      if (thread.layoutPending) return;
      thread.layoutPending = true;
      runOnce(g_main_context_get_thread_default(), 10, emitLayout);
    });
    return;
  }
  std::lock_guard guard(shared.lock);
  shared.changedEntries.insert(changed->id);
  queueFlushLocked();
}

void quit() {
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  {
    std::lock_guard guard(shared.lock);
    shared.quitRequested = true;
    if (!shared.context) return;
  }
  if (g_main_context_is_owner(shared.context)) return shutdown();
  onTrayThread([&] {
    shutdown();
    std::lock_guard guard(doneLock);
    done = true;
    doneSignal.notify_all();
  });
  std::unique_lock wait(doneLock);
  doneSignal.wait(wait, [&] { return done; });
}

}  // namespace tray::backend

void tray::run(const Identity& identity, std::function<void()> onReady, std::function<void()> onExit) {
  static const Backend linuxBackend = {backend::run, backend::showIcon, backend::showTooltip,
                                       backend::menuChanged, backend::quit};
  model::run(linuxBackend, identity, std::move(onReady), std::move(onExit));
}
