// The ICO directory reader on any bytes: every image it says lies inside the file does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ico.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past its end is caught.
  const std::vector<unsigned char> file(data, data + size);
  const auto directory = ico::readDirectory(file.data(), file.size());
  if (!directory) return 0;
  if (directory->entries.size() > directory->declared) std::abort();
  volatile unsigned char sink = 0;
  for (const auto& entry : directory->entries) {
    if (entry.record < file.data() || entry.record + 16 > file.data() + file.size()) std::abort();
    if (entry.inside) sink = sink ^ file[entry.offset] ^ file[entry.offset + entry.bytes - 1];
    ico::isPng(file.data(), entry);
  }
  return 0;
}
