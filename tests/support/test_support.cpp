// The shared test helpers: polling and standard-error capture through a temporary file.
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testkit {
namespace {

#ifdef _WIN32
int dupFd(int fd) { return _dup(fd); }
int dup2Fd(int from, int to) { return _dup2(from, to); }
int openFd(const char* path, int flags) { return _open(path, flags, _S_IREAD | _S_IWRITE); }
int closeFd(int fd) { return _close(fd); }
#else
int dupFd(int fd) { return dup(fd); }
int dup2Fd(int from, int to) { return dup2(from, to); }
int openFd(const char* path, int flags) { return open(path, flags, 0600); }
int closeFd(int fd) { return close(fd); }
#endif

}  // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) {
  // The steady clock keeps the deadline from moving when the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is tested before the deadline is looked at, so a zero timeout still gets one
    // test.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

std::string captureStderr(const std::function<void()>& fn) {
  static std::atomic<int> next{0};
  namespace fs = std::filesystem;
#ifdef _WIN32
  const int process = static_cast<int>(_getpid());
  const int flags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY;
#else
  const int process = static_cast<int>(getpid());
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
#endif
  // The process id keeps test programs running at the same time apart, and the counter keeps apart
  // the captures within one program.
  const fs::path file = fs::temp_directory_path() /
                        ("sv-stderr-" + std::to_string(process) + "-" + std::to_string(next++));
  // Text already buffered has to leave through the old descriptor, or it would turn up in the
  // capture.
  std::fflush(stderr);
  const int saved = dupFd(2);
  const int fd = openFd(file.string().c_str(), flags);
  dup2Fd(fd, 2);
  closeFd(fd);
  fn();
  // This flush has to precede the restore, or output still buffered from fn would miss the file.
  std::fflush(stderr);
  dup2Fd(saved, 2);
  closeFd(saved);
  std::stringstream text;
  {
    // The inner scope closes the stream before the removal, since Windows does not normally delete
    // a file that is still open.
    std::ifstream in(file, std::ios::binary);
    text << in.rdbuf();
  }
  std::error_code ignored;
  fs::remove(file, ignored);
  return text.str();
}

}  // namespace testkit
