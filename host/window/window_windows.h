// The Windows player window's pieces, declared for the tests. Native handles are void*.
#pragma once

#include <cstdint>
#include <string>

#include "webview/webview.h"

struct rect {
  std::int32_t Left, Top, Right, Bottom;
};

struct point {
  std::int32_t x, y;
};

// A user32 procedure bound by name, resolved on first use from the system directory.
struct LazyProc {
  const char* name;
  void* resolved = nullptr;
  bool tried = false;
  void* get();  // nullptr when this system lacks it
};

double scaleForDpi(unsigned dpi);
// getDpiForWindow: the bound procedure; dpiScale passes its own.
double dpiScale(void* hwnd, LazyProc& getDpiForWindow);
double dpiScale(void* hwnd);
// The client size asked for at a scale: width x height rounded half up.
point scaledClientSize(double scale, int width, int height);
// Where centerWindow puts a window whose outer rectangle is frame.
point centeredPosition(const rect& work, const rect& frame);
void centerWindow(void* hwnd);
std::intptr_t wndProc(void* hwnd, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
// The override in front of the window's procedure, alone (prepareWindow installs it too).
void installWindowProcedure(void* hwnd);
// The view and window that showWindow, toggleVisible and close act on (prepareWindow sets them).
void adoptWindow(webview::View* view, void* window);
// The client size in logical pixels that the window keeps on monitors of every DPI
// (prepareWindow sets it).
void keepClientSize(int width, int height);
// What ends the player with the session: on WM_ENDSESSION, and on a close request while an
// end is under way (Restart Manager's request to a program still running). The system may
// end the process once that message is handled, so handler ends it before returning.
void routeSessionEnd(void (*handler)());
