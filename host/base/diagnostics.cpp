// The diagnostics file: one writer for the process, trimmed from the front when full.
#include "diagnostics.h"

#include "text.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

namespace diagnostics {
namespace {

namespace fs = std::filesystem;

struct Log {
  std::mutex lock;  // guards everything below
  std::ofstream file;
  fs::path path;
  std::size_t limit = kDefaultLimit;
  std::size_t size = 0;  // bytes in the file
  std::string pending;   // lines noted before start(), at most limit bytes
} log;

fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32];
  const std::tm* utc = std::gmtime(&now);  // under log.lock: gmtime's buffer is shared
  if (!utc || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", utc)) return "-";
  return text;
}

// The newest whole lines of text that fit in room bytes.
std::string_view newestLines(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text;
  std::size_t from = text.size() - room;
  if (from > 0 && text[from - 1] != '\n') {
    const std::size_t lineEnd = text.find('\n', from);
    from = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
  }
  return text.substr(from);
}

// Rewrites the file with its newest half, so trimming happens once per half-full.
// Caller holds log.lock and the file is open.
void trim() {
  log.file.close();
  std::string old;
  {
    std::ifstream in(log.path, std::ios::binary);
    old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string_view kept = newestLines(old, log.limit / 2);
  log.file.open(log.path, std::ios::binary | std::ios::trunc);
  log.file.write(kept.data(), static_cast<std::streamsize>(kept.size()));
  log.file.flush();
  log.size = log.file ? kept.size() : 0;
}

// Caller holds log.lock.
void append(const std::string& line) {
  if (!log.file.is_open()) {
    log.pending += line;
    log.pending = std::string(newestLines(log.pending, log.limit));
    return;
  }
  if (line.size() > log.limit) return;  // only with a limit below one note
  if (log.size + line.size() > log.limit) trim();
  if (!log.file.is_open()) return;
  log.file.write(line.data(), static_cast<std::streamsize>(line.size()));
  log.file.flush();  // a crash right after is what the file is for
  log.size += line.size();
}

}  // namespace

bool start(const std::string& path, std::size_t limit) {
  std::lock_guard guard(log.lock);
  if (log.file.is_open() || path.empty()) return log.file.is_open();
  log.path = fromUtf8(path);
  log.limit = limit < 256 ? 256 : limit;
  std::error_code error;
  if (log.path.has_parent_path()) fs::create_directories(log.path.parent_path(), error);
  log.file.open(log.path, std::ios::binary | std::ios::app);
  if (!log.file.is_open()) return false;
  const auto existing = fs::file_size(log.path, error);
  log.size = error ? 0 : static_cast<std::size_t>(existing);
  if (log.size > log.limit) trim();
  std::string held;
  held.swap(log.pending);
  std::size_t at = 0;
  while (at < held.size()) {
    const std::size_t end = held.find('\n', at);
    append(held.substr(at, end - at + 1));
    at = end + 1;
  }
  return log.file.is_open();
}

void note(const std::string& text) {
  std::lock_guard guard(log.lock);
  // shorten: a runaway text can neither flood the file nor end inside a character
  std::string line = timestamp() + " " + shorten(text, 400);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  append(line);
}

void stop() {
  std::lock_guard guard(log.lock);
  log.file.close();
  log.file.clear();
  log.pending.clear();
  log.size = 0;
}

std::string code(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", value & 0xffffffffUL);
  return text;
}

}  // namespace diagnostics
