// The web view window over GTK 3 and WebKitGTK.
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/diagnostics.h"
#include "base/handoff.h"
#include "bind_glue.h"
#include "webview.h"

namespace webview {

struct View {
  GtkWidget* window = nullptr;
  GFileMonitor* soundServer = nullptr;  // the sound server's socket
  guint soundServerTimer = 0;
  GDBusConnection* systemBus = nullptr;  // logind's signals, when there is a bus
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  glue::Table table;
  bool autofocus = true;
  bool ready = false;
  bool failed = false;
  bool started = false;             // create() has returned: a lost engine process is reloaded
  std::optional<std::string> html;  // the last document given to setHtml
  std::deque<gint64> reloads;       // monotonic times of the recent reloads
  guint reloadTimer = 0;
  int ownLoads = 0;                 // the host's loads not yet let through decide-policy
  bool listening = true;
  WebKitUserScript* startPaused = nullptr;  // in the content manager while the listener is paused
};

namespace {

constexpr const char* kHandler = "svBridge";

// One line on standard error and in the diagnostics file.
void writeLine(const std::string& text) {
  std::fprintf(stderr, "webview: %s\n", text.c_str());
  diagnostics::note("webview: " + text);
}

// The same code for every call, the call's id and outcome as its argument (see glue::kSettleBody).
void settle(View* view, const glue::Settlement& settlement) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "call", "s", glue::settleArgument(settlement).c_str());
  // Held here: WebKitGTK 2.54 takes a floating argument without sinking it, and it leaks.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  webkit_web_view_call_async_javascript_function(view->web, glue::kSettleBody, -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

// The host's documents are strings without a base address; anything else is not the page.
constexpr const char* kPageAddress = "about:blank";

// Loads a document of the host's own, which decide-policy then lets through.
void loadOwn(View* view, const char* html) {
  ++view->ownLoads;
  webkit_web_view_load_html(view->web, html, nullptr);
}

// The view shows the host's page and nothing else: a dropped file or link, a history gesture
// or a link in the page would otherwise replace the player, and the bridge would answer it.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && view->ownLoads > 0) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && g_str_equal(uri, kPageAddress)) {
      --view->ownLoads;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  writeLine(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "refused a new window"
                                                                  : "refused a navigation away from the player page");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<View*>(data);
  const gchar* shown = webkit_web_view_get_uri(view->web);
  if (!shown || !g_str_equal(shown, kPageAddress)) {
    writeLine("ignored a bridge message from another document");
    return;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  glue::onMessage(view->table, text, [view](const glue::Settlement& settlement) {
    dispatch(view, [view, settlement] { settle(view, settlement); });
  });
  g_free(text);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // handled: no menu
}

gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (view->autofocus && view->web) gtk_widget_grab_focus(GTK_WIDGET(view->web));
  return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<View*>(data)->ready = true;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->ready) {
    writeLine(std::string("the web engine could not load a page: ") + error->message);
    view->failed = true;
  }
  return FALSE;
}

// A page whose engine process died would leave the player silent for good, so it is
// loaded again: at once a few times a minute, then at a slower pace while it keeps dying.
constexpr int kQuickReloads = 3;
constexpr gint64 kQuickWindowUs = 60 * G_USEC_PER_SEC;
constexpr guint kSlowReloadSeconds = 30;

// Whether the next page starts paused: a page loaded again comes back as the listener left it.
void startNextPagePaused(View* view, bool paused) {
  if (paused && !view->startPaused) {
    view->startPaused = webkit_user_script_new(glue::kStartPausedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content, view->startPaused);
  } else if (!paused && view->startPaused) {
    webkit_user_content_manager_remove_script(view->content, view->startPaused);
    webkit_user_script_unref(view->startPaused);
    view->startPaused = nullptr;
  }
}

gboolean reloadPage(gpointer data) {
  auto* view = static_cast<View*>(data);
  view->reloadTimer = 0;
  if (view->html) {
    startNextPagePaused(view, !view->listening);
    view->reloads.push_back(g_get_monotonic_time());
    loadOwn(view, view->html->c_str());
  }
  return G_SOURCE_REMOVE;
}

void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->started) {
    if (!view->ready) {
      writeLine("the web engine process ended while starting");
      view->failed = true;
    }
    return;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                         : "ended";
  writeLine(std::string("the web engine process ") + why + "; loading the page again");
  view->ownLoads = 0;  // a load the dead process had not asked about never will
  if (view->reloadTimer) return;
  const gint64 now = g_get_monotonic_time();
  while (!view->reloads.empty() && now - view->reloads.front() > kQuickWindowUs) view->reloads.pop_front();
  if (static_cast<int>(view->reloads.size()) < kQuickReloads)
    view->reloadTimer = g_idle_add(reloadPage, view);
  else
    view->reloadTimer = g_timeout_add_seconds(kSlowReloadSeconds, reloadPage, view);
}

// The engine builds an audio pipeline for each connection and never moves a running one
// to another sound server; a pipeline built while no server was there plays into a
// stand-in sink, silently, for good. So when a sound server appears (a new socket), the
// page is told what it hears when the network comes back: it reconnects at once, onto
// the new server.
constexpr guint kSoundServerSettleMs = 1000;  // a starting server loads its devices first

// The unix socket PulseAudio clients (PipeWire's server among them) connect to, or "".
std::string soundServerSocket() {
  if (const char* server = g_getenv("PULSE_SERVER"); server && *server) {
    // A list of "{machine}unix:/path", "unix:/path", "/path" or network addresses.
    std::string found;
    gchar** entries = g_strsplit_set(server, " \t", -1);
    for (gchar** entry = entries; *entry && found.empty(); ++entry) {
      std::string e = *entry;
      if (!e.empty() && e[0] == '{') e = e.find('}') == std::string::npos ? "" : e.substr(e.find('}') + 1);
      if (e.rfind("unix:", 0) == 0) e = e.substr(5);
      if (!e.empty() && e[0] == '/') found = e;
    }
    g_strfreev(entries);
    return found;
  }
  if (const char* dir = g_getenv("PULSE_RUNTIME_PATH"); dir && *dir) return std::string(dir) + "/native";
  if (const char* dir = g_getenv("XDG_RUNTIME_DIR"); dir && *dir) return std::string(dir) + "/pulse/native";
  return {};
}

gboolean soundServerSettled(gpointer data) {
  auto* view = static_cast<View*>(data);
  view->soundServerTimer = 0;
  eval(view, glue::kReconnectScript);
  return G_SOURCE_REMOVE;
}

void onSoundServerSocket(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (event != G_FILE_MONITOR_EVENT_CREATED) return;
  if (view->soundServerTimer) g_source_remove(view->soundServerTimer);
  view->soundServerTimer = g_timeout_add(kSoundServerSettleMs, soundServerSettled, view);
}

void followSoundServer(View* view) {
  const std::string path = soundServerSocket();
  if (path.empty()) return;
  GFile* file = g_file_new_for_path(path.c_str());
  view->soundServer = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (view->soundServer)
    g_signal_connect(view->soundServer, "changed", G_CALLBACK(onSoundServerSocket), view);
}

// After a sleep the stream's connection is as a rule dead, and the page would learn it only
// from its watchdog, 10 to 20 s of silence later. logind announces the wake-up on the system
// bus (PrepareForSleep with false); the page is then told what it hears when the network comes
// back. Without a system bus or logind nothing is followed.
void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  gboolean sleeping = TRUE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &sleeping);
  if (sleeping) return;
  diagnostics::note("webview: back from sleep; the stream reconnects");
  eval(static_cast<View*>(data), glue::kReconnectScript);
}

void onSystemBus(GObject*, GAsyncResult* result, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->systemBus = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (!view->systemBus) return;
  g_dbus_connection_signal_subscribe(view->systemBus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, view, nullptr);
}

// A connection of our own: the shared one ends the process when the bus goes away.
void followSleep(View* view) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, onSystemBus, view);
  g_free(address);
}

// One small fixed page that plays live audio: no history, no page cache, and no GPU,
// since the card draws as fast in software and a GPU context costs memory in every process.
WebKitSettings* makeSettings(bool debug) {
  return webkit_settings_new_with_settings(
      "enable-developer-extras", debug ? TRUE : FALSE,
      "enable-page-cache", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      "enable-javascript", TRUE,
      "enable-media", TRUE,
      "media-playback-requires-user-gesture", FALSE,
      "enable-webgl", FALSE,
      "enable-webrtc", FALSE,
      "enable-media-stream", FALSE,
      "enable-encrypted-media", FALSE,
      "enable-html5-database", FALSE,
      "enable-smooth-scrolling", FALSE,
      "enable-site-specific-quirks", FALSE,
      "enable-fullscreen", FALSE,
      "enable-spatial-navigation", FALSE,
      "enable-write-console-messages-to-stdout", debug ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      nullptr);
}

WebKitWebContext* makeContext(const std::string& folder) {
  WebKitWebsiteDataManager* data = nullptr;
  if (folder.empty()) {
    data = webkit_website_data_manager_new(nullptr);
  } else {
    const std::string cache = folder + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", folder.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  // Covers come back every few songs, to the card, its preload and the media session. With
  // no cache each showing was a network load again, and WebKitGTK keeps memory behind every
  // load it makes while the stream plays; a moderate cache serves them from memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return context;
}

void centreOnPrimary(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// Sets an environment variable for a while and puts the old value back.
struct ScopedEnv {
  const char* name;
  bool had;
  std::string old;
  ScopedEnv(const char* n, const char* value) : name(n), had(g_getenv(n) != nullptr) {
    if (had) old = g_getenv(n);
    g_setenv(name, value, TRUE);
  }
  ~ScopedEnv() {
    if (had) g_setenv(name, old.c_str(), TRUE);
    else g_unsetenv(name);
  }
};

struct Task {
  std::function<void()> fn;
};

gboolean runTask(gpointer data) {
  takeOver(data);
  static_cast<Task*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) {
  takeOver(data);
  delete static_cast<Task*>(data);
}

}  // namespace

View* create(const Options& options) {
  {
    // The window only shows what the engine drew in software: GL visuals for GDK
    // would load Mesa (and LLVM, tens of megabytes) into this process for nothing.
    ScopedEnv noGl("GDK_GL", "disable");
    if (!gtk_init_check(nullptr, nullptr)) {
      writeLine("no display to open the window on");
      return nullptr;
    }
  }
  auto* view = new View;
  view->autofocus = options.autofocus;
  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view->window);
  gtk_window_set_title(window, options.title.c_str());
  if (options.width > 0 && options.height > 0)
    gtk_window_set_default_size(window, options.width, options.height);
  if (options.centred) centreOnPrimary(window, options.width, options.height);
  gtk_widget_show(view->window);
  gtk_window_present(window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  std::optional<ScopedEnv> noEgl;
  // Same for EGL in this process, which on X11 only shows shared-memory frames; the
  // engine's own processes start after the old value is back and keep theirs.
  if (g_str_equal(G_OBJECT_TYPE_NAME(gdk_display_get_default()), "GdkX11Display"))
    noEgl.emplace("__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent");
  WebKitWebContext* context = makeContext(options.dataFolder);
  view->content = webkit_user_content_manager_new();
  g_signal_connect(view->content, (std::string("script-message-received::") + kHandler).c_str(),
                   G_CALLBACK(onScriptMessage), view);
  webkit_user_content_manager_register_script_message_handler(view->content, kHandler);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitSettings* settings = makeSettings(options.debug);
  view->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                           "web-context", context,
                                           "user-content-manager", view->content,
                                           "website-policies", policies,
                                           "settings", settings,
                                           nullptr));
  noEgl.reset();
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(context);
  if (!options.debug) g_signal_connect(view->web, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view->window, "focus-in-event", G_CALLBACK(onFocusIn), view);
  const gulong loadChanged = g_signal_connect(view->web, "load-changed", G_CALLBACK(onLoadChanged), view);
  const gulong loadFailed = g_signal_connect(view->web, "load-failed", G_CALLBACK(onLoadFailed), view);
  g_signal_connect(view->web, "web-process-terminated", G_CALLBACK(onProcessTerminated), view);
  g_signal_connect(view->web, "decide-policy", G_CALLBACK(onDecidePolicy), view);
  // WebKitGTK loads whatever is dropped on it; the page takes no drops of its own.
  gtk_drag_dest_unset(GTK_WIDGET(view->web));
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web));
  gtk_widget_show(GTK_WIDGET(view->web));
  if (options.autofocus) gtk_widget_grab_focus(GTK_WIDGET(view->web));

  // Starting the engine processes now, on an empty document, lets the real page
  // load into a running engine later.
  loadOwn(view, "");
  bool late = false;
  const guint timer = g_timeout_add_seconds(20, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &late);
  while (!view->ready && !view->failed && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(timer);
  g_signal_handler_disconnect(view->web, loadChanged);
  g_signal_handler_disconnect(view->web, loadFailed);
  if (!view->ready) {
    if (!view->failed) {
      writeLine("the web engine did not start in time");
    }
    g_signal_handlers_disconnect_by_data(view->web, view);
    gtk_widget_destroy(GTK_WIDGET(view->web));  // the window stays, empty
    delete view;
    return nullptr;
  }
  view->started = true;
  followSoundServer(view);
  followSleep(view);
  return view;
}

void* window(View* view) { return view->window; }

void setSize(View* view, int width, int height, Hint hint) {
  GtkWindow* window = GTK_WINDOW(view->window);
  if (hint == Hint::Fixed) {
    // A window that cannot be resized takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(view->web), width, height);
    gtk_window_set_resizable(window, FALSE);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(view->web), -1, -1);
    gtk_window_set_resizable(window, TRUE);
  }
  gtk_window_resize(window, width, height);
}

void bind(View* view, const std::string& name, std::size_t paramCount, BoundFunction fn) {
  view->table[name] = glue::Binding{paramCount, std::move(fn)};
  const std::string source =
      glue::stubScript(name, std::string("s => window.webkit.messageHandlers.") + kHandler +
                                 ".postMessage(s)");
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(view->content, script);
  webkit_user_script_unref(script);
}

void setHtml(View* view, const std::string& html) {
  // No base address: like a string document elsewhere, the page has a null origin
  // and reaches the station through CORS.
  view->html = html;
  startNextPagePaused(view, false);
  loadOwn(view, html.c_str());
}

void run(View*) { gtk_main(); }

bool waitPumping(View*, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const gint64 until = g_get_monotonic_time() + static_cast<gint64>(timeout.count()) * 1000;
  // done() may turn true on another thread, which wakes nothing here: look again soon.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met;
  while (!(met = done()) && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return met;
}

void dispatch(View*, std::function<void()> fn) {
  auto* task = new Task{std::move(fn)};
  handOver(task);
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, task, freeTask);
}

void eval(View* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool showsPage(View* view) { return view && view->html && view->reloadTimer == 0; }

void setListening(View* view, bool listening) { view->listening = listening; }

// Before run() (a quit during a wait) there is no loop to end; start-up then skips run().
void terminate(View*) {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void destroy(View* view) { gtk_window_close(GTK_WINDOW(view->window)); }

}  // namespace webview
