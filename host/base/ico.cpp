// Reading the directory of an ICO file, for both tray backends.
#include "ico.h"

#include <cstring>

namespace ico {
namespace {

std::uint32_t readLe(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::optional<Directory> readDirectory(const unsigned char* data, std::size_t size) {
  if (!data || size < 6 || readLe(data, 2) != 0 || readLe(data + 2, 2) != 1) return std::nullopt;
  Directory directory;
  directory.declared = readLe(data + 4, 2);
  for (std::size_t i = 0; i < directory.declared && 6 + 16 * (i + 1) <= size; ++i) {
    Entry entry;
    entry.record = data + 6 + 16 * i;
    entry.bytes = readLe(entry.record + 8, 4);
    entry.offset = readLe(entry.record + 12, 4);
    entry.inside = entry.bytes != 0 && entry.offset <= size && entry.bytes <= size - entry.offset;
    directory.entries.push_back(entry);
  }
  return directory;
}

bool isPng(const unsigned char* data, const Entry& entry) {
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return entry.inside && entry.bytes >= sizeof png && std::memcmp(data + entry.offset, png, sizeof png) == 0;
}

}  // namespace ico
