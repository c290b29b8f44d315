// The tray menu: its items, their actions and threads, the autostart check mark.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_config.h"
#include "embedded.h"
#include "player_test.h"

namespace {

using Kind = tray::Item::Kind;
using TrayMenu = PlayerRun;

struct Row {
  Kind kind;
  std::string title, tooltip;
  bool enabled, checked;
};

bool operator==(const Row& a, const Row& b) {
  return a.kind == b.kind && a.title == b.title && a.tooltip == b.tooltip &&
         a.enabled == b.enabled && a.checked == b.checked;
}

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{kind " << static_cast<int>(r.kind) << ", \"" << r.title << "\", \"" << r.tooltip
             << "\", enabled " << r.enabled << ", checked " << r.checked << "}";
}

std::vector<Row> menu() {
  std::vector<Row> rows;
  for (const auto& i : tray::model::snapshot())
    rows.push_back({i.kind, i.title, i.tooltip, i.enabled, i.checked});
  return rows;
}

TEST_F(TrayMenu, IsBuiltExactlyWithIconAndTooltip) {
  fake::settings().autostartOn = true;
  start();

  const Row separator{Kind::Separator, "", "", true, false};
  EXPECT_EQ(menu(), (std::vector<Row>{
                        {Kind::Plain, "Sonvella Rarodo in diretta", "Brano in onda", false, false},
                        separator,
                        {Kind::Plain, "⏸  Pausa", "Avvia o metti in pausa la diretta", true, false},
                        {Kind::Plain, "Mostra il player", "Apri la finestra del player", true, false},
                        separator,
                        {Kind::Plain, std::string("Apri ") + kSiteDomain,
                         "Apri il sito di Sonvella Rarodo", true, false},
                        {Kind::Checkbox, "Avvia con il computer", "Apri la radio all'accensione",
                         true, true},
                        separator,
                        {Kind::Plain, std::string("Sonvella Rarodo ") + kVersion, "", false, false},
                        {Kind::Plain, "Esci", "Chiudi la radio", true, false},
                    }));
  const char* buildVersion = std::getenv("SONVELLA_VERSION");  // the build's setting, from CTest
  ASSERT_NE(buildVersion, nullptr);
  EXPECT_EQ(std::string(kVersion), buildVersion);
  EXPECT_EQ(tray::model::tooltip(), "Sonvella Rarodo – in diretta");
  EXPECT_EQ(tray::model::icon(), std::vector<unsigned char>(kTrayIcon, kTrayIcon + kTrayIcon_size));

  // The two items the page bridge relabels are the ones it was given.
  EXPECT_EQ(nowPlayingItem(), item("Sonvella Rarodo in diretta"));
  EXPECT_EQ(playPauseItem(), item("⏸  Pausa"));
}

TEST_F(TrayMenu, DisabledItemsCannotBeClicked) {
  start();
  EXPECT_FALSE(tray::model::offerClick(item("Sonvella Rarodo in diretta")));
  EXPECT_FALSE(tray::model::offerClick(item(std::string("Sonvella Rarodo ") + kVersion)));
}

TEST_F(TrayMenu, EachItemDoesItsActionOnTheRightThread) {
  start();
  const std::vector<std::thread::id> onUi{fake::uiThread()};

  ASSERT_TRUE(click("Mostra il player"));
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("showWindow"); }));
  EXPECT_EQ(fake::threadsOf("showWindow"), onUi);

  const std::string toggle = "eval window.RadioPlayer && window.RadioPlayer.toggle()";
  ASSERT_TRUE(click("⏸  Pausa"));
  ASSERT_TRUE(fake::waitFor([&] { return fake::happened(toggle); }));
  EXPECT_EQ(fake::threadsOf(toggle), onUi);

  ASSERT_TRUE(click(std::string("Apri ") + kSiteDomain));
  ASSERT_TRUE(fake::waitFor([] { return fake::happened(std::string("openBrowser ") + kSiteUrl); }));

  // Left click on the icon, as the backend reports it from the tray's thread.
  EXPECT_TRUE(tray::model::primaryClick());
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("toggleVisible"); }));
  EXPECT_EQ(fake::threadsOf("toggleVisible"), onUi);
  // A double click, whose first click toggled already, ends with the window shown.
  EXPECT_TRUE(tray::model::doubleClick());
  ASSERT_TRUE(fake::waitFor([] { return fake::threadsOf("showWindow").size() == 2; }));
  EXPECT_EQ(fake::threadsOf("showWindow"), (std::vector<std::thread::id>{fake::uiThread(), fake::uiThread()}));

  EXPECT_FALSE(fake::happened("terminate"));
  quit();
  EXPECT_EQ(fake::threadsOf("terminate"), onUi);
}

// The icon is up before its menu is built: a click then must not open a half-built menu,
// and a tray that has said it is ready must answer a click with the toggle.
TEST_F(TrayMenu, ALeftClickWhileTheMenuIsBeingBuiltTogglesTheWindow) {
  std::atomic<bool> toggled{false};
  fake::settings().whileMenuIsBuilt = [&] { toggled = tray::model::primaryClick(); };
  start();
  EXPECT_TRUE(toggled) << "the backend would have opened the menu";
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("toggleVisible"); }));
}

TEST_F(TrayMenu, PlayPauseItemStillWorksAfterTheBridgeRelabelsIt) {
  start();
  fake::callFromPage("svState", R"(["paused"])");
  ASSERT_TRUE(click("▶  Ascolta la diretta"));
  ASSERT_TRUE(fake::waitFor(
      [] { return fake::happened("eval window.RadioPlayer && window.RadioPlayer.toggle()"); }));
}

// While the view is being made again there is no page for the toggle: the listener's choice
// becomes what the next page starts with, and the item says so at once.
TEST_F(TrayMenu, PlayPauseWithoutAPageSetsWhatTheNextPageStartsWith) {
  fake::settings().showsPage = false;
  start();
  ASSERT_TRUE(click("⏸  Pausa"));
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("setListening 0"); }));
  ASSERT_TRUE(fake::waitFor([&] { return item("▶  Ascolta la diretta") != nullptr; }));
  ASSERT_TRUE(click("▶  Ascolta la diretta"));
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("setListening 1"); }));
  ASSERT_TRUE(fake::waitFor([&] { return item("⏸  Pausa") != nullptr; }));
  EXPECT_TRUE(fake::evals().empty()) << "no script for a page that is not there";
}

struct AutostartCase {
  bool enabledAtBuild;
  bool writeFails;
  const char* asked;  // what the click asks for
  bool checkedAfter;
};

void PrintTo(const AutostartCase& c, std::ostream* out) {
  *out << (c.enabledAtBuild ? "on" : "off") << (c.writeFails ? ", write fails" : ", write works");
}

class AutostartItem : public PlayerRun, public testing::WithParamInterface<AutostartCase> {};

TEST_P(AutostartItem, AsksForTheOppositeAndFollowsOnlySuccess) {
  const AutostartCase c = GetParam();
  fake::settings().autostartOn = c.enabledAtBuild;
  if (c.writeFails) fake::settings().autostartResult = std::make_error_code(std::errc::permission_denied);
  start();
  tray::Item* autostart = item("Avvia con il computer");
  ASSERT_NE(autostart, nullptr);
  EXPECT_EQ(tray::isChecked(autostart), c.enabledAtBuild);

  ASSERT_TRUE(click(autostart));
  ASSERT_TRUE(fake::waitFor([&] { return fake::happened(c.asked); }));
  // The loop is back waiting once it takes the next click; the check mark is settled by then.
  ASSERT_TRUE(click("Mostra il player"));
  EXPECT_EQ(tray::isChecked(autostart), c.checkedAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutostartItem,
                         testing::Values(AutostartCase{false, false, "setAutostart 1", true},
                                         AutostartCase{true, false, "setAutostart 0", false},
                                         AutostartCase{false, true, "setAutostart 1", false},
                                         AutostartCase{true, true, "setAutostart 0", true}),
                         [](const testing::TestParamInfo<AutostartCase>& info) {
                           return std::string(info.param.enabledAtBuild ? "On" : "Off") +
                                  (info.param.writeFails ? "WriteFails" : "WriteWorks");
                         });

TEST_F(TrayMenu, AutostartClicksAlternateWhatTheyAskFor) {
  start();
  ASSERT_TRUE(click("Avvia con il computer"));
  ASSERT_TRUE(click("Avvia con il computer"));
  ASSERT_TRUE(click("Mostra il player"));
  std::vector<std::string> asked;
  for (const auto& e : fake::events())
    if (e.rfind("setAutostart", 0) == 0) asked.push_back(e);
  EXPECT_EQ(asked, (std::vector<std::string>{"setAutostart 1", "setAutostart 0"}));
  EXPECT_FALSE(tray::isChecked(item("Avvia con il computer")));
}

TEST_F(TrayMenu, ClickWhileTheLoopIsBusyIsLost) {
  fake::settings().holdAutostart = true;
  start();
  ASSERT_TRUE(click("Avvia con il computer"));
  ASSERT_TRUE(fake::waitFor(fake::setAutostartEntered));

  EXPECT_FALSE(tray::model::offerClick(item("Mostra il player")));
  EXPECT_FALSE(tray::model::offerClick(item("⏸  Pausa")));
  EXPECT_FALSE(tray::model::offerClick(item("Esci")));
  fake::releaseAutostart();

  ASSERT_TRUE(click(std::string("Apri ") + kSiteDomain));
  ASSERT_TRUE(fake::waitFor([] { return fake::happened(std::string("openBrowser ") + kSiteUrl); }));
  flushUi();
  EXPECT_FALSE(fake::happened("showWindow"));
  EXPECT_TRUE(fake::evals().empty());
  EXPECT_FALSE(fake::happened("terminate"));
}

}  // namespace
