// The running executable's path on Linux.
#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "shell.h"

std::string exePath() {
  char link[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
  if (length <= 0) return {};
  link[length] = '\0';
  char* resolved = realpath(link, nullptr);
  if (!resolved) return link;
  std::string path = resolved;
  std::free(resolved);
  return path;
}
