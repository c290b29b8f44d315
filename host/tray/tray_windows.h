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
