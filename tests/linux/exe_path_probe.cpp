// Reports exePath() as the program sees it; with "autostart", turns autostart on
// first and reports whether it then reads as on; with "create", tries to create the
// web view and reports whether it got one.
#include <cstdio>
#include <cstring>

#include "shell/shell.h"
#include "webview/webview.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "autostart") == 0) {
    if (setAutostart(true)) return 1;
    std::printf("%s\n%s\n", exePath().c_str(), autostartEnabled() ? "on" : "off");
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "create") == 0) {
    webview::Options options;
    options.title = "Sonvella Rarodo";
    std::printf("%s\n", webview::create(options) ? "view" : "null");
    return 0;
  }
  std::printf("%s\n", exePath().c_str());
  return 0;
}
