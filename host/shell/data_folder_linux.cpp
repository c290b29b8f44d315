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

// An XDG base directory: the variable, else its default under the home folder ("" without either).
std::string xdgBase(const char* variable, const char* underHome) {
  const std::string base = envDir(variable);
  if (!base.empty()) return base;
  const std::string home = envDir("HOME");
  return home.empty() ? std::string() : home + underHome;
}

}  // namespace

std::string dataFolder() {
  const std::string base = xdgBase("XDG_CACHE_HOME", "/.cache");
  return base.empty() ? base : base + "/" + kProductId;
}

// A log is state, not cache: the XDG state directory.
std::string diagnosticsFile() {
  const std::string base = xdgBase("XDG_STATE_HOME", "/.local/state");
  return base.empty() ? base : base + "/" + kProductId + "/diagnostics.log";
}
