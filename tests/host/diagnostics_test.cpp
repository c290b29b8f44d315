// The diagnostics file: what reaches it, in what order, and that it stays small.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/diagnostics.h"

namespace {

namespace fs = std::filesystem;

// Checks the diagnostics log through the file it writes: notes taken before a successful start are
// held and come first, each note is one stamped line, and trimming keeps the newest lines under a
// byte limit. The logger is shared by the whole process, so the fixture stops it before and after
// each test and gives each test its own folder. The tests call note and start, then read the file
// back with lines and strip the timestamps with text.
fs::path utf8Path(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
// Goes through u8string because a path's plain string() uses the platform's own encoding, which on
// Windows need not be UTF-8.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::vector<std::string> lines(const fs::path& file) {
  // Binary mode keeps a stray carriage return visible in the result, where Windows text mode would
  // hide it.
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The note's own text, after the timestamp.
std::string text(const std::string& line) {
  const std::size_t space = line.find("Z ");
  // Skips the "Z " that ends the timestamp; a line without one comes back whole.
  return space == std::string::npos ? line : line.substr(space + 2);
}

class Diagnostics : public testing::Test {
 protected:
  void SetUp() override {
    diagnostics::stop();
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // The random number keeps parallel or repeated runs apart, and the non-ASCII letter makes
    // every test cover such paths.
    root = fs::temp_directory_path() /
           utf8Path("diagnostics-\xC3\xA8-" + name + "-" + std::to_string(std::random_device{}()));
    fs::remove_all(root);
  }
  void TearDown() override {
    diagnostics::stop();
    std::error_code ignored;
    // The error_code overload does not throw, so a folder that can't be removed won't fail the
    // test.
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

TEST_F(Diagnostics, EarlyNotesComeFirstOneLineEachWithAUtcTime) {
  diagnostics::note("before the file");
  diagnostics::note("two\nlines\r\nin one");
  // Neither root nor this subfolder exists yet, so start has to create both.
  const fs::path file = root / utf8Path("cartella \xC3\xA0/diagnostics.log");
  ASSERT_TRUE(diagnostics::start(utf8(file)));
  diagnostics::note("after");

  const auto written = lines(file);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(text(written[0]), "before the file");
  // Each line break character becomes one space, so "\r\n" leaves two.
  EXPECT_EQ(text(written[1]), "two lines  in one");
  EXPECT_EQ(text(written[2]), "after");
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ .*)");
  for (const auto& line : written) EXPECT_TRUE(std::regex_match(line, stamp)) << line;

  // A later run appends to what is there.
  diagnostics::stop();
  diagnostics::note("run 1 stopped");  // forgotten by stop(), kept back for the next start
  ASSERT_TRUE(diagnostics::start(utf8(file)));
  diagnostics::note("second run");
  const auto again = lines(file);
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(text(again[3]), "run 1 stopped");
  EXPECT_EQ(text(again[4]), "second run");
}

TEST_F(Diagnostics, NeverGrowsPastItsLimitAndKeepsTheNewestWholeLines) {
  const fs::path file = root / "diagnostics.log";
  fs::create_directories(root);
  {
    // A file left too big by an older build is trimmed at start.
    std::ofstream old(file, std::ios::binary);
    // About 13 kB in all, far over the 2000 bytes allowed below.
    for (int i = 0; i < 400; ++i) old << "2020-01-01 00:00:00Z old line " << i << "\n";
  }
  constexpr std::size_t limit = 2000;
  ASSERT_TRUE(diagnostics::start(utf8(file), limit));
  EXPECT_LE(fs::file_size(file), limit);
  ASSERT_FALSE(lines(file).empty());
  EXPECT_EQ(text(lines(file).back()), "old line 399");

  for (int i = 0; i < 500; ++i) {
    diagnostics::note("note " + std::to_string(i));
    // Checked after every note, so the file may not exceed the limit even briefly between trims.
    ASSERT_LE(fs::file_size(file), limit) << "after note " << i;
  }
  const auto kept = lines(file);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(text(kept.back()), "note 499");
  // rfind with position 0 is a starts-with test. It also shows that the last "old line" is gone.
  EXPECT_NE(text(kept.front()).rfind("note ", 0), std::string::npos) << "starts on a whole line";
  // A line such as "note 499" takes 30 bytes with its stamp and line break, so at most 66 of them
  // fit in 2000.
  EXPECT_GT(kept.size(), 20u) << "trimming keeps a useful tail, not one line";

  // One runaway note is cut, never lets the file grow past the limit or vanish.
  diagnostics::note(std::string(5000, 'x'));
  EXPECT_LE(fs::file_size(file), limit);
  EXPECT_EQ(text(lines(file).back()).substr(0, 10), std::string(10, 'x'));
}

TEST_F(Diagnostics, AnUnwritablePlaceKeepsTheNotesForAWritableOne) {
  fs::create_directories(root);
  // A regular file in the place of a folder makes the path below it impossible, whatever rights
  // the test runs with.
  const fs::path blocker = root / "a file";
  std::ofstream(blocker) << "not a folder";
  diagnostics::note("kept");
  EXPECT_FALSE(diagnostics::start(utf8(blocker / "diagnostics.log")));
  EXPECT_FALSE(diagnostics::start(""));
  diagnostics::note("also kept");
  const fs::path file = root / "diagnostics.log";
  ASSERT_TRUE(diagnostics::start(utf8(file)));
  const auto written = lines(file);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(text(written[0]), "kept");
  EXPECT_EQ(text(written[1]), "also kept");
}

TEST(DiagnosticsCode, EightHexDigits) {
  EXPECT_EQ(diagnostics::code(0x8007000eUL), "0x8007000e");
  EXPECT_EQ(diagnostics::code(0), "0x00000000");
  // Where unsigned long has 64 bits, the negative value widens to ffffffff80070002; only the low
  // 32 bits may be printed.
  EXPECT_EQ(diagnostics::code(static_cast<unsigned long>(static_cast<long>(-2147024894))), "0x80070002");
}

}  // namespace
