// The program's folders on Linux: the web view's profile under the XDG cache directory,
// the diagnostics file under the XDG state directory.
#include <cstdlib>
#include <string>

#include "build_config.h"
#include "shell.h"

namespace {

std::string envDir(const char* name) {
  const char* value = std::getenv(name);
  // Relative paths in XDG variables are invalid and must be ignored.
  if (value && value[0] == '/') return value;
  return {};
}

}  // namespace

std::string dataFolder() {
  std::string base = envDir("XDG_CACHE_HOME");
  if (base.empty()) {
    const std::string home = envDir("HOME");
    if (home.empty()) return {};
    base = home + "/.cache";
  }
  return base + "/" + kProductId;
}

// A log is state, not cache: the XDG state directory.
std::string diagnosticsFile() {
  std::string base = envDir("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = envDir("HOME");
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  return base + "/" + kProductId + "/diagnostics.log";
}
