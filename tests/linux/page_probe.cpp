// Driver of tests/linux/page_a11y.test.mjs: pages in the player's own WebKitGTK view and
// window, with scripts from the test run in them.
//
//   page_probe DATA_FOLDER
//
// Each line on standard input is a JSON object: {"page": FILE} loads that HTML file as the
// player loads its page, {"script": TEXT} runs a script in the current page. Each call of
// window.report(text) in a page is written to standard output as a JSON string, one a line,
// and so is {"loaded":true} once a page has loaded. The end of standard input ends the program.
//
// One process serves every page of a test run: under Xvfb a new one now and then could not
// even open the display after the last had gone.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "build_config.h"
#include "webview/webview.h"
#include "window/window.h"

namespace {

void say(const std::string& text) { std::cout << nlohmann::json(text).dump() << std::endl; }

void run(webview::View* view, const nlohmann::json& command) {
  if (command.contains("page")) {
    std::ifstream in(command["page"].get<std::string>(), std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "page_probe: cannot read %s\n", command["page"].get<std::string>().c_str());
      return;
    }
    webview::setHtml(view, page.str());
  } else if (command.contains("script")) {
    webview::eval(view, command["script"].get<std::string>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
    return 2;
  }
  webview::Options options;
  options.dataFolder = argv[1];
  options.title = kProductName;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  options.centred = true;
  webview::View* view = webview::create(options);
  if (!view) return 1;
  prepareWindow(view, kWindowWidth, kWindowHeight);
  webview::bind(view, "report", 1, [](const std::vector<std::string>& args) { say(args[0]); });
  auto* web = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(webview::window(view))));
  g_signal_connect(web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) say("{\"loaded\":true}");
  }), nullptr);

  std::thread([view] {
    std::string line;
    while (std::getline(std::cin, line)) {
      nlohmann::json command;
      try {
        command = nlohmann::json::parse(line);
        if (!command.is_object()) throw std::runtime_error("not an object");
      } catch (const std::exception&) {
        std::fprintf(stderr, "page_probe: not a command: %.80s\n", line.c_str());
        continue;
      }
      webview::dispatch(view, [view, command] { run(view, command); });
    }
    webview::dispatch(view, [view] { webview::terminate(view); });
  }).detach();
  webview::run(view);
  return 0;
}
