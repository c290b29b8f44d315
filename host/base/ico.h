// Reading the directory of an ICO file: which images it holds and where they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ico {

struct Entry {
  const unsigned char* record;  // the 16-byte directory record inside the file
  std::uint32_t bytes = 0;      // the image's size and place in the file
  std::uint32_t offset = 0;
  bool inside = false;          // not empty, and wholly inside the file
};

struct Directory {
  std::size_t declared = 0;    // images the header announces
  std::vector<Entry> entries;  // the records that lie inside the file, in order
  bool complete() const { return declared > 0 && entries.size() == declared; }
};

// nullopt when data does not start with an icon file's header.
std::optional<Directory> readDirectory(const unsigned char* data, std::size_t size);

// Whether the entry's image is a PNG image lying inside the file.
bool isPng(const unsigned char* data, const Entry& entry);

}  // namespace ico
