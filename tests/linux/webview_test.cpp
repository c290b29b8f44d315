// The real GTK window and WebKitGTK view on a virtual display: the bridge from page
// to host, dispatch, eval, the fixed size, close-to-hide, the view keeping to its page and
// the message box.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "build_config.h"
#include "window/window.h"
#include "webview/webview.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

gboolean wake(gpointer) { return G_SOURCE_CONTINUE; }

// Runs the user-interface loop until condition holds (or the limit passes).
bool spinUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const guint timer = g_timeout_add(20, wake, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(timer);
  return met;
}

// A small HTTP server on 127.0.0.1 that answers like the station: CORS on everything, covers
// that may be cached for an hour, and the answers it counts per path.
struct Server {
  int listener = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::map<std::string, int> hits;

  int hitsOf(const std::string& path) {
    std::lock_guard<std::mutex> held(lock);
    return hits[path];
  }

  static std::string tone() {
    const int rate = 8000, seconds = 3;
    const int samples = rate * seconds;
    std::string wav = "RIFF";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) wav += char(v >> (8 * i) & 0xff); };
    auto u16 = [&](uint16_t v) { wav += char(v & 0xff); wav += char(v >> 8); };
    u32(36 + samples * 2);
    wav += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    wav += "data";
    u32(samples * 2);
    for (int i = 0; i < samples; ++i) u16(static_cast<uint16_t>((i / 10 % 2) ? 3000 : -3000));
    return wav;
  }

  void start() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    ASSERT_EQ(listen(listener, 16), 0);
    thread = std::thread([this] {
      const std::string wav = tone();
      while (!stop) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        // The engine may open a connection it then never uses (for a load refused at once).
        const timeval patience{2, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto from = request.find(' ') + 1;
        const std::string path = request.substr(from, request.find_first_of(" ?", from) - from);
        {
          std::lock_guard<std::mutex> held(lock);
          ++hits[path];
        }
        const bool media = path == "/tone.wav";
        const bool cover = path.rfind("/covers/", 0) == 0;
        const std::string body = media ? wav
                                 : cover ? "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>"
                                         : std::string("hello from the station");
        const std::string head = std::string("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n") +
                                 "Content-Type: " + (media ? "audio/wav" : cover ? "image/svg+xml" : "text/plain") +
                                 "\r\nCache-Control: " + (cover ? "max-age=3600" : "no-store") + "\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        const std::string reply = head + body;
        for (std::size_t sent = 0; sent < reply.size();) {
          const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        close(client);
      }
    });
  }
  ~Server() {
    stop = true;
    if (listener >= 0) shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
};

// The engine's page process among this process's children (the network process is one too).
pid_t webProcess() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && state != 'Z' && comm.rfind("WebKitWebProces", 0) == 0) return std::stoi(name);
  }
  return 0;
}

}  // namespace

class WebView : public ::testing::Test {
 protected:
  static inline webview::View* view = nullptr;
  static inline std::vector<std::string> reports;
  static inline std::vector<std::vector<std::string>> probeCalls;
  static inline std::string profile;

  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "sv-webview-XXXXXX").string();
    profile = mkdtemp(pattern.data());
    webview::Options options;
    options.title = kProductName;
    options.width = kWindowWidth;
    options.height = kWindowHeight;
    options.centred = true;
    options.dataFolder = profile + "/SonvellaRarodo";
    view = webview::create(options);
    ASSERT_NE(view, nullptr);
    prepareWindow(view, kWindowWidth, kWindowHeight);
    webview::bind(view, "report", 1, [](const std::vector<std::string>& args) { reports.push_back(args[0]); });
    webview::bind(view, "probe", 2, [](const std::vector<std::string>& args) { probeCalls.push_back(args); });
  }
  static void TearDownTestSuite() { fs::remove_all(profile); }

  void SetUp() override {
    ASSERT_NE(view, nullptr);
    reports.clear();
    probeCalls.clear();
  }

  GtkWindow* gtkWindow() { return GTK_WINDOW(webview::window(view)); }

  // Loads a page and waits for its first report.
  std::string loadAndWait(const std::string& body) {
    webview::setHtml(view, "<!doctype html><meta charset=utf-8><body><script>" + body + "</script>");
    EXPECT_TRUE(spinUntil([] { return !reports.empty(); })) << "no report from the page";
    return reports.empty() ? "" : reports.front();
  }
};

TEST_F(WebView, WindowIsShownWithItsTitleAndTheEngineKeepsItsProfileInTheDataFolder) {
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtkWindow())));
  EXPECT_STREQ(gtk_window_get_title(gtkWindow()), "Sonvella Rarodo");
  EXPECT_TRUE(windowVisible());
  // A string document has no origin of its own, as in the other engines.
  EXPECT_EQ(loadAndWait("report(self.origin)"), "null");
  EXPECT_TRUE(spinUntil([] { return fs::exists(profile + "/SonvellaRarodo"); }));
}

TEST_F(WebView, PageCallsReachTheHostThroughTheSharedGlue) {
  const std::string result = loadAndWait(R"(
    const cases = [
      ['two strings', ['a', 'b']],
      ['null and undefined', [null, undefined]],
      ['unicode', ['è – 😀', '\u0000x']],
      ['one argument', ['a']],
      ['three arguments', ['a', 'b', 'c']],
      ['a number', [1, 'b']],
      ['an object', ['a', {}]],
    ];
    (async () => {
      const out = {};
      for (const [label, args] of cases) {
        try { out[label] = 'resolved ' + JSON.stringify(await window.probe(...args)); }
        catch (e) { out[label] = 'rejected ' + JSON.stringify(e); }
      }
      window.report(JSON.stringify(out));
    })();
  )");
  const json outcome = json::parse(result, nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << result;
  const std::map<std::string, std::string> expected = {
      {"two strings", "resolved null"},
      {"null and undefined", "resolved null"},
      {"unicode", "resolved null"},
      {"one argument", R"(rejected "expected 2 arguments, got 1")"},
      {"three arguments", R"(rejected "expected 2 arguments, got 3")"},
      {"a number", R"(rejected "argument 1 is not a string")"},
      {"an object", R"(rejected "argument 2 is not a string")"},
  };
  for (const auto& [label, want] : expected) EXPECT_EQ(outcome.value(label, "missing"), want) << label;
  const std::vector<std::vector<std::string>> calls = {
      {"a", "b"}, {"", ""}, {"è – 😀", std::string("\0x", 2)}};
  EXPECT_EQ(probeCalls, calls);
}

TEST_F(WebView, BindingsExistAtTheStartOfEveryLaterPage) {
  for (int i = 0; i < 2; ++i) {
    reports.clear();
    EXPECT_EQ(loadAndWait("report(typeof window.probe + ' ' + typeof window.report)"), "function function");
  }
}

// Coming back, the page starts as the listener left it: paused stays paused.
TEST_F(WebView, PageComesBackWithItsBindingsAsTheListenerLeftItWhenTheEngineProcessDies) {
  const std::string body = "report('loaded ' + typeof window.probe + ' ' + window.svStartPaused)";
  EXPECT_EQ(loadAndWait(body), "loaded function undefined");
  const struct {
    bool listening;
    const char* seen;
  } crashes[] = {{false, "loaded function true"}, {true, "loaded function undefined"}};
  for (const auto& crash : crashes) {
    SCOPED_TRACE(crash.listening ? "listening" : "paused");
    webview::setListening(view, crash.listening);
    const pid_t before = webProcess();
    ASSERT_GT(before, 0) << "no web process among the children";
    reports.clear();
    ASSERT_EQ(kill(before, SIGKILL), 0);
    EXPECT_TRUE(spinUntil([] { return !reports.empty(); })) << "the page did not come back";
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), crash.seen);
    EXPECT_NE(webProcess(), before);
  }
  // The host's own load plays as always, whatever the listener did before.
  webview::setListening(view, false);
  reports.clear();
  EXPECT_EQ(loadAndWait(body), "loaded function undefined");
  webview::setListening(view, true);
}

TEST_F(WebView, StringDocumentReachesTheStationAndPlaysWithoutAClick) {
  Server server;
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  const std::string fetched = loadAndWait("fetch('" + base + "/text').then(r => r.text())"
                                          ".then(t => report('fetched ' + t), e => report('failed ' + e))");
  EXPECT_EQ(fetched, "fetched hello from the station");

  reports.clear();
  const std::string played = loadAndWait(
      "const a = new Audio('" + base + "/tone.wav');"
      "a.addEventListener('playing', () => report('playing'));"
      "a.addEventListener('error', () => report('media error ' + (a.error && a.error.code)));"
      "a.play().catch(e => report('refused ' + e.name));");
  EXPECT_EQ(played, "playing");
}

// Covers come round again every few songs; each showing must not be a network load again.
TEST_F(WebView, CoversComeFromTheCacheAndAnswersMarkedNoStoreAreFetchedEveryTime) {
  Server server;
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  const std::string done = loadAndWait(
      "const B = '" + base + "', order = ['/covers/1.svg', '/covers/2.svg', '/covers/1.svg', '/covers/2.svg'];"
      "const image = new Image();"
      "let n = 0;"
      "image.onerror = () => report('cover failed');"
      "image.onload = () => { if (++n < order.length) image.src = B + order[n]; else poll(2); };"
      "function poll(left) {"
      "  if (!left) return report('done');"
      "  fetch(B + '/now?_=1').then(r => r.text()).then(() => poll(left - 1), e => report('failed ' + e));"
      "}"
      "image.src = B + order[0];");
  EXPECT_EQ(done, "done");
  EXPECT_EQ(server.hitsOf("/covers/1.svg"), 1);
  EXPECT_EQ(server.hitsOf("/covers/2.svg"), 1);
  EXPECT_EQ(server.hitsOf("/now"), 2);
}

// Whatever else would load in the view: the engine's own loads (a drop loads the dropped
// address), the page's scripts and new windows. The page and its sound stay.
TEST_F(WebView, NothingButTheHostsPageLoadsAndThePageKeepsPlaying) {
  Server server;
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  WebKitWebView* web = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(gtkWindow())));
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(web)), nullptr) << "the view still takes drops";
  ASSERT_EQ(loadAndWait("window.sound = new Audio('" + base + "/tone.wav'); sound.loop = true;"
                        "sound.addEventListener('playing', () => report('playing'), {once: true});"
                        "sound.play().catch(e => report('refused ' + e.name));"),
            "playing");

  const std::string file = "file://" + (fs::temp_directory_path() / "sv-dropped.html").string();
  std::ofstream(fs::temp_directory_path() / "sv-dropped.html") << "<script>window.webkit.messageHandlers.svBridge"
                                                                   ".postMessage('{}')</script>";
  const std::vector<std::pair<std::string, std::function<void()>>> attempts = {
      {"the engine loads a file, as for a drop", [&] { webkit_web_view_load_uri(web, file.c_str()); }},
      {"the engine loads an address", [&] { webkit_web_view_load_uri(web, (base + "/engine").c_str()); }},
      {"the page changes its location", [&] { webview::eval(view, "location.href = '" + base + "/script'"); }},
      {"back in history, to the documents before", [&] { webview::eval(view, "history.back()"); }},
      {"the page opens a window", [&] { webview::eval(view, "window.open('" + base + "/window')"); }},
      {"a link that opens a window", [&] {
         webview::eval(view, "const l = document.createElement('a'); l.href = '" + base + "/link';"
                             "l.target = '_blank'; document.body.append(l); l.click()");
       }},
  };
  const auto toplevels = [] {
    GList* list = gtk_window_list_toplevels();
    const int n = static_cast<int>(g_list_length(list));
    g_list_free(list);
    return n;
  };
  for (const auto& [what, attempt] : attempts) {
    const int windows = toplevels();
    attempt();
    spinUntil([] { return false; }, std::chrono::seconds(1));
    reports.clear();
    webview::eval(view, "report(String(!sound.paused))");
    EXPECT_TRUE(spinUntil([] { return !reports.empty(); })) << what << ": the page is gone";
    EXPECT_EQ(reports.empty() ? "" : reports.front(), "true") << what << ": the sound stopped";
    EXPECT_STREQ(webkit_web_view_get_uri(web), "about:blank") << what;
    EXPECT_EQ(toplevels(), windows) << what;
  }
  for (const char* path : {"/engine", "/script", "/window", "/link"}) EXPECT_EQ(server.hitsOf(path), 0) << path;
  webview::eval(view, "sound.pause()");
  fs::remove(fs::temp_directory_path() / "sv-dropped.html");
}

// Should another document ever get into the view, the bridge does not answer it.
TEST_F(WebView, TheBridgeIgnoresMessagesFromAnotherDocument) {
  WebKitWebView* web = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(gtkWindow())));
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // by signal and data: this GLib matches nothing on the signal alone
  const auto matching = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  ASSERT_EQ(g_signal_handlers_block_matched(web, matching, decide, 0, nullptr, nullptr, view), 1u);
  webkit_web_view_load_html(web, "<script>window.probe('from', 'elsewhere'); document.title = 'posted'</script>",
                            "http://foreign.invalid/");
  const bool posted = spinUntil([&] {
    const gchar* title = webkit_web_view_get_title(web);
    return title && g_str_equal(title, "posted");
  });
  g_signal_handlers_unblock_matched(web, matching, decide, 0, nullptr, nullptr, view);
  ASSERT_TRUE(posted) << "the other document did not run";
  spinUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(probeCalls.empty());

  EXPECT_EQ(loadAndWait("probe('back', 'home').then(() => report('answered'))"), "answered");
  EXPECT_EQ(probeCalls, (std::vector<std::vector<std::string>>{{"back", "home"}}));
}

TEST_F(WebView, DispatchRunsOnTheUserInterfaceThreadFromAnyThread) {
  const auto uiThread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> allOnUi{true};
  std::thread other([&] {
    for (int i = 0; i < 3; ++i)
      webview::dispatch(view, [&] {
        if (std::this_thread::get_id() != uiThread) allOnUi = false;
        ++ran;
      });
  });
  other.join();
  EXPECT_TRUE(spinUntil([&] { return ran == 3; }));
  EXPECT_TRUE(allOnUi);

  // Called on the user-interface thread it still only queues.
  bool queued = false;
  webview::dispatch(view, [&] { queued = true; });
  EXPECT_FALSE(queued);
  EXPECT_TRUE(spinUntil([&] { return queued; }));
}

// Waits on the user-interface thread (start-up's wait for the tray) keep the main loop running.
TEST_F(WebView, AWaitRunsTheMainLoopAndEndsWhenAnotherThreadSaysSo) {
  std::atomic<bool> ready{false};
  bool ran = false;
  webview::dispatch(view, [&] { ran = true; });
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ready = true;  // wakes nothing on the waiting thread
  });
  EXPECT_TRUE(webview::waitPumping(view, [&] { return ready.load(); }, std::chrono::seconds(20)));
  other.join();
  EXPECT_TRUE(ran) << "dispatched work ran during the wait";
  EXPECT_FALSE(webview::waitPumping(view, [] { return false; }, std::chrono::milliseconds(200)));
}

TEST_F(WebView, EvalRunsInTheCurrentPage) {
  loadAndWait("window.marker = 41; report('loaded')");
  reports.clear();
  webview::eval(view, "window.report('marker ' + (window.marker + 1))");
  EXPECT_TRUE(spinUntil([] { return !reports.empty(); }));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "marker 42");
}

TEST_F(WebView, PreparedWindowHasTheFixedClientSizeCentredInTheWorkArea) {
  GtkWidget* web = gtk_bin_get_child(GTK_BIN(gtkWindow()));
  ASSERT_NE(web, nullptr);
  EXPECT_FALSE(gtk_window_get_resizable(gtkWindow()));
  EXPECT_TRUE(spinUntil([&] {
    return gtk_widget_get_allocated_width(web) == 400 && gtk_widget_get_allocated_height(web) == 640;
  })) << gtk_widget_get_allocated_width(web) << "x" << gtk_widget_get_allocated_height(web);

  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  GdkRectangle frame{};
  EXPECT_TRUE(spinUntil([&] {
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(gtkWindow())), &frame);
    return std::abs(frame.x - (work.x + (work.width - frame.width) / 2)) <= 1 &&
           std::abs(frame.y - (work.y + (work.height - frame.height) / 2)) <= 1;
  })) << frame.x << "," << frame.y << " in " << work.width << "x" << work.height;
}

TEST_F(WebView, CloseHidesAndShowAndToggleBringItBack) {
  GtkWidget* window = GTK_WIDGET(gtkWindow());
  loadAndWait("window.alive = 'yes'; report('loaded')");

  gtk_window_close(gtkWindow());
  EXPECT_TRUE(spinUntil([] { return !windowVisible(); }));
  EXPECT_EQ(webview::window(view), window);

  showWindow();
  EXPECT_TRUE(windowVisible());
  EXPECT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(window); }));

  toggleVisible();
  EXPECT_FALSE(windowVisible());
  toggleVisible();
  EXPECT_TRUE(windowVisible());

  gtk_window_iconify(gtkWindow());  // a minimised window counts as shown
  EXPECT_TRUE(windowVisible());
  toggleVisible();
  EXPECT_FALSE(windowVisible());
  toggleVisible();
  EXPECT_TRUE(windowVisible());

  // The page lived on through all of it.
  reports.clear();
  webview::eval(view, "report(window.alive)");
  EXPECT_TRUE(spinUntil([] { return !reports.empty(); }));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "yes");
}

TEST_F(WebView, WhenCloseEndsTheProgramItEndsRunAndTerminateDoesToo) {
  setCloseEndsProgram(true);
  bool stuck = false;
  const guint guard = g_timeout_add_seconds(20, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &stuck);
  webview::dispatch(view, [this] { gtk_window_close(gtkWindow()); });
  webview::run(view);
  EXPECT_FALSE(stuck);
  EXPECT_TRUE(GTK_IS_WINDOW(webview::window(view)));
  setCloseEndsProgram(false);

  webview::dispatch(view, [] { webview::terminate(view); });
  webview::run(view);
  EXPECT_FALSE(stuck);
  if (!stuck) g_source_remove(guard);
  showWindow();
}

TEST_F(WebView, MessageBoxIsAModalInformationBoxThatReturnsWhenDismissed) {
  struct Seen {
    std::string title, text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool modal = false;
  } seen;
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto* seen = static_cast<Seen*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
      seen->title = gtk_window_get_title(GTK_WINDOW(w->data));
      g_object_get(w->data, "message-type", &seen->type, nullptr);
      gchar* text = nullptr;
      g_object_get(w->data, "text", &text, nullptr);
      seen->text = text ? text : "";
      g_free(text);
      seen->modal = gtk_window_get_modal(GTK_WINDOW(w->data));
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
      g_list_free(windows);
      return G_SOURCE_REMOVE;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }, &seen);
  messageBox("Prima riga.\n\nSeconda riga.", kProductName);
  EXPECT_EQ(seen.title, "Sonvella Rarodo");
  EXPECT_EQ(seen.text, "Prima riga.\n\nSeconda riga.");
  EXPECT_EQ(seen.type, GTK_MESSAGE_INFO);
  EXPECT_TRUE(seen.modal);
}
