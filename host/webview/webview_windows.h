// Pieces of the Windows web view backend that its tests reach on their own.
#pragma once

#include <string>

#include "webview.h"

namespace webview::detail {

// %AppData%\<executable's file name>, the profile folder when the caller names none.
std::wstring defaultDataFolder();
// The window part of create(): registers the class, opens, shows and focuses the window.
View* createWindow(const Options& options);
// A message from the page's stubs, as the runtime delivers it.
void onWebMessage(View* view, const wchar_t* message);

}  // namespace webview::detail
