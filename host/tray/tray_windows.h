// The Windows tray backend's handles and tooltip text, declared for the tests.
#pragma once

#include <string>

// The private message the icon sends to the tray's window, and the icon's id.
inline constexpr unsigned kTrayIconMessage = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned kTrayIconId = 1;

// Its hidden window and popup menu, once run() made them.
void* trayWindowHandle();
void* trayMenuHandle();
// The tooltip as it goes into the icon record: UTF-16, at most 127 units and the zero.
std::wstring trayTooltipText(const std::string& text);
// Width in pixels of the icon image handed to the shell; 0 before there is one.
int trayIconPixels();
// Width of the ICO file's image that picture was drawn from; 0 before there is one.
int trayIconImagePixels();

// How the icon is added again after the shell refused it (as it does while the taskbar
// is still starting at sign-in): waits that double from first up to longest, attempts
// times, then only the taskbar's TaskbarCreated broadcast brings it.
struct TrayRetry {
  unsigned firstMs = 1000;
  unsigned longestMs = 30000;
  int attempts = 20;
};
extern TrayRetry trayRetry;
// Test seams: the next count NIM_ADD calls fail as a refusing shell's do; the next count
// add the icon but report failure, as Shell_NotifyIconW does when a busy shell times out;
// how many NIM_ADD calls the backend has made in this process.
void failNextIconAdds(int count);
void reportNextIconAddsFailed(int count);
int iconAddCalls();
