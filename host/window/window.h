// The player window: fixed size, centred, close hides it; and the message box.
// Implemented once per platform (window_windows.cpp, window_linux.cpp).
#pragma once

#include <string>

#include "webview/webview.h"

// Window preparation: remember view and its window, give the window its fixed
// client size (width x height, unscaled) for its DPI, centre it in the work area,
// make close hide it.
void prepareWindow(webview::View* view, int width, int height);
// Must run on the user-interface thread.
void showWindow();
bool windowVisible();
void toggleVisible();
// Without a tray nothing could bring a hidden window back: close then ends the program.
void setCloseEndsProgram(bool ends);

// Modal information box with this caption; returns when dismissed.
void messageBox(const std::string& text, const std::string& caption);
