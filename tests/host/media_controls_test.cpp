// The system's media controls: made before the engine starts, fed by the bridge, and their
// Play, Pause and Stop doing what the tray's play/pause does.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "player_test.h"

namespace {

constexpr const char* kToggle = "window.RadioPlayer && window.RadioPlayer.toggle()";

class MediaControls : public PlayerRun {
 protected:
  static int toggles() {
    const auto scripts = fake::evals();
    return static_cast<int>(std::count(scripts.begin(), scripts.end(), std::string(kToggle)));
  }
  static void pageSays(const std::string& state) {
    fake::callFromPage("svState", nlohmann::json::array({state}).dump());
    flushUi();
  }
};

TEST_F(MediaControls, MadeBeforeTheEngineWithTheBrowserKeysOff) {
  start();
  expectInOrder({"create", std::string("media.start ") + kProductName + "|" + kSiteUrl + "assets/icon-512.png",
                 "browserArguments --disable-features=HardwareMediaKeyHandling", "window"});
  quit();
  expectInOrder({"run returned", "media.stop", "tray.quit"});
}

TEST_F(MediaControls, WithoutThemTheBrowserKeepsItsKeys) {
  fake::settings().mediaControls = false;
  start();
  EXPECT_TRUE(fake::happened("browserArguments "));
  EXPECT_FALSE(fake::pressMedia(media::Button::Pause));
}

TEST_F(MediaControls, ShowWhatTheBridgeHears) {
  start();
  expectInOrder({"media.track |Sonvella Rarodo in diretta", "media.playing 1", "run"});
  const std::size_t from = fake::events().size();
  const std::string hostile = "\"'<script>\\u0000\u202e\\\\ \U0001F3B6 O'Brien & Co";
  fake::callFromPage("svMeta", nlohmann::json::array({"Art\nist", hostile}).dump());
  fake::callFromPage("svCover", R"(["https://covers.test/a.png?x=1&y=2"])");
  fake::callFromPage("svCover", R"([""])");
  pageSays("paused");
  pageSays("loading");
  std::vector<std::string> shown;
  const auto events = fake::events();
  for (auto e = events.begin() + static_cast<long>(from); e != events.end(); ++e)
    if (e->rfind("media.", 0) == 0) shown.push_back(*e);
  EXPECT_EQ(shown, (std::vector<std::string>{"media.track Art ist|" + hostile,
                                             "media.cover https://covers.test/a.png?x=1&y=2", "media.cover ",
                                             "media.playing 0", "media.playing 1"}));
}

// Play and Pause ask for a state; Stop asks for silence; the tray's play/pause always toggles.
TEST_F(MediaControls, PressesToggleOnlyTowardsADifferentState) {
  start();
  const struct {
    const char* state;
    media::Button button;
    bool toggles;
  } cases[] = {
      {"playing", media::Button::Pause, true},  {"playing", media::Button::Stop, true},
      {"playing", media::Button::Play, false},  {"loading", media::Button::Pause, true},
      {"paused", media::Button::Play, true},    {"paused", media::Button::Pause, false},
      {"paused", media::Button::Stop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(static_cast<int>(c.button)));
    pageSays(c.state);
    const int before = toggles();
    ASSERT_TRUE(fake::pressMedia(c.button));
    flushUi();
    EXPECT_EQ(toggles() - before, c.toggles ? 1 : 0);
  }
  // While the page is made again the press sets what the next page starts with, at once.
  pageSays("playing");
  fake::settings().showsPage = false;
  const std::size_t from = fake::events().size();
  ASSERT_TRUE(fake::pressMedia(media::Button::Pause));
  flushUi();
  const auto events = fake::events();
  const std::vector<std::string> after(events.begin() + static_cast<long>(from), events.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), "setListening 0"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "eval " + std::string(kToggle)), 0);
}

TEST_F(MediaControls, APressAfterQuitDoesNothing) {
  start();
  pageSays("playing");
  const int before = toggles();
  requestQuit();  // what "Esci" does
  // The press comes while the loop is ending: the quit is already asked for.
  fake::pressMedia(media::Button::Pause);
  ui.join();
  EXPECT_EQ(toggles(), before);
  EXPECT_FALSE(fake::pressMedia(media::Button::Pause)) << "the controls were let go";
}

}  // namespace
