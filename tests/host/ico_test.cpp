// The shared ICO directory reader on small broken icon files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/ico.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void put16(Bytes& out, unsigned v) {
  out.push_back(v & 0xff);
  out.push_back((v >> 8) & 0xff);
}
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
}

struct Image {
  std::uint32_t bytes, offset;
};

// An ICO header announcing count images, the given directory records, then payload.
Bytes icoFile(unsigned count, const std::vector<Image>& records, const Bytes& payload = {}) {
  Bytes out;
  put16(out, 0);
  put16(out, 1);
  put16(out, count);
  for (const Image& image : records) {
    out.insert(out.end(), {16, 16, 0, 0});
    put16(out, 1);
    put16(out, 32);
    put32(out, image.bytes);
    put32(out, image.offset);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(IcoReader, RefusesWhatIsNoIconFile) {
  const struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"header cut short", {0, 0, 1, 0, 1}},
      {"cursor file (type 2)", {0, 0, 2, 0, 1, 0}},
      {"reserved word set", {1, 0, 1, 0, 1, 0}},
      {"a PNG file", kPngSignature},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(ico::readDirectory(c.data.data(), c.data.size()).has_value()) << c.what;
  EXPECT_FALSE(ico::readDirectory(nullptr, 6).has_value());
}

TEST(IcoReader, KeepsOnlyRecordsInsideTheFileAndMarksImagesOutsideIt) {
  const std::uint32_t dataAt = 6 + 16 * 4;
  const Bytes file = icoFile(5,
                             {
                                 {8, dataAt},          // the payload: a PNG signature
                                 {0, dataAt},          // empty
                                 {9, dataAt},          // one byte past the end
                                 {8, 0xFFFFFFF0u},     // offset far past the end
                             },
                             kPngSignature);  // the fifth record is missing
  const auto directory = ico::readDirectory(file.data(), file.size());
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->declared, 5u);
  ASSERT_EQ(directory->entries.size(), 4u) << "the record cut off by the end is not read";
  EXPECT_FALSE(directory->complete());
  const bool inside[] = {true, false, false, false};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(directory->entries[i].inside, inside[i]) << i;
  EXPECT_TRUE(ico::isPng(file.data(), directory->entries[0]));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(ico::isPng(file.data(), directory->entries[i])) << i;
}

TEST(IcoReader, ACompleteDirectoryWithoutPngImages) {
  const std::uint32_t dataAt = 6 + 16 * 2;
  const Bytes bitmap(12, 0x28);  // not a PNG signature
  const Bytes file = icoFile(2, {{12, dataAt}, {4, dataAt}}, bitmap);
  const auto directory = ico::readDirectory(file.data(), file.size());
  ASSERT_TRUE(directory.has_value());
  EXPECT_TRUE(directory->complete());
  EXPECT_EQ(directory->entries[0].offset, dataAt);
  EXPECT_EQ(directory->entries[0].bytes, 12u);
  EXPECT_TRUE(directory->entries[1].inside);
  EXPECT_FALSE(ico::isPng(file.data(), directory->entries[0]));
  EXPECT_FALSE(ico::isPng(file.data(), directory->entries[1])) << "shorter than a PNG signature";

  const Bytes none = icoFile(0, {});
  const auto empty = ico::readDirectory(none.data(), none.size());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->complete()) << "an icon file without images";
}

}  // namespace
