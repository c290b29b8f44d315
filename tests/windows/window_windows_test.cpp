// The player window's DPI scale, centring, procedure override and visibility.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "build_config.h"
#include "window/window.h"
#include "window/window_windows.h"

namespace {

// Each test builds a real top-level window whose own procedure records every message it gets, then
// calls the player's window functions and checks both the window's state and that record. A window
// procedure installed on top hands on what it does not handle itself, so a message found in the
// record got past it and a missing one was answered above. The pure calculations for scale and
// centring are checked from tables instead. The functions under test keep state outside any one
// window, so tests that set it put it back before they end.
struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
std::vector<Seen> seen;

LRESULT CALLBACK recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  seen.push_back({message, wParam, lParam});
  if (message == WM_APP + 7) return 1234;
  if (message == WM_QUERYENDSESSION) return FALSE;  // a layer below that would hold the end up
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND makeWindow(int width, int height) {
  // The static initialiser registers the class once per process; registering the same name again
  // would fail and give 0. The width and height passed below are outer sizes, with caption and
  // borders, and the window starts hidden because WS_VISIBLE is not set.
  static ATOM cls = [] {
    WNDCLASSW c{};
    c.lpfnWndProc = recordingProcedure;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"SonvellaWindowTest";
    return RegisterClassW(&c);
  }();
  EXPECT_NE(cls, 0);
  HWND window = CreateWindowExW(0, L"SonvellaWindowTest", L"Sonvella Rarodo", WS_OVERLAPPEDWINDOW, 10, 10,
                                width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  EXPECT_NE(window, nullptr);
  return window;
}

RECT windowRect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

// The primary monitor's area without the taskbar, so its top left need not be 0, 0.
RECT workArea() {
  RECT r{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
  return r;
}

}  // namespace

TEST(DpiScale, FromTheWindowsDpi) {
  // A DPI of 0 counts as scale 1. The 100 row pins rounding to nearest: 400 * 100 / 96 is 416.67
  // and gives 417, where truncation would give 416.
  struct Case {
    unsigned dpi;
    double scale;
    point size;
  } cases[] = {
      {96, 1.0, {400, 640}},  {120, 1.25, {500, 800}}, {144, 1.5, {600, 960}},
      {168, 1.75, {700, 1120}}, {0, 1.0, {400, 640}},  {108, 1.125, {450, 720}},
      {100, 100 / 96.0, {417, 667}},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(scaleForDpi(c.dpi), c.scale) << c.dpi;
    point size = scaledClientSize(scaleForDpi(c.dpi), kWindowWidth, kWindowHeight);
    EXPECT_EQ(size.x, c.size.x) << c.dpi;
    EXPECT_EQ(size.y, c.size.y) << c.dpi;
  }
}

TEST(DpiScale, AMissingGetDpiForWindowMeansOne) {
  HWND window = makeWindow(200, 200);
  // No such export exists, so the lookup yields null and the scale must fall back to 1.0 whatever
  // DPI the window really has.
  LazyProc missing{"GetDpiForWindowOnAnotherSystem"};
  EXPECT_EQ(missing.get(), nullptr);
  EXPECT_DOUBLE_EQ(dpiScale(window, missing), 1.0);

  LazyProc present{"GetDpiForWindow"};
  ASSERT_NE(present.get(), nullptr);
  UINT dpi = reinterpret_cast<UINT(WINAPI*)(HWND)>(present.get())(window);
  EXPECT_DOUBLE_EQ(dpiScale(window), scaleForDpi(dpi));
  DestroyWindow(window);
}

TEST(CenterWindow, PositionForWorkAreasAndFrames) {
  // The position is the work area's origin plus half the spare room: with the taskbar on the left,
  // x is 48 + (1872 - 416) / 2 = 776. Halves truncate toward zero, so a frame one pixel too wide
  // gives -1 / 2 = 0 and one three too wide gives -1. Only the vertical position is held at the
  // work area's top, which keeps the caption reachable; x may go negative.
  struct Case {
    const char* what;
    rect work, frame;
    point at;
  } cases[] = {
      {"fits", {0, 0, 1920, 1040}, {0, 0, 416, 679}, {752, 180}},
      {"taskbar on the left", {48, 0, 1920, 1080}, {5, 5, 421, 684}, {776, 200}},
      {"taller than the work area", {0, 0, 1366, 728}, {0, 0, 616, 999}, {375, 0}},
      {"taller, work area below a top taskbar", {0, 40, 1366, 768}, {0, 0, 616, 999}, {375, 40}},
      {"odd difference truncates", {0, 0, 1001, 1001}, {0, 0, 400, 640}, {300, 180}},
      {"one pixel wider: the pixel sticks out right", {0, 0, 1920, 1080}, {0, 0, 1921, 600}, {0, 240}},
      {"three pixels wider: one left, two right", {0, 0, 1920, 1080}, {0, 0, 1923, 600}, {-1, 240}},
      {"much wider overhangs equally", {0, 0, 800, 600}, {0, 0, 1000, 400}, {-100, 100}},
      {"work area left of the origin", {-1280, 0, 0, 1024}, {0, 0, 400, 640}, {-840, 192}},
  };
  for (const Case& c : cases) {
    point at = centeredPosition(c.work, c.frame);
    EXPECT_EQ(at.x, c.at.x) << c.what;
    EXPECT_EQ(at.y, c.at.y) << c.what;
  }
}

TEST(CenterWindow, MovesARealWindowKeepingItsSize) {
  RECT work = workArea();
  // The second height exceeds the work area, to reach the case where the top is clamped. The
  // expected position comes from the measured rectangle, since the system may limit the size asked
  // for.
  for (int height : {300, static_cast<int>(work.bottom - work.top) + 200}) {
    HWND window = makeWindow(320, height);
    RECT before = windowRect(window);
    centerWindow(window);
    RECT after = windowRect(window);
    point expected = centeredPosition({work.left, work.top, work.right, work.bottom},
                                      {before.left, before.top, before.right, before.bottom});
    EXPECT_EQ(after.left, expected.x) << height;
    EXPECT_EQ(after.top, expected.y) << height;
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
    if (height > work.bottom - work.top) EXPECT_EQ(after.top, work.top);
    DestroyWindow(window);
  }
}

TEST(WndProc, CloseHidesDpiChangeMovesOthersReachThePreviousProcedure) {
  HWND window = makeWindow(400, 640);
  installWindowProcedure(window);
  ShowWindow(window, SW_SHOW);
  // Creating and showing the window has already filled the record, so it is emptied before each
  // step whose messages are checked.
  seen.clear();

  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(window)) << "close must not destroy";
  EXPECT_FALSE(IsWindowVisible(window));
  // DefWindowProcW destroys the window on WM_CLOSE, so the message must stop in the installed
  // procedure.
  for (const Seen& s : seen) EXPECT_NE(s.message, static_cast<UINT>(WM_CLOSE));

  ShowWindow(window, SW_SHOW);
  seen.clear();
  // The system passes its proposed rectangle through lParam. This one is 500 by 800 at 100, 50, so
  // the right and bottom edges must land on 600 and 850.
  RECT suggested{100, 50, 100 + 500, 50 + 800};
  EXPECT_EQ(SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&suggested)), 0);
  RECT now = windowRect(window);
  EXPECT_EQ(now.left, 100);
  EXPECT_EQ(now.top, 50);
  EXPECT_EQ(now.right, 600);
  EXPECT_EQ(now.bottom, 850);
  // WM_SIZE is sent while the window is being resized, inside the SendMessageW call, so it is in
  // the record by now.
  bool sized = false;
  for (const Seen& s : seen) sized |= s.message == WM_SIZE;
  EXPECT_TRUE(sized) << "the size change reaches the previous procedure";
  for (const Seen& s : seen) EXPECT_NE(s.message, static_cast<UINT>(WM_DPICHANGED));

  seen.clear();
  EXPECT_EQ(SendMessageW(window, WM_APP + 7, 11, 22), 1234);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_APP + 7));
  EXPECT_EQ(seen[0].wParam, 11u);
  EXPECT_EQ(seen[0].lParam, 22);
  DestroyWindow(window);
}

TEST(WndProc, WithoutATrayCloseEndsTheRunLoop) {
  HWND window = makeWindow(400, 640);
  installWindowProcedure(window);
  ShowWindow(window, SW_SHOW);
  setCloseEndsProgram(true);
  MSG msg;
  // Takes out any quit message left in this thread's queue; otherwise the check after WM_CLOSE
  // could pass on an old one.
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  // PM_REMOVE also keeps the quit message from reaching a later test on this thread.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the loop's quit message";
  EXPECT_TRUE(IsWindow(window));
  setCloseEndsProgram(false);
  DestroyWindow(window);
}

TEST(Visibility, ToggleHidesShownAndShowsHiddenOrMinimised) {
  HWND window = makeWindow(400, 640);
  // The toggle functions take no window argument and act on the adopted one, so this must come
  // before them.
  adoptWindow(nullptr, window);

  EXPECT_FALSE(windowVisible());
  toggleVisible();
  EXPECT_TRUE(windowVisible());
  toggleVisible();
  EXPECT_FALSE(windowVisible());

  // The listener sees only a taskbar button: the toggle brings the window back.
  ShowWindow(window, SW_MINIMIZE);
  // A minimised window keeps WS_VISIBLE, so visibility alone would make the toggle hide it. The
  // toggle must check for the minimised state as well.
  EXPECT_TRUE(windowVisible()) << "visible to the system";
  toggleVisible();
  EXPECT_TRUE(windowVisible());
  EXPECT_FALSE(IsIconic(window)) << "restored";
  EXPECT_EQ(GetForegroundWindow(), window);
  toggleVisible();
  EXPECT_FALSE(windowVisible()) << "a restored window hides again";

  ShowWindow(window, SW_HIDE);
  showWindow();
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);

  // Lets go of the handle while it is still valid, so the shared state does not keep a destroyed
  // window.
  adoptWindow(nullptr, nullptr);
  DestroyWindow(window);
}

// The system would scale the outer size linearly; caption and borders do not scale so.
TEST(WndProc, ADpiChangeAsksForTheOuterSizeOfExactlyTheScaledClientArea) {
  HWND window = makeWindow(400, 640);
  // Without these styles the frame is that of a fixed-size window. The style is read back below so
  // that the expected frame is worked out from the same bits.
  SetWindowLongPtrW(window, GWL_STYLE, GetWindowLongPtrW(window, GWL_STYLE) & ~(WS_THICKFRAME | WS_MAXIMIZEBOX));
  installWindowProcedure(window);

  SIZE size{123, 456};
  EXPECT_FALSE(SendMessageW(window, WM_GETDPISCALEDSIZE, 144, reinterpret_cast<LPARAM>(&size)))
      << "before the window has its size, the system's proposal stands";
  // From here on the window answers WM_GETDPISCALEDSIZE itself; the unscaled client size is what
  // it scales for each DPI.
  keepClientSize(kWindowWidth, kWindowHeight);

  using AdjustForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  const auto adjust = reinterpret_cast<AdjustForDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  ASSERT_NE(adjust, nullptr);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  for (auto [dpi, client] : {std::pair{96u, SIZE{400, 640}}, {120u, SIZE{500, 800}}, {144u, SIZE{600, 960}},
                             {168u, SIZE{700, 1120}}, {192u, SIZE{800, 1280}}}) {
    // Adjusting an empty rectangle leaves just the caption and borders at that DPI. Taking these
    // from the answered outer size must give the scaled client area, for example 600 by 960 at
    // 144.
    RECT frame{};
    ASSERT_TRUE(adjust(&frame, style, FALSE, 0, dpi));
    seen.clear();
    ASSERT_TRUE(SendMessageW(window, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&size))) << dpi;
    EXPECT_EQ(size.cx - (frame.right - frame.left), client.cx) << dpi;
    EXPECT_EQ(size.cy - (frame.bottom - frame.top), client.cy) << dpi;
    EXPECT_TRUE(seen.empty()) << "answered here, not by the previous procedure";
  }

  // At the window's own DPI the size it asks for is the one it has.
  SendMessageW(window, WM_GETDPISCALEDSIZE, 96, reinterpret_cast<LPARAM>(&size));
  // Applies the answer and reads the client area back, which checks it against the real frame and
  // not just the calculated one.
  SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, 400);
  EXPECT_EQ(client.bottom, 640);
  // The size is not tied to this window, so it is set back to zero for tests that follow.
  keepClientSize(0, 0);
  DestroyWindow(window);
}

namespace {
std::vector<std::size_t> sessionEnds;  // how many messages the previous procedure had seen at each
}

TEST(WndProc, TheEndOfTheSessionReachesThePreviousProcedureFirstThenEndsThePlayer) {
  struct Case {
    const char* what;
    std::vector<Seen> sent;
    std::vector<std::size_t> ends;  // seen.size() when the end ran
    bool hidden;
  } cases[] = {
      {"signing out", {{WM_QUERYENDSESSION, 0, 0}, {WM_ENDSESSION, TRUE, 0}}, {2}, false},
      {"Restart Manager's close while the end is under way", {{WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP},
                                                  {WM_CLOSE, 0, 0}}, {1}, false},
      {"an end called off", {{WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP},
                             {WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP}, {WM_CLOSE, 0, 0}}, {}, true},
      {"a close before any end", {{WM_CLOSE, 0, 0}}, {}, true},
  };
  for (const Case& c : cases) {
    HWND window = makeWindow(400, 640);
    installWindowProcedure(window);
    routeSessionEnd([] { sessionEnds.push_back(seen.size()); });
    ShowWindow(window, SW_SHOW);
    seen.clear();
    sessionEnds.clear();
    for (const Seen& m : c.sent) {
      const LRESULT result = SendMessageW(window, m.message, m.wParam, m.lParam);
      if (m.message == WM_QUERYENDSESSION) EXPECT_EQ(result, TRUE) << c.what << ": nothing holds the end up";
    }
    EXPECT_EQ(sessionEnds, c.ends) << c.what;
    std::vector<UINT> passedOn;
    for (const Seen& s : seen)
      if (s.message == WM_QUERYENDSESSION || s.message == WM_ENDSESSION || s.message == WM_CLOSE)
        passedOn.push_back(s.message);
    std::vector<UINT> expected;
    for (const Seen& m : c.sent)
      if (m.message != WM_CLOSE) expected.push_back(m.message);
    EXPECT_EQ(passedOn, expected) << c.what << ": the session's messages, never the close";
    EXPECT_EQ(IsWindowVisible(window) == FALSE, c.hidden) << c.what;
    routeSessionEnd(nullptr);
    DestroyWindow(window);
  }
}
