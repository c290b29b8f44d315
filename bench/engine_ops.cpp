// Driver of bench/engine-ops.mjs: one WebKitGTK view, set up as the Linux player sets up its
// own, repeats one of the page's per-song operations COUNT times (one every INTERVAL ms) and
// prints the web process's anonymous memory before and after, once it has been idle SETTLE s.
// The bridge operations are one call from the page to the host and the host's answer: "post"
// unanswered, "bridge" answered by a script of its own per call (the call's id written into
// it), "bridge-call" answered by one fixed function given the call as an argument; both as the
// player's bridge writes them.
//
//   engine_ops OPERATION COUNT STATION_URL [INTERVAL_MS] [SETTLE_S]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "webview/bind_glue.h"

namespace {

// What the page does for one song, each part alone and all together.
const std::map<std::string, std::string> kOperations = {
    {"none", ""},
    {"text", "t.textContent='Song '+i; a.textContent='Artist '+i; document.title='S '+i;"},
    {"cover", "img.src=B+'/covers/'+(1+i%8)+'.png';"},
    {"preload", "var im=new Image(); im.src=B+'/covers/'+(1+(i+3)%8)+'.png';"},
    {"preload-one", "P=P||new Image(); P.src=B+'/covers/'+(1+(i+3)%8)+'.png';"},
    {"poll", "var x=new XMLHttpRequest(); x.open('GET',B+'/api/nowplaying/demo?_='+Date.now()+'.'+i); x.send();"},
    {"poll-fetch", "fetch(B+'/api/nowplaying/demo?_='+Date.now()+'.'+i).then(function(r){return r.text();}).catch(function(){});"},
    {"poll-cors", "var x=new XMLHttpRequest(); x.open('GET',B.replace('127.0.0.1','localhost')+'/api/nowplaying/demo?_='+Date.now()+'.'+i); x.send();"},
    {"poll-page",
     "var x=new XMLHttpRequest(); x.open('GET',B.replace('127.0.0.1','localhost')+'/api/nowplaying/demo?_='+Date.now()+'.'+i,true);"
     "x.timeout=6000; x.onreadystatechange=function(){if(x.readyState!==4)return;try{var d=JSON.parse(x.responseText),"
     "ms=d.station.mounts,k=[];for(var j=0;j<ms.length;j++)k.push({url:ms[j].url,format:ms[j].format});"
     "window.S=k;window.M={title:d.now_playing.song.title};}catch(e){}}; x.ontimeout=function(){}; x.send();"},
    {"poll-same", "var x=new XMLHttpRequest(); x.open('GET',B+'/api/nowplaying/demo'); x.send();"},
    {"session",
     "navigator.mediaSession.metadata=new MediaMetadata({title:'Song '+i,artist:'Artist '+i,"
     "album:'Sonvella Rarodo',artwork:[{src:B+'/covers/'+(1+i%8)+'.png',sizes:'512x512'}]});"},
};

// The page's half of a bridge call; the host answers in onMessage.
constexpr const char* kPost =
    "window.webkit.messageHandlers.svBridge.postMessage(JSON.stringify({id:String(i),method:'svMeta',"
    "params:['Artist '+i,'Song '+i]}));";
const std::map<std::string, std::string> kBridge = {{"post", kPost}, {"bridge", kPost}, {"bridge-call", kPost}};

std::string song() {
  return kOperations.at("text") + kOperations.at("cover") + kOperations.at("preload") +
         kOperations.at("session");
}

pid_t webProcess() {
  pid_t found = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && text.find("WebProc") != std::string::npos) found = pid;
  }
  closedir(proc);
  return found;
}

double anonMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8) / 1024;
  return 0;
}

struct Run {
  WebKitWebView* view;
  std::string operation;
  int count;
  int settle;
  double before = 0;
  gint64 doneAt = 0;
};

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->operation == "post") return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  const auto from = message.find("\"id\":\"") + 6;
  const std::string id = message.substr(from, message.find('"', from) - from);
  const webview::glue::Settlement settlement{id, true, "null"};
  if (run->operation == "bridge") {
    const std::string script = webview::glue::settleScript(settlement);
    webkit_web_view_evaluate_javascript(run->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "call", "s", webview::glue::settleArgument(settlement).c_str());
    webkit_web_view_call_async_javascript_function(run->view, webview::glue::kSettleBody, -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
}

gboolean check(gpointer data) {
  auto* run = static_cast<Run*>(data);
  const char* title = webkit_web_view_get_title(run->view);
  if (!run->doneAt && title && std::string(title) == "DONE") run->doneAt = g_get_monotonic_time();
  if (!run->doneAt || g_get_monotonic_time() - run->doneAt < run->settle * G_USEC_PER_SEC)
    return G_SOURCE_CONTINUE;
  const double after = anonMb(webProcess());
  std::printf("engine_ops: %s %d ops: anon %.1f -> %.1f MB%s\n", run->operation.c_str(), run->count,
              run->before, after, webkit_web_view_is_loading(run->view) ? ", the page still loading" : "");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean begin(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->before = anonMb(webProcess());
  webkit_web_view_evaluate_javascript(run->view, "go()", -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  g_timeout_add(250, check, run);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OPERATION COUNT STATION_URL [INTERVAL_MS] [SETTLE_S]\n", argv[0]);
    return 2;
  }
  const std::string operation = argv[1];
  const std::string ops = operation == "song" ? song()
                          : kOperations.count(operation) ? kOperations.at(operation)
                          : kBridge.count(operation)     ? kBridge.at(operation)
                                                         : std::string("?");
  if (ops == "?") {
    std::fprintf(stderr,
                 "engine_ops: no operation %s (none, text, cover, preload, preload-one, poll, poll-fetch, poll-cors, poll-page, poll-same, session, song, post, bridge, bridge-call)\n",
                 operation.c_str());
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const std::string base = argv[3];
  const int interval = argc > 4 ? std::atoi(argv[4]) : 20;
  const int settle = argc > 5 ? std::atoi(argv[5]) : 15;
  gtk_init(&argc, &argv);

  // ENGINE_OPS_LIMIT_MB: the web process's memory limit, where WebKit starts to free caches.
  // ENGINE_OPS_DATA_DIR: a data folder of its own, as the player has. ENGINE_OPS_NO_BASE: the
  // document without a base address, as the player loads its page.
  WebKitWebContext* context;
  const char* limit = std::getenv("ENGINE_OPS_LIMIT_MB");
  const char* folder = std::getenv("ENGINE_OPS_DATA_DIR");
  if (limit || folder) {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    if (limit) webkit_memory_pressure_settings_set_memory_limit(pressure, std::atoi(limit));
    WebKitWebsiteDataManager* data =
        folder ? webkit_website_data_manager_new("base-data-directory", folder, "base-cache-directory",
                                                 (std::string(folder) + "/cache").c_str(), nullptr)
               : webkit_website_data_manager_new(nullptr);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              limit ? "memory-pressure-settings" : nullptr, pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
  } else {
    context = webkit_web_context_get_default();
  }
  // ENGINE_OPS_NO_CACHE: no cache at all, as the player had it before.
  webkit_web_context_set_cache_model(context, std::getenv("ENGINE_OPS_NO_CACHE")
                                                  ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                  : WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "svBridge");
  // ENGINE_OPS_AUDIO: the station's stream plays the whole time, started once the page has
  // loaded, as in the player; ENGINE_OPS_AUDIO=parse: started while the page is still loading,
  // as the player's page did before.
  const char* audioMode = std::getenv("ENGINE_OPS_AUDIO");
  const bool audio = audioMode != nullptr;
  const bool streamAtParse = audio && std::string(audioMode) == "parse";
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "website-policies", policies,
                                            nullptr));
  g_object_unref(policies);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 640);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  const std::string html =
      "<html><body><span id=t></span><span id=a></span><img id=img>" +
      (!audio ? std::string()
       : streamAtParse ? "<audio autoplay src='" + base + "/stream/live.mp3'></audio>"
                       : "<audio id=au></audio><script>addEventListener('load',function(){setTimeout(function(){"
                         "var au=document.getElementById('au');au.src='" + base + "/stream/live.mp3';au.play();},0);});"
                         "</script>") +
      "<script>"
      "var B='" + base + "',i=0,t=document.getElementById('t'),a=document.getElementById('a'),"
      "img=document.getElementById('img');"
      "window.__svBridge={settle:function(id,ok,value){}};var P=null;"
      "function go(){var h=setInterval(function(){" + ops +
      "if(++i>=" + std::to_string(count) + "){clearInterval(h);document.title='DONE';}}," +
      std::to_string(interval) + ");}</script></body></html>";
  webkit_web_view_load_html(view, html.c_str(), std::getenv("ENGINE_OPS_NO_BASE") ? nullptr : (base + "/").c_str());

  Run run{view, operation, count, settle};
  g_signal_connect(content, "script-message-received::svBridge", G_CALLBACK(onMessage), &run);
  g_timeout_add_seconds(8, begin, &run);  // the web process started and the page idle
  gtk_main();
  return 0;
}
