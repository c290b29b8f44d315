// The web view's profile folder on Linux: under the XDG cache directory.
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
