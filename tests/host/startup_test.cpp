// Start-up and shutdown order, the missing web engine, a missing or late tray, one instance.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "build_config.h"
#include "embedded.h"
#include "base/diagnostics.h"
#include "player_test.h"

namespace {

using Startup = PlayerRun;

bool portFree() {
  if (!openInstanceListener(fake::kTestPort)) return false;
  closeInstanceListener();
  return true;
}

TEST_F(Startup, LoadsThePageOnlyOnceTheMenuAndBindingsExist) {
  // A late tray: a start-up that did not wait would load the page into an empty menu.
  fake::settings().readyDelay = std::chrono::milliseconds(300);
  start();

  expectInOrder({"create", "window", "prepareWindow", "bind svMeta 2", "bind svState 1", "bind svCover 1", "tray.run",
                 "setHtml", "run"});
  EXPECT_EQ(fake::preparedWindow(), fake::kWindowHandle);
  EXPECT_TRUE(fake::preparedTheCreatedView());
  EXPECT_EQ(fake::menuItemsAtLoad(), 10u);
  EXPECT_EQ(fake::boundAtLoad(), (std::vector<std::string>{"svCover", "svMeta", "svState"}));
  EXPECT_EQ(fake::loadedPage(),
            std::string(reinterpret_cast<const char*>(kPlayerPage), kPlayerPage_size));
  EXPECT_FALSE(fake::happened("closeEndsProgram 1"));

  const webview::Options options = fake::createdWith();
  EXPECT_EQ(options.parent, nullptr);
  EXPECT_EQ(options.id, kProductId);
  EXPECT_EQ(options.title, kProductName);
  EXPECT_EQ(options.width, kWindowWidth);
  EXPECT_EQ(options.height, kWindowHeight);
  EXPECT_EQ(options.iconId, 1);
  EXPECT_TRUE(options.centred);
  EXPECT_TRUE(options.autofocus);
  EXPECT_EQ(options.dataFolder, fake::settings().dataFolder);
}

// The wait for the tray runs on the user-interface thread, which must go on handling its
// window and what is dispatched to it, or the window shows white and "not responding".
TEST_F(Startup, WhileItWaitsForTheTrayTheUserInterfaceThreadGoesOnWorking) {
  fake::settings().readyDelay = std::chrono::milliseconds(1500);
  status = -1;
  ui = std::thread([this] { status = runPlayer(fake::kTestPort); });
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("tray.run"); }));
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  webview::dispatch(fake::view(), [&] {
    ranOn = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(fake::waitFor([&] { return ran.load(); }, std::chrono::milliseconds(1000)));
  EXPECT_FALSE(fake::happened("setHtml")) << "the tray is not ready yet";
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("run"); }));
  EXPECT_EQ(ranOn, fake::uiThread());
  EXPECT_FALSE(fake::happened("closeEndsProgram 1"));
}

TEST_F(Startup, QuitEndsTheLoopThenQuitsTrayDestroysAndReleasesThePort) {
  start();
  EXPECT_FALSE(portFree());
  quit();

  EXPECT_EQ(status, 0);
  expectInOrder({"terminate", "run returned", "tray.quit", "destroy"});
  EXPECT_EQ(fake::threadsOf("terminate"), std::vector<std::thread::id>{fake::uiThread()});
  EXPECT_TRUE(fake::portHeldAtDestroy()) << "the listener must be closed last";
  EXPECT_TRUE(portFree());
}

// The path the platform's termination signals take: the same as the quit item's.
TEST_F(Startup, QuitRequestFromAnotherThreadShutsDownLikeTheQuitItem) {
  start();
  std::thread([] { requestQuit(); }).join();
  ui.join();

  EXPECT_EQ(status, 0);
  expectInOrder({"terminate", "run returned", "tray.quit", "destroy"});
  EXPECT_EQ(fake::threadsOf("terminate"), std::vector<std::thread::id>{fake::uiThread()});
  EXPECT_TRUE(portFree());
}

TEST_F(Startup, QuitRequestBeforeTheLoopRunsEndsWithoutLoadingThePage) {
  // A tray that never comes keeps start-up waiting: the request arrives meanwhile.
  fake::settings().trayReady = false;
  trayReadyTimeout = std::chrono::milliseconds(400);
  status = -1;
  ui = std::thread([this] { status = runPlayer(fake::kTestPort); });
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("tray.run"); }));
  requestQuit();
  ASSERT_TRUE(fake::waitFor([this] { return status != -1; }));
  ui.join();

  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fake::happened("setHtml"));
  EXPECT_FALSE(fake::happened("run"));
  expectInOrder({"tray.quit", "destroy"});
  EXPECT_TRUE(portFree());
}

class DebugSwitch : public PlayerRun, public testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(DebugSwitch, AnyNonEmptyValueTurnsItOn) {
  static std::string setting;  // putenv keeps the string itself
  setting = std::string("SONVELLA_DEBUG=") + GetParam().first;
  putenv(setting.data());
  start();
  EXPECT_EQ(fake::createdWith().debug, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Values, DebugSwitch,
                         testing::Values(std::pair{"", false}, std::pair{"1", true},
                                         std::pair{"0", true}, std::pair{" ", true}),
                         [](const testing::TestParamInfo<std::pair<const char*, bool>>& info) {
                           return "Value" + std::to_string(info.index) +
                                  (info.param.second ? "On" : "Off");
                         });

TEST_F(Startup, WithoutTheWebEngineTellsTheUserOpensTheDownloadAndEnds) {
  fake::settings().createFails = true;
  ASSERT_TRUE(startExpectingEnd());
  EXPECT_EQ(status, 0);

  expectInOrder({"create", "messageBox", std::string("openBrowser ") + kWebView2DownloadUrl});
  EXPECT_EQ(fake::messageText(),
            "Per ascoltare Sonvella Rarodo serve Microsoft Edge WebView2, già incluso in Windows 10 "
            "e 11.\n\nSi aprirà la pagina per scaricarlo gratuitamente da Microsoft; poi riapri "
            "l'app.");
  for (const char* never : {"prepareWindow", "bind svMeta 2", "tray.run", "setHtml", "run"})
    EXPECT_FALSE(fake::happened(never)) << never;
  EXPECT_TRUE(portFree());
}

TEST_F(Startup, WithoutATrayRunsAsAPlainWindowWhoseCloseEndsTheProgram) {
  fake::settings().trayReady = false;
  trayReadyTimeout = std::chrono::milliseconds(200);
  start();

  expectInOrder({"tray.run", "closeEndsProgram 1", "setHtml", "run"});
  EXPECT_EQ(fake::menuItemsAtLoad(), 0u);

  // What the window's close does then.
  webview::dispatch(fake::view(), [] { webview::terminate(fake::view()); });
  ui.join();
  EXPECT_EQ(status, 0);
  expectInOrder({"run returned", "tray.quit", "destroy"});
  EXPECT_TRUE(portFree());
}

TEST_F(Startup, ATrayThatComesLateShowsWhatThePageAlreadySaidAndCloseHidesAgain) {
  fake::settings().readyDelay = std::chrono::milliseconds(600);
  trayReadyTimeout = std::chrono::milliseconds(100);
  start();
  ASSERT_TRUE(fake::happened("closeEndsProgram 1"));
  fake::callFromPage("svMeta", R"(["Artist","Song"])");
  fake::callFromPage("svState", R"(["paused"])");
  flushUi();

  // The late tray's last word on the window comes after the menu is built.
  ASSERT_TRUE(fake::waitFor([] { return fake::happened("closeEndsProgram 0"); }));
  EXPECT_NE(item("Artist \u2013 Song"), nullptr);
  EXPECT_NE(item("\u25B6  Ascolta la diretta"), nullptr);
  EXPECT_EQ(tray::model::tooltip(), "Sonvella Rarodo\nArtist \u2013 Song");
  expectInOrder({"closeEndsProgram 1", "closeEndsProgram 0"});
}

// Both backends say when the icon goes away (a lost bus, a taskbar that refuses it) and comes back.
TEST_F(Startup, WhileTheIconIsAwayClosingTheWindowEndsTheProgram) {
  start();
  ASSERT_TRUE(click("Mostra il player"));  // the menu loop runs: the ready handler is done
  const auto closeChanges = [] {
    std::vector<std::string> out;
    for (const auto& e : fake::events())
      if (e.rfind("closeEndsProgram", 0) == 0) out.push_back(e);
    return out;
  };
  for (bool shown : {true, false, true}) tray::model::presence(shown);
  ASSERT_TRUE(fake::waitFor([&] { return closeChanges().size() == 3; }));
  EXPECT_EQ(closeChanges(),
            (std::vector<std::string>{"closeEndsProgram 0", "closeEndsProgram 1", "closeEndsProgram 0"}));
}

TEST_F(Startup, DiagnosticsNoteTheRunButNeverWhatThePageSays) {
  namespace fs = std::filesystem;
  const fs::path file =
      fs::temp_directory_path() / ("startup-diagnostics-" + std::to_string(std::random_device{}())) / "d.log";
  fake::settings().diagnosticsFile = file.string();
  fake::settings().readyDelay = std::chrono::milliseconds(600);
  trayReadyTimeout = std::chrono::milliseconds(100);

  // A second start while the first holds the port writes nothing.
  ASSERT_TRUE(openInstanceListener(fake::kTestPort));
  ASSERT_TRUE(startExpectingEnd());
  closeInstanceListener();
  EXPECT_FALSE(fs::exists(file));
  diagnostics::stop();  // what that start noted stays in memory only

  start();
  fake::callFromPage("svMeta", R"(["Secret Artist","Private Song"])");
  ASSERT_TRUE(fake::waitFor([] { return item("Esci") != nullptr; }));
  quit();

  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  const std::string log = written.str();
  const std::string started = std::string(kProductName) + " " + kVersion + " started";
  for (const std::string& expected : {started, "profile folder: " + fake::settings().dataFolder,
                                      std::string("tray: not ready after 100 ms"),
                                      std::string("tray: ready after start-up stopped waiting"), std::string("quit")})
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " in:\n" << log;
  EXPECT_EQ(log.find(started), log.rfind(started))
      << "one start: the refused second one never reached the file";
  EXPECT_EQ(log.find("Secret"), std::string::npos);
  EXPECT_EQ(log.find("Private"), std::string::npos);
  fs::remove_all(file.parent_path());
}

// The web view layer calls this when it gives up on the engine, and ends the process after.
TEST_F(Startup, AnEngineThatCannotBeBroughtUpRemovesTheIconThenTellsTheListenerWhereTheDetailsAre) {
  namespace fs = std::filesystem;
  const fs::path file =
      fs::temp_directory_path() / ("startup-failed-" + std::to_string(std::random_device{}())) / "d.log";
  fake::settings().diagnosticsFile = file.string();
  start();
  ASSERT_TRUE(fake::waitFor([] { return item("Esci") != nullptr; }));
  const auto failed = fake::createdWith().startFailed;
  ASSERT_TRUE(failed);
  fake::onUi(failed);

  expectInOrder({"tray.quit", "messageBox"});
  EXPECT_EQ(fake::messageText(),
            "Il player di Sonvella Rarodo non \u00E8 riuscito ad avviarsi: Microsoft Edge WebView2 non ha "
            "risposto.\n\nRiprova ad aprire l'app tra qualche minuto.\n\nI dettagli sono nel file:\n" +
                file.string());
  EXPECT_TRUE(portFree());
  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_NE(written.str().find("the icon is removed, the message is shown"), std::string::npos) << written.str();

  webview::dispatch(fake::view(), [] { webview::terminate(fake::view()); });
  ui.join();
  fs::remove_all(file.parent_path());
}

using SingleInstance = PlayerRun;

TEST_F(SingleInstance, HeldPortEndsSilentlyThenAStartAfterReleaseRuns) {
  ASSERT_TRUE(openInstanceListener(fake::kTestPort));  // the instance already running
  const bool ended = startExpectingEnd();
  closeInstanceListener();
  ASSERT_TRUE(ended) << "started although the port was held";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fake::events().empty()) << "no window, no message, no tray";

  start();
  EXPECT_TRUE(fake::happened("setHtml"));
  quit();
  EXPECT_EQ(status, 0);
}

TEST_F(SingleInstance, OfStartsAtTheSameMomentExactlyOneGetsThePort) {
  constexpr int kStarts = 8;
  std::atomic<int> ready{0}, won{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&] {
      ready++;
      while (ready < kStarts) std::this_thread::yield();
      if (openInstanceListener(fake::kTestPort)) won++;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(won, 1);
  closeInstanceListener();
  EXPECT_TRUE(portFree());
}

}  // namespace
