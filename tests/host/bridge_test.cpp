// The page bridge: svMeta and svState relabel the tray, refused calls change nothing.
#include <string>

#include <nlohmann/json.hpp>

#include "player_test.h"

namespace {

// Runs the player against the fakes and calls its bound functions the way the page does, then
// looks at the tray. Each test sends svMeta or svState through call, which waits for the reply and
// reduces it to a word, and then compares menu titles, the tooltip and the last setListening
// event. Refusal tests first make an accepted call, so that "unchanged" is measured against known
// labels. The player and its tray model live on through all the cases of a test, so each case
// starts from the labels the one before it left.
std::string repeat(char c, int times) { return std::string(static_cast<std::size_t>(times), c); }

class Bridge : public PlayerRun {
 protected:
  void SetUp() override {
    PlayerRun::SetUp();
    start();
  }
  // What the page's call ended with: "resolved", "rejected", or "" when no reply came.
  static std::string call(const std::string& method, const std::string& params) {
    const std::string id = fake::callFromPage(method, params);
    flushUi();  // the reply goes through the dispatch queue
    const std::string reply = fake::replyTo(id);
    // Matches the tail of a settle script, as in settle("7",true,null). Text that fits neither
    // pattern is returned whole, so a failed comparison shows it; no reply gives "".
    if (reply.find(",true,null)") != std::string::npos) return "resolved";
    if (reply.find(",false,") != std::string::npos) return "rejected";
    return reply;
  }
  static std::string nowPlaying() {
    return titleOf(nowPlayingItem());
  }
  static std::string playPause() {
    return titleOf(playPauseItem());
  }
};

struct MetaCase {
  const char* name;
  std::string params;  // as the page's stub posts them
  std::string item, tooltip;
};

TEST_F(Bridge, MetaSetsNowPlayingAndTooltip) {
  // Each is one code point over a limit. The menu item keeps 59 and adds the ellipsis to make 60.
  // The tooltip's first line and its line break take 16, so 16 + 105 = 121 is cut to 16 + 103 + 1
  // = 120.
  const std::string long61 = repeat('a', 61), long105 = repeat('b', 105);
  // 30 + 3 for the spaced dash + 13 + 1 + 13 = 60 code points, exactly the menu limit, so one more
  // would bring the ellipsis.
  const std::string cleaned60 = repeat('a', 30) + " – " + repeat('b', 13) + " " + repeat('b', 13);
  const MetaCase cases[] = {
      {"ArtistAndTitle", R"(["Artist","Song"])", "Artist – Song", "Sonvella Rarodo\nArtist – Song"},
      {"EmptyArtist", R"(["","Song"])", "Song", "Sonvella Rarodo\nSong"},
      {"NullArtist", R"([null,"Song"])", "Song", "Sonvella Rarodo\nSong"},
      {"NullTitle", R"(["Artist",null])", "Artist –", "Sonvella Rarodo\nArtist –"},
      {"SpacesOnlyArtistCountsAsPresent", R"(["   ","Song"])", "– Song",
       "Sonvella Rarodo\n    – Song"},
      {"WhiteSpaceAroundTrack", "[\"\",\" \\t Song \\u00a0\"]", "Song", "Sonvella Rarodo\n   Song"},
      {"MenuCutAt60ToolTipWhole", "[\"\",\"" + long61 + "\"]", repeat('a', 59) + "…",
       "Sonvella Rarodo\n" + long61},
      {"TooltipCutAt120", "[\"\",\"" + long105 + "\"]", repeat('b', 59) + "…",
       "Sonvella Rarodo\n" + repeat('b', 103) + "…"},
      {"NulDropped", R"(["Art\u0000ist","So\u0000ng"])", "Artist – Song",
       "Sonvella Rarodo\nArtist – Song"},
      {"NulOnlyArtistIsNoArtist", R"(["\u0000","Song"])", "Song", "Sonvella Rarodo\nSong"},
      {"LineBreaksAndControlsBecomeOneSpace",
       R"(["Aria\r\n\r\nCo","Notte\u001b\u0001\u0007Blu\u0085\u2028\u2029fine"])",
       "Aria Co – Notte Blu fine", "Sonvella Rarodo\nAria Co – Notte Blu fine"},
      {"LineBreaksAtTheEdgesAreTrimmed", R"(["","\n\tSong\r\n"])", "Song",
       "Sonvella Rarodo\n Song"},
      // Counted after cleaning: 30 line breaks shrink to one space, so 60 code points stay whole.
      {"CleanedBeforeShortening",
       nlohmann::json::array({repeat('a', 30), repeat('b', 13) + repeat('\n', 30) + repeat('b', 13)})
           .dump(),
       cleaned60, "Sonvella Rarodo\n" + cleaned60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("svMeta", c.params), "resolved");
    // The item is trimmed at both ends, while the tooltip keeps blanks at the start of its second
    // line. That is why the expected tooltips have "   Song" where the item has "Song".
    EXPECT_EQ(nowPlaying(), c.item);
    EXPECT_EQ(tray::model::tooltip(), c.tooltip);
  }
}

TEST_F(Bridge, RefusedMetaChangesNothing) {
  // An ASSERT, because the checks below mean nothing unless these labels were really set first.
  ASSERT_EQ(call("svMeta", R"(["Artist","Song"])"), "resolved");
  const struct {
    const char* name;
    const char* params;
    const char* outcome;
  } cases[] = {
      {"OneArgument", R"(["Only"])", "rejected"},
      {"ThreeArguments", R"(["a","b","c"])", "rejected"},
      {"Number", R"(["Artist",5])", "rejected"},
      {"NumberArtist", R"([7,"Song"])", "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("svMeta", c.params), c.outcome);
    EXPECT_EQ(nowPlaying(), "Artist – Song");
    EXPECT_EQ(tray::model::tooltip(), "Sonvella Rarodo\nArtist – Song");
  }
}

// The bridge cleans what it passes on; the tray itself still refuses U+0000 from anyone else.
TEST_F(Bridge, TrayRefusesNulFromDirectCallers) {
  ASSERT_EQ(call("svMeta", R"(["Artist","Song"])"), "resolved");
  using namespace std::string_literals;
  // The s suffix keeps all three characters; as a plain C string the text would end at "A" and the
  // U+0000 would never reach the tray.
  EXPECT_FALSE(tray::setTitle(nowPlayingItem(), "A\0B"s));
  EXPECT_FALSE(tray::setTooltip("A\0B"s));
  EXPECT_EQ(nowPlaying(), "Artist – Song");
  EXPECT_EQ(tray::model::tooltip(), "Sonvella Rarodo\nArtist – Song");
}

// The web view layer is told too: pages it loads again by itself start as the listener left them.
static std::string lastListening() {
  const std::vector<std::string> events = fake::events();
  // Searches from the newest event, since the log keeps those of earlier steps too.
  for (auto e = events.rbegin(); e != events.rend(); ++e)
    if (e->rfind("setListening ", 0) == 0) return *e;
  return "";
}

// Only the exact text "paused" offers listening again; "Paused", an empty state and the other
// words count as listening. A "paused" step stands before each of them, so every step has to flip
// both the title and the setListening value, and a call that did nothing would fail.
TEST_F(Bridge, StateShowsListenOnlyWhenPaused) {
  const struct {
    const char* state;
    const char* title;
    const char* told;
  } steps[] = {
      {"paused", "▶  Ascolta la diretta", "setListening 0"}, {"loading", "⏸  Pausa", "setListening 1"},
      {"paused", "▶  Ascolta la diretta", "setListening 0"}, {"playing", "⏸  Pausa", "setListening 1"},
      {"paused", "▶  Ascolta la diretta", "setListening 0"}, {"Paused", "⏸  Pausa", "setListening 1"},
      {"paused", "▶  Ascolta la diretta", "setListening 0"}, {"", "⏸  Pausa", "setListening 1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    EXPECT_EQ(call("svState", nlohmann::json::array({s.state}).dump()), "resolved");
    EXPECT_EQ(playPause(), s.title);
    EXPECT_EQ(lastListening(), s.told);
  }
}

TEST_F(Bridge, RefusedStateChangesNothing) {
  ASSERT_EQ(call("svState", R"(["paused"])"), "resolved");
  // In order: too few arguments, too many, a number and a boolean. The second carries "playing",
  // so acting on it before checking the count would show in the title.
  for (const char* params : {"[]", R"(["playing","x"])", "[1]", "[false]"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(call("svState", params), "rejected");
    EXPECT_EQ(playPause(), "▶  Ascolta la diretta");
    EXPECT_EQ(lastListening(), "setListening 0");
  }
}

}  // namespace
