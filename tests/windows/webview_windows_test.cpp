// The WebView2 web view layer under Wine: no WebView2 runtime exists there, so
// these tests cover what runs without it: the refusal path of create(), the
// runtime search, the window operations, the dispatch queue and the bridge.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text_windows.h"
#include "test_support.h"
#include "webview/webview.h"
#include "webview/webview2_runtime.h"
#include "webview/webview_windows.h"

namespace {

using namespace std::chrono_literals;
namespace wv = webview;
namespace detail = webview::detail;

// GetTempPathW ends its result with a backslash, so the name follows directly. The process id
// keeps parallel runs apart, and a folder that already exists is used as it is.
std::wstring tempFolder(const std::wstring& name) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::wstring path = std::wstring(base) + L"sv-webview-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
  CreateDirectoryW(path.c_str(), nullptr);
  return path;
}

// Starts after the drive's "C:\" and creates each parent before its child: for C:\a\b first C:\a,
// then C:\a\b. CreateDirectoryW merely fails for folders that exist, and its result is ignored.
void makeDirectories(const std::wstring& path) {
  for (std::size_t i = 3; i <= path.size(); ++i)
    if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// CREATE_ALWAYS empties a file that is already there. The assertion needs a function returning
// void, and a failure leaves only this helper.
void touch(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

// A runtime version folder as the installer leaves it (or without its client library).
void fakeRuntime(const std::wstring& root, const std::wstring& version, bool complete = true) {
  const std::wstring folder = root + L"\\" + version;
  makeDirectories(folder + L"\\EBWebView\\x64");
  touch(folder + L"\\msedgewebview2.exe");
  if (complete) touch(folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

using testkit::captureStderr;

wv::Options testWindowOptions(const std::string& title) {
  wv::Options options;
  options.title = title;
  options.width = 400;
  options.height = 640;
  options.iconId = 1;
  options.centred = true;
  return options;
}

// Runs the loop with a generous limit, so that a lost quit fails the test instead of hanging it.
bool runWithLimit(wv::View* view) {
  // Taken here because the watchdog has to post its quit to the thread that runs the loop, not to
  // its own.
  const DWORD uiThread = GetCurrentThreadId();
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  std::atomic<bool> timedOut{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate covers both a false wake-up and a loop that finished before the watchdog began
    // to wait. It yields false only if 30 seconds passed without an end.
    if (!changed.wait_for(hold, 30s, [&] { return finished; })) {
      timedOut = true;
      // WM_QUIT makes the loop's message call report the end, so run returns and the test fails on
      // the result.
      PostThreadMessageW(uiThread, WM_QUIT, 0, 0);
    }
  });
  wv::run(view);
  {
    // Setting the flag under the lock keeps the notification from falling between the watchdog's
    // check and its wait, which would cost the full 30 seconds.
    std::lock_guard<std::mutex> hold(lock);
    finished = true;
  }
  changed.notify_all();
  watchdog.join();
  return !timedOut;
}

const wchar_t kRuntimeKey[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Registers a per-user runtime version in this prefix and points LocalAppData at root.
class RegisteredRuntime {
 public:
  // Changes the environment of the whole process and the current user's registry, so it has to
  // live exactly as long as the code that looks for the runtime.
  RegisteredRuntime(const std::wstring& root, const wchar_t* version) {
    hadLocalAppData_ = GetEnvironmentVariableW(L"LocalAppData", saved_, MAX_PATH) > 0;
    SetEnvironmentVariableW(L"LocalAppData", root.c_str());
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRuntimeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      // The size is in bytes and includes the closing zero, as REG_SZ requires.
      RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                     static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
  }
  ~RegisteredRuntime() {
    // A null value removes the variable, so one that was missing before is missing again and not
    // left empty.
    SetEnvironmentVariableW(L"LocalAppData", hadLocalAppData_ ? saved_ : nullptr);
    // Removes the whole key and restores no earlier value, so the prefix is expected to have no
    // registration of its own.
    RegDeleteKeyW(HKEY_CURRENT_USER, kRuntimeKey);
  }

 private:
  wchar_t saved_[MAX_PATH] = L"";
  bool hadLocalAppData_ = false;
};

TEST(WebViewCreate, WithoutAUsableRuntimeLeavesTheEmptyWindowOnScreenAndWritesOneLine) {
  // Wine has no runtime; the second time a runtime is registered whose client
  // library loads but lacks the entry point.
  for (const bool brokenRuntime : {false, true}) {
    SCOPED_TRACE(brokenRuntime ? "runtime without entry point" : "no runtime");
    const std::wstring root = tempFolder(brokenRuntime ? L"broken-runtime" : L"no-runtime");
    const std::wstring application = root + L"\\Microsoft\\EdgeWebView\\Application";
    std::unique_ptr<RegisteredRuntime> registered;
    if (brokenRuntime) {
      fakeRuntime(application, L"120.0.2210.91");
      // The system's version.dll is a real library that loads but does not export what the web
      // view needs. It replaces the empty file made by fakeRuntime, which could not be loaded at
      // all.
      wchar_t system[MAX_PATH];
      GetSystemDirectoryW(system, MAX_PATH);
      ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\version.dll").c_str(),
                            (application + L"\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str(),
                            FALSE));
      registered = std::make_unique<RegisteredRuntime>(root, L"120.0.2210.91");
      // Makes sure the search finds the prepared runtime; otherwise the second pass would just
      // repeat the first.
      ASSERT_EQ(webview::runtime::locateRuntime(), application + L"\\120.0.2210.91");
    }

    wv::Options options = testWindowOptions("Sonvella Rarodo");
    options.dataFolder = ::toUtf8(root + L"\\profile");
    // Starts as a non-null value that is never used as a pointer, so the null checked below must
    // have come from create.
    wv::View* view = reinterpret_cast<wv::View*>(1);
    const std::string err = captureStderr([&] { view = wv::create(options); });
    registered.reset();

    EXPECT_EQ(view, nullptr);
    ASSERT_FALSE(err.empty());
    // The first line break is also the last character, so exactly one line was written.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

    const HWND hwnd = FindWindowW(nullptr, L"Sonvella Rarodo");
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_EQ(GetFocus(), hwnd);
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    // The system adds WS_EX_WINDOWEDGE itself to a window with such a frame, so it is left out of
    // the comparison.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE), 0);
    RECT frame;
    GetWindowRect(hwnd, &frame);
    // The requested 400 by 640 is the outer size here, frame included, while setSize with
    // Hint::Fixed counts the client area.
    EXPECT_EQ(frame.right - frame.left, 400);
    EXPECT_EQ(frame.bottom - frame.top, 640);
    // On a screen of 1024 by 768 this gives left 312 and top 64.
    EXPECT_EQ(frame.left, (GetSystemMetrics(SM_CXSCREEN) - 400) / 2);
    EXPECT_EQ(frame.top, (GetSystemMetrics(SM_CYSCREEN) - 640) / 2);

    // With no view behind it the window still answers the messages the host sends it.
    SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 300));
    SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
    SendMessageW(hwnd, WM_MOVE, 0, 0);
    // The window survives a failed create, so the test has to destroy it; otherwise the second
    // pass could find this one by its title.
    DestroyWindow(hwnd);
  }
}

TEST(WebViewRuntime, ChoosesTheHighestUsableVersionPreferringRegisteredAndPerUserInstalls) {
  struct Folder {
    bool perUser;
    const wchar_t* version;
    bool complete;
  };
  // One installation scene: the folders on disk, the versions registered for the user and in two
  // machine-wide places, and the folder that must be chosen. An empty version stands for no
  // registration.
  struct Case {
    const char* name;
    std::vector<Folder> folders;
    const wchar_t* userPv;
    std::vector<std::wstring> machinePv;
    const wchar_t* expected;  // "user\<version>", "machine\<version>" or ""
  };
  // The numeric case has 99 against 100 because a text comparison would put "99" first. In the
  // scanning case 123 lacks its client library, SetupMetrics is no version and 124.0.2478 has
  // three parts instead of four, so 119 wins over 118.
  const std::vector<Case> cases = {
      {"per-user only", {{true, L"120.0.2210.91", true}}, L"120.0.2210.91", {L"", L""}, L"user\\120.0.2210.91"},
      {"higher per-machine wins",
       {{true, L"120.0.2210.91", true}, {false, L"121.0.2277.83", true}},
       L"120.0.2210.91", {L"121.0.2277.83", L""}, L"machine\\121.0.2277.83"},
      {"numbers, not text, are compared",
       {{true, L"99.0.1150.55", true}, {false, L"100.0.1185.36", true}},
       L"99.0.1150.55", {L"100.0.1185.36", L""}, L"machine\\100.0.1185.36"},
      {"a tie goes to the per-user install",
       {{true, L"120.0.2210.91", true}, {false, L"120.0.2210.91", true}},
       L"120.0.2210.91", {L"120.0.2210.91", L""}, L"user\\120.0.2210.91"},
      {"a registered folder without the client library is skipped",
       {{true, L"122.0.2365.52", false}, {false, L"120.0.2210.91", true}},
       L"122.0.2365.52", {L"", L"120.0.2210.91"}, L"machine\\120.0.2210.91"},
      {"0.0.0.0 means not installed",
       {{false, L"0.0.0.0", true}},
       L"", {L"0.0.0.0", L""}, L""},
      {"registered versions beat unregistered folders",
       {{true, L"120.0.2210.91", true}, {true, L"125.0.2535.51", true}},
       L"120.0.2210.91", {L"", L""}, L"user\\120.0.2210.91"},
      {"without registry entries the folders are scanned",
       {{true, L"118.0.2088.76", true},
        {false, L"119.0.2151.97", true},
        {false, L"123.0.2420.65", false},
        {false, L"SetupMetrics", true},
        {false, L"124.0.2478", true}},
       L"", {L"", L""}, L"machine\\119.0.2151.97"},
      {"nothing installed", {}, L"", {L"", L""}, L""},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets its own root, so folders made for one cannot be found in another.
    const std::wstring root = tempFolder(L"runtime-" + std::to_wstring(index++));
    const std::wstring userRoot = root + L"\\user";
    const std::wstring machineRoot = root + L"\\machine";
    makeDirectories(userRoot);
    makeDirectories(machineRoot);
    for (const Folder& f : c.folders) fakeRuntime(f.perUser ? userRoot : machineRoot, f.version, f.complete);
    // An empty expectation stays empty; joined to the root it would turn into a path and never
    // match "nothing found".
    const std::wstring expected = *c.expected ? root + L"\\" + c.expected : L"";
    EXPECT_EQ(webview::runtime::findRuntime(c.userPv, c.machinePv, userRoot, machineRoot), expected) << c.name;
  }
}

TEST(WebViewRuntime, ReadsTheCurrentUsersRegistrationAndLocalAppData) {
  const std::wstring localAppData = tempFolder(L"localappdata");
  const std::wstring application = localAppData + L"\\Microsoft\\EdgeWebView\\Application";
  fakeRuntime(application, L"118.0.2088.76");
  fakeRuntime(application, L"126.0.2592.56");  // on disk, not registered
  std::wstring found;
  {
    // The block limits the registration to the search. The result is compared after the
    // environment and the registry have been put back.
    RegisteredRuntime registered(localAppData, L"118.0.2088.76");
    found = webview::runtime::locateRuntime();
  }
  // Scanning alone would have chosen 126: the registration was read.
  EXPECT_EQ(found, application + L"\\118.0.2088.76");
}

TEST(WebViewRuntime, DefaultProfileFolderIsAppDataJoinedWithTheExecutableName) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // Keeps the part after the last backslash, extension included.
  const std::wstring name = wcsrchr(exe, L'\\') + 1;
  wchar_t saved[MAX_PATH] = L"";
  const bool hadAppData = GetEnvironmentVariableW(L"AppData", saved, MAX_PATH) > 0;

  SetEnvironmentVariableW(L"AppData", L"C:\\Users\\listener\\AppData\\Roaming");
  EXPECT_EQ(detail::defaultDataFolder(), L"C:\\Users\\listener\\AppData\\Roaming\\" + name);
  // Without AppData there is no base to join to, and the result must be empty rather than a path
  // made of the bare name.
  SetEnvironmentVariableW(L"AppData", nullptr);
  EXPECT_EQ(detail::defaultDataFolder(), L"");

  // The checks above are non-fatal, so this line is reached and the variable restored even when
  // one of them fails.
  SetEnvironmentVariableW(L"AppData", hadAppData ? saved : nullptr);
}

class WebViewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds the window alone, without create's search for a runtime. The window belongs to the
    // test's thread, so its messages wait until a test runs a loop.
    view = detail::createWindow(testWindowOptions("web view test window"));
    ASSERT_NE(view, nullptr);
    hwnd = static_cast<HWND>(wv::window(view));
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override {
    // One test destroys the window itself, hence the check.
    if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
    // Empties the thread's queue, since the next test runs on the same thread: a leftover WM_QUIT
    // would end that test's loop at once.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  wv::View* view = nullptr;
  HWND hwnd = nullptr;
};

TEST_F(WebViewWindow, DispatchFromOtherThreadsRunsInOrderOnTheUserInterfaceThread) {
  const DWORD uiThread = GetCurrentThreadId();
  std::vector<int> order;
  std::vector<DWORD> threads;
  // The functions are queued from here but run inside the loop on the test's thread, so the two
  // vectors need no lock.
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i)
      wv::dispatch(view, [&, i] {
        order.push_back(i);
        threads.push_back(GetCurrentThreadId());
        if (i == 3) wv::terminate(view);
      });
  });
  // After the join all three functions are queued, and as no loop has run yet, none of them may
  // have been called.
  producer.join();
  EXPECT_TRUE(order.empty()) << "dispatched functions ran before the loop";
  ASSERT_TRUE(runWithLimit(view));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (DWORD t : threads) EXPECT_EQ(t, uiThread);
}

TEST_F(WebViewWindow, TerminateEndsRunEvenWhenCalledBeforeIt) {
  // The quit waits in the thread's queue until run fetches it, so a request made before the loop
  // starts is not lost.
  wv::terminate(view);
  EXPECT_TRUE(runWithLimit(view));

  bool after = false;
  // This one executes only once the loop runs, and by then the second function is already in the
  // queue ahead of the quit.
  wv::dispatch(view, [&] { wv::terminate(view); });
  wv::dispatch(view, [&] { after = true; });
  EXPECT_TRUE(runWithLimit(view));
  // The second function was queued before the quit message, so it ran first.
  EXPECT_TRUE(after);
}

// Waits on the user-interface thread (start-up's wait for the tray) keep the window answering.
TEST_F(WebViewWindow, AWaitRunsTheThreadsMessagesEndsWhenAnotherThreadSaysSoAndLeavesAQuitForRun) {
  std::atomic<bool> ready{false};
  bool ran = false;
  wv::dispatch(view, [&] { ran = true; });
  std::thread other([&] {
    // Long enough for the wait below to find the queue empty. As no message announces the change,
    // the wait must look at its condition again by itself.
    Sleep(300);
    ready = true;  // posts nothing to the waiting thread
  });
  EXPECT_TRUE(wv::waitPumping(view, [&] { return ready.load(); }, 20s));
  other.join();
  EXPECT_TRUE(ran) << "dispatched work ran during the wait";
  // The condition never holds, so the wait ends by its 200 ms limit and returns false.
  EXPECT_FALSE(wv::waitPumping(view, [] { return false; }, 200ms));

  wv::dispatch(view, [&] { wv::terminate(view); });
  const auto started = std::chrono::steady_clock::now();
  // False again, but this time because of the quit: the time check tells it from the 60-second
  // limit.
  EXPECT_FALSE(wv::waitPumping(view, [] { return false; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the quit ended the wait";
  EXPECT_TRUE(runWithLimit(view)) << "and is still there for run()";
}

// The installer's quit message is heard from the window's first moment: while the engine is
// still being started it ends the start (run() here) rather than calling the player's quit.
TEST(WebViewQuitMessage, BeforeTheViewIsReadyItEndsTheStartAndOtherMessagesDoNothing) {
  wv::Options options = testWindowOptions("web view quit test window");
  options.quitMessage = "SonvellaWebViewTestQuit";
  int quits = 0;
  options.quit = [&] { ++quits; };
  wv::View* view = detail::createWindow(options);
  ASSERT_NE(view, nullptr);
  const HWND hwnd = static_cast<HWND>(wv::window(view));
  EXPECT_EQ(SendMessageW(hwnd, RegisterWindowMessageW(L"SonvellaWebViewTestOther"), 0, 0), 0);
  EXPECT_FALSE(wv::waitPumping(view, [] { return false; }, 300ms));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) << "another message is no quit";

  EXPECT_EQ(SendMessageW(hwnd, RegisterWindowMessageW(L"SonvellaWebViewTestQuit"), 0, 0), 0);
  EXPECT_TRUE(runWithLimit(view));
  EXPECT_EQ(quits, 0);
  DestroyWindow(hwnd);
}

TEST_F(WebViewWindow, DispatchToAGoneWindowDropsTheFunction) {
  auto token = std::make_shared<int>(0);
  DestroyWindow(hwnd);
  // The lambda holds a second reference to the token. The count is back at 1 only if dispatch
  // destroyed its copy when the message could not be delivered.
  wv::dispatch(view, [token] { ++*token; });
  EXPECT_EQ(token.use_count(), 1) << "the queued copy leaked";
  EXPECT_EQ(*token, 0);
}

TEST_F(WebViewWindow, FixedSizeRemovesSizingAndGivesExactlyTheClientSize) {
  RECT before;
  GetWindowRect(hwnd, &before);
  // The second size is set on a window that is already fixed, which must work just as the first
  // change did.
  for (const SIZE client : {SIZE{360, 600}, SIZE{450, 700}}) {
    wv::setSize(view, client.cx, client.cy, wv::Hint::Fixed);
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
    // the frame is the one of the style just set, not of one with a sizing border
    RECT inside;
    GetClientRect(hwnd, &inside);
    // A client rectangle starts at 0,0, so right and bottom are the width and height.
    EXPECT_EQ(inside.right, client.cx);
    EXPECT_EQ(inside.bottom, client.cy);
    RECT frame;
    GetWindowRect(hwnd, &frame);
    EXPECT_EQ(frame.left, before.left);
    EXPECT_EQ(frame.top, before.top);
  }
}

TEST_F(WebViewWindow, PageMessagesReachTheBoundFunctionThroughTheSharedGlue) {
  std::vector<std::vector<std::string>> calls;
  // Two is the number of arguments the function expects. The first message has two, with null
  // arriving as an empty string; the second has one and the third is no JSON, so neither reaches
  // the function.
  wv::bind(view, "svMeta", 2, [&](const std::vector<std::string>& args) { calls.push_back(args); });

  detail::onWebMessage(view, L"{\"id\":\"1\",\"method\":\"svMeta\",\"params\":[\"Città – Ünïcode 🎵\",null]}");
  detail::onWebMessage(view, L"{\"id\":\"2\",\"method\":\"svMeta\",\"params\":[\"one argument\"]}");
  detail::onWebMessage(view, L"not json");
  // The replies go through dispatch and eval; with no page behind the window they are dropped.
  wv::dispatch(view, [&] { wv::terminate(view); });
  ASSERT_TRUE(runWithLimit(view));

  // Fatal, because the next line reads the first element.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"Città – Ünïcode 🎵", ""}));
}

TEST(WebViewText, Utf8AndUtf16RoundTrip) {
  struct Case {
    std::string utf8;
    std::size_t utf16Units;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"Sonvella Rarodo", 15},
      {"Artista – Titolo…", 17},
      {"⏸  Pausa", 8},
      {"▶  Ascolta la diretta", 21},
      {"🎵 nota", 7},  // a surrogate pair counts two units
      {std::string("nul\0inside", 10), 10},
  };
  for (const Case& c : cases) {
    // The length is compared as well as the round trip: "🎵 nota" has 2 + 1 + 4 = 7 units, and the
    // text with a zero inside must keep its full length of 10 instead of ending at the zero.
    const std::wstring wide = ::toUtf16(c.utf8);
    EXPECT_EQ(wide.size(), c.utf16Units) << c.utf8;
    EXPECT_EQ(::toUtf8(wide), c.utf8);
  }
  EXPECT_EQ(::toUtf16("Citt\xc3\xa0"), L"Citt\u00e0");
  // The byte 0xff cannot occur in UTF-8. It becomes one replacement character, and the text around
  // it survives.
  EXPECT_EQ(::toUtf16("bad \xff byte"), L"bad \ufffd byte");
}

}  // namespace
