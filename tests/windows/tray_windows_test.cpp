// The tray backend over Shell_NotifyIconW, against Wine's notification area.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/diagnostics.h"
#include "build_config.h"
#include "embedded.h"
#include "test_support.h"
#include "tray/tray_backend.h"
#include "tray/tray_windows.h"

namespace {

constexpr UINT iconMessage = kTrayIconMessage;

HWND trayHwnd() { return static_cast<HWND>(trayWindowHandle()); }

// Whether the shell holds the icon of window: modifying an icon it does not know fails.
bool iconKnown(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconId;
  return window && Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool iconPresent() { return iconKnown(trayHwnd()); }

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  return testkit::waitFor(condition, timeout, std::chrono::milliseconds(20));
}

struct MenuEntry {
  std::wstring text;
  bool separator, grayed, checked;
  UINT id;
};

std::vector<MenuEntry> menuAsHeld() {
  HMENU menu = static_cast<HMENU>(trayMenuHandle());
  std::vector<MenuEntry> out;
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 256;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    out.push_back({text, (info.fType & MFT_SEPARATOR) != 0, (info.fState & MFS_GRAYED) != 0,
                   (info.fState & MFS_CHECKED) != 0, info.wID});
  }
  return out;
}

void click(tray::Item* item) { SendMessageW(trayHwnd(), WM_COMMAND, MAKEWPARAM(item->id, 0), 0); }

class Tray : public testing::Test {
 protected:
  void SetUp() override {
    tray::model::reset();
    ready = std::make_shared<std::promise<void>>();
    auto signal = ready;
    thread = std::thread([this, signal] {
      tray::run({kProductId, kProductName}, [signal] { signal->set_value(); }, [this] { ++exits; });
    });
    ASSERT_EQ(ready->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_NE(trayHwnd(), nullptr);
  }
  void TearDown() override {
    tray::quit();
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<std::promise<void>> ready;
  std::thread thread;
  std::atomic<int> exits{0};
};

}  // namespace

TEST_F(Tray, ReadyComesWithAHiddenTopLevelWindowAndTheIcon) {
  HWND window = trayHwnd();
  EXPECT_EQ(GetParent(window), nullptr);
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow()) << "not a message-only window";
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(iconPresent());
  EXPECT_TRUE(tray::setIcon(kTrayIcon, kTrayIcon_size));
  EXPECT_TRUE(tray::setTooltip("Sonvella Rarodo \u2013 in diretta"));
}

TEST_F(Tray, MenuAsTheSystemHoldsIt) {
  tray::Item* nowPlaying = tray::addItem("Sonvella Rarodo in diretta", "Brano in onda");
  tray::disable(nowPlaying);
  tray::addSeparator();
  tray::Item* playPause = tray::addItem("\u23F8  Pausa", "Avvia o metti in pausa la diretta");
  tray::Item* autostart = tray::addCheckboxItem("Avvia con il computer", "", true);
  tray::Item* plainBox = tray::addCheckboxItem("Spento", "", false);

  auto menu = menuAsHeld();
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].text, L"Sonvella Rarodo in diretta");
  EXPECT_TRUE(menu[0].grayed);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].text, L"\u23F8  Pausa");
  EXPECT_FALSE(menu[2].grayed);
  EXPECT_FALSE(menu[2].checked);
  EXPECT_TRUE(menu[3].checked);
  EXPECT_FALSE(menu[4].checked);
  EXPECT_EQ(menu[2].id, static_cast<UINT>(playPause->id));

  // Changes from other threads are in the menu when the call returns.
  std::thread([&] {
    tray::setTitle(nowPlaying, "Simon & Garfunkel \u2013 The Boxer");
    tray::setTitle(playPause, "\u25B6  Ascolta la diretta");
    tray::uncheck(autostart);
    tray::check(plainBox);
  }).join();
  menu = menuAsHeld();
  EXPECT_EQ(menu[0].text, L"Simon && Garfunkel \u2013 The Boxer") << "'&' stays visible";
  EXPECT_TRUE(menu[0].grayed);
  EXPECT_EQ(menu[2].text, L"\u25B6  Ascolta la diretta");
  EXPECT_FALSE(menu[3].checked);
  EXPECT_TRUE(menu[4].checked);
}

TEST_F(Tray, ClicksReachOnlyAWaitingLoop) {
  tray::Item* first = tray::addItem("Uno", "");
  tray::Item* second = tray::addItem("Due", "");
  tray::Item* grey = tray::addItem("Grigio", "");
  tray::disable(grey);
  std::vector<tray::Item*> accepted{first, second, grey};

  click(first);  // nobody waits: lost
  auto waiter = std::async(std::launch::async, [&] { return tray::waitClick(accepted); });
  ASSERT_TRUE(waitFor([&] {
    click(second);
    return waiter.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(waiter.get(), second) << "the earlier click was not kept for later";

  // While the loop is busy with that click, another one is lost too.
  click(first);
  waiter = std::async(std::launch::async, [&] { return tray::waitClick(accepted); });
  ASSERT_TRUE(waitFor([&] {
    click(grey);  // disabled items never report
    click(second);
    return waiter.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(waiter.get(), second);
}

TEST_F(Tray, LeftReleaseRunsThePrimaryHandlerOnTheTrayThread) {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  tray::setPrimaryClick([&] {
    ++calls;
    thread = GetCurrentThreadId();
  });
  HWND window = trayHwnd();
  SendMessageW(window, iconMessage, 1, WM_LBUTTONDOWN);
  SendMessageW(window, iconMessage, 1, WM_RBUTTONDOWN);
  SendMessageW(window, iconMessage, 1, NIN_SELECT);  // version 4's echo of the release
  EXPECT_EQ(calls, 0);
  SendMessageW(window, iconMessage, 1, WM_LBUTTONUP);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(thread, GetWindowThreadProcessId(window, nullptr));
}

TEST_F(Tray, TaskbarCreatedBroadcastAddsTheIconAgain) {
  ASSERT_TRUE(tray::setIcon(kTrayIcon, kTrayIcon_size));
  tray::setTooltip("Sonvella Rarodo\nArtista \u2013 Titolo");
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = trayHwnd();
  data.uID = kTrayIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data)) << "as if the shell had restarted";
  ASSERT_FALSE(iconPresent());

  // The shell tells every top-level window; a message-only window would never hear it.
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  DWORD_PTR result;
  SendMessageTimeoutW(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 10000, &result);
  EXPECT_TRUE(waitFor(iconPresent));
  EXPECT_TRUE(tray::setTooltip("ancora qui")) << "later updates reach the new icon";
}

TEST_F(Tray, IconFromIcoBytes) {
  EXPECT_TRUE(tray::setIcon(kTrayIcon, kTrayIcon_size));
  std::vector<unsigned char> broken(kTrayIcon, kTrayIcon + kTrayIcon_size);
  broken[6 + 12] = 0xff;  // first image's offset far past the end
  broken[6 + 13] = 0xff;
  broken[6 + 16 + 12] = 0xff;
  broken[6 + 16 + 13] = 0xff;
  broken[6 + 32 + 12] = 0xff;
  broken[6 + 32 + 13] = 0xff;
  EXPECT_FALSE(tray::setIcon(broken.data(), broken.size()));
  const unsigned char notIco[] = {'P', 'K', 3, 4, 0, 0, 0, 0};
  EXPECT_FALSE(tray::setIcon(notIco, sizeof notIco));
  EXPECT_FALSE(tray::setIcon(kTrayIcon, 20)) << "directory cut short";
}

TEST(TrayTooltip, CutToTheIconRecord) {
  EXPECT_EQ(trayTooltipText("Sonvella Rarodo \u2013 in diretta"), L"Sonvella Rarodo \u2013 in diretta");
  EXPECT_EQ(trayTooltipText(std::string(200, 'a')), std::wstring(127, L'a'));
  EXPECT_EQ(trayTooltipText(std::string(127, 'a')), std::wstring(127, L'a'));
  // U+1F3B5 takes two units: at the edge it goes whole, never half.
  std::wstring cut = trayTooltipText(std::string(126, 'a') + "\U0001F3B5");
  EXPECT_EQ(cut, std::wstring(126, L'a'));
  EXPECT_EQ(trayTooltipText(std::string(125, 'a') + "\U0001F3B5"), std::wstring(125, L'a') + L"\U0001F3B5");
}

TEST_F(Tray, QuitRemovesTheIconBeforeReturningAndEndsTheLoop) {
  HWND window = trayHwnd();
  tray::Item* item = tray::addItem("Esci", "");
  auto waiter = std::async(std::launch::async, [&] { return tray::waitClick({item}); });
  ASSERT_TRUE(iconPresent());
  tray::quit();
  EXPECT_FALSE(IsWindow(window)) << "the window is gone when quit returns";
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconId;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon is gone when quit returns";
  thread.join();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(waiter.get(), nullptr);
  tray::quit();
  EXPECT_EQ(exits, 1) << "quit runs once";
}

TEST_F(Tray, SessionEndRemovesTheIconAndEnds) {
  HWND window = trayHwnd();
  SendMessageW(window, WM_QUERYENDSESSION, 0, 0);
  SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconId;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
  thread.join();
  EXPECT_EQ(exits, 1);
}

TEST_F(Tray, AtTheEndOfTheSessionQuitNowRemovesTheIconWithoutWaitingForABusyTrayThread) {
  HWND window = trayHwnd();
  std::atomic<bool> busy{false}, done{false};
  tray::setPrimaryClick([&] {
    busy = true;
    Sleep(3000);
    done = true;
  });
  PostMessageW(window, iconMessage, 1, WM_LBUTTONUP);
  ASSERT_TRUE(waitFor([&] { return busy.load(); }));
  tray::quitNow();
  EXPECT_FALSE(done) << "returned while the tray's thread was still busy";
  EXPECT_FALSE(iconKnown(window)) << "the icon is gone already";
  thread.join();
  EXPECT_FALSE(IsWindow(window)) << "the tray ends once its thread is free";
  EXPECT_EQ(exits, 1);
}

TEST_F(Tray, CloseRequestsLeaveTheTrayRunning) {
  HWND window = trayHwnd();
  SendMessageW(window, WM_CLOSE, 0, 0);
  SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);  // what Alt+F4 sends the foreground window
  PostMessageW(window, WM_CLOSE, 0, 0);  // what a close-all tool does
  Sleep(300);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(iconPresent());
  EXPECT_EQ(exits, 0);
}

TEST_F(Tray, ADoubleClickOrADoubledKeyIsOneActivation) {
  std::atomic<int> primary{0}, doubles{0};
  tray::setPrimaryClick([&] { ++primary; });
  tray::setDoubleClick([&] { ++doubles; });
  HWND window = trayHwnd();
  auto send = [&](UINT event) { SendMessageW(window, iconMessage, MAKEWPARAM(10, 10), MAKELPARAM(event, kTrayIconId)); };

  // What the shell reports for a double click: the first click toggles, the second shows.
  for (UINT event : {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT, WM_LBUTTONDBLCLK, WM_LBUTTONUP, NIN_SELECT}) send(event);
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(doubles, 1);
  send(WM_LBUTTONDOWN);
  send(WM_LBUTTONUP);
  EXPECT_EQ(primary, 2) << "a later single click toggles again";

  // Enter on the focused icon comes as two NIN_KEYSELECT; Space as one.
  send(NIN_KEYSELECT);
  send(NIN_KEYSELECT);
  EXPECT_EQ(primary, 3);
  Sleep(GetDoubleClickTime() + 100);
  send(NIN_KEYSELECT);
  EXPECT_EQ(primary, 4) << "the next key press counts again";
}

TEST_F(Tray, TheMenuOpensAtTheIconForTheContextMenuAndAtTheCursorForALeftClick) {
  tray::addItem("Esci", "");
  SetCursorPos(300, 400);
  HWND window = trayHwnd();
  struct Case {
    UINT event;
    POINT anchor;
    POINT expected;  // the menu's bottom-left corner
  } cases[] = {
      {WM_CONTEXTMENU, {600, 500}, {600, 500}},  // Shift+F10, the menu key or the right button
      {WM_LBUTTONUP, {600, 500}, {300, 400}},    // left, while no primary handler is set
  };
  for (const Case& c : cases) {
    std::atomic<bool> opened{false};
    RECT shown{};
    std::thread closer([&] {
      // The menu's own window appears while TrackPopupMenu runs; cancelling ends it.
      if (waitFor([&] {
            HWND menu = FindWindowW(L"#32768", nullptr);
            return menu && IsWindowVisible(menu) && GetWindowRect(menu, &shown);
          }))
        opened = true;
      PostMessageW(window, WM_CANCELMODE, 0, 0);
      waitFor([] { return !IsWindowVisible(FindWindowW(L"#32768", nullptr)); });
    });
    SendMessageW(window, iconMessage, MAKEWPARAM(c.anchor.x, c.anchor.y), MAKELPARAM(c.event, kTrayIconId));
    closer.join();
    ASSERT_TRUE(opened) << c.event;
    EXPECT_EQ(shown.left, c.expected.x) << c.event;
    EXPECT_EQ(shown.bottom, c.expected.y) << c.event;
  }
}

TEST_F(Tray, TheIconIsDrawnForTheDpiItIsShownAtFromAnImageOfExactlyThatSize) {
  ASSERT_TRUE(tray::setIcon(kTrayIcon, kTrayIcon_size));
  const int atWindowDpi = GetSystemMetrics(SM_CXSMICON);  // Wine's desktop: 96 DPI
  EXPECT_EQ(trayIconPixels(), atWindowDpi);
  HWND window = trayHwnd();
  // The scale factors Windows offers; a picture scaled from another size would be blurred.
  for (int dpi : {120, 144, 168, 192, 96}) {
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    EXPECT_EQ(trayIconPixels(), MulDiv(16, dpi, 96)) << dpi;
    EXPECT_EQ(trayIconImagePixels(), MulDiv(16, dpi, 96)) << dpi;
    EXPECT_TRUE(iconPresent());
  }
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
  // A restarted taskbar gets the icon drawn for the window's DPI as it is now.
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(trayIconPixels(), atWindowDpi);
  EXPECT_TRUE(iconPresent());
}

namespace {

// A tray whose shell refuses the first adds, as at sign-in; the test waits for ready itself.
class TrayAtSignIn : public testing::Test {
 protected:
  void SetUp() override { tray::model::reset(); }
  void start(int refusals, TrayRetry retry) {
    trayRetry = retry;
    failNextIconAdds(refusals);
    thread = std::thread([this] {
      tray::run({kProductId, kProductName}, [this] { ready = true; }, [] {});
    });
    ASSERT_TRUE(waitFor([] { return trayHwnd() != nullptr; }));
  }
  void TearDown() override {
    failNextIconAdds(0);
    tray::quit();
    if (thread.joinable()) thread.join();
    trayRetry = TrayRetry{};
    diagnostics::stop();
  }
  std::thread thread;
  std::atomic<bool> ready{false};
};

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST_F(TrayAtSignIn, ARefusedIconKeepsTheWindowAndIsAddedAgainAfterAWait) {
  const auto log = std::filesystem::temp_directory_path() / ("tray-retry-" + std::to_string(GetCurrentProcessId()) + ".log");
  std::filesystem::remove(log);
  ASSERT_TRUE(diagnostics::start(log.string()));
  start(3, {200, 400, 20});
  HWND window = trayHwnd();
  Sleep(100);
  EXPECT_FALSE(ready) << "ready waits for the icon";
  EXPECT_FALSE(iconPresent());
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window)) << "the window stays for the next try";

  ASSERT_TRUE(waitFor([&] { return ready.load(); }));
  EXPECT_EQ(trayHwnd(), window);
  EXPECT_TRUE(iconPresent());
  const std::string written = readAll(log);
  for (const char* expected : {"refused the icon (attempt 1); trying again in 200 ms",
                               "refused the icon (attempt 2); trying again in 400 ms",
                               "refused the icon (attempt 3); trying again in 400 ms", "icon added after 3 refusals"})
    EXPECT_NE(written.find(expected), std::string::npos) << expected << " in\n" << written;
  diagnostics::stop();
  std::filesystem::remove(log);
}

TEST_F(TrayAtSignIn, AfterTheLastRetryTheTaskbarStartingBringsTheIcon) {
  start(1000, {10, 20, 3});
  Sleep(500);  // every retry has been refused by now
  EXPECT_FALSE(ready);
  failNextIconAdds(0);
  DWORD_PTR result;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 10000,
                      &result);
  EXPECT_TRUE(waitFor([&] { return ready.load(); }));
  EXPECT_TRUE(iconPresent());
}

namespace {

// What the model hears about the icon: the app turns "not shown" into a close that quits.
struct PresenceLog {
  std::mutex lock;
  std::vector<bool> heard;
  void listen() {
    tray::setPresenceHandler([this](bool shown) {
      std::lock_guard guard(lock);
      heard.push_back(shown);
    });
  }
  std::vector<bool> get() {
    std::lock_guard guard(lock);
    return heard;
  }
};

void forgetIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = trayHwnd();
  data.uID = kTrayIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data)) << "as if the shell had restarted";
}

void broadcastTaskbarCreated() {
  DWORD_PTR result;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 10000,
                      &result);
}

}  // namespace

TEST_F(TrayAtSignIn, ARestartedTaskbarThatRefusesTheIconIsAskedAgainAndTheModelHearsTheGap) {
  start(0, {100, 200, 20});
  ASSERT_TRUE(waitFor([&] { return ready.load(); }));
  PresenceLog presence;
  presence.listen();

  forgetIcon();
  failNextIconAdds(2);
  broadcastTaskbarCreated();
  EXPECT_TRUE(waitFor([&] { return presence.get().size() == 2; }));
  EXPECT_EQ(presence.get(), (std::vector<bool>{false, true})) << "gone, then back";
  EXPECT_TRUE(iconPresent());
}

TEST_F(TrayAtSignIn, AnAddReportedFailedWhileTheShellAddedTheIconIsNeverAddedTwice) {
  // Shell_NotifyIconW timed out, but the shell went on and shows the icon.
  const int addsBefore = iconAddCalls();
  reportNextIconAddsFailed(1);
  start(0, {100, 200, 20});
  ASSERT_TRUE(waitFor([&] { return ready.load(); })) << "the icon found on the next try, with its menu";
  EXPECT_TRUE(iconPresent());
  EXPECT_EQ(iconAddCalls() - addsBefore, 1) << "found with NIM_MODIFY, not added again";
}

TEST_F(TrayAtSignIn, AQuitWhileTheLastAddReportedFailureLeavesNoIcon) {
  reportNextIconAddsFailed(1);
  start(0, {60000, 60000, 20});  // no retry before the quit
  ASSERT_TRUE(waitFor([] { return iconPresent(); }));
  EXPECT_FALSE(ready);
  HWND window = trayHwnd();
  tray::quit();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconId;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "no ghost icon after quit";
}
