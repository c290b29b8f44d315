// Opening the browser on Linux: the desktop's own opener, never a shell.
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell.h"

extern char** environ;

void openBrowser(const std::string& url) {
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (error != 0) {
    const std::string line = std::string("impossibile aprire il browser: ") +
                             std::error_code(error, std::generic_category()).message() + "\n";
    // One write, so the line cannot interleave with others.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  // Reaped by a thread of its own, so no zombie is left and nobody waits for the browser.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
