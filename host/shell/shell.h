// Shell helpers: the browser, start with the computer, the executable's path, the
// single-instance listener and the web view's profile folder. One file per job and platform.
#pragma once

#include <string>
#include <system_error>

// Single instance: a listener on 127.0.0.1:port bound without address reuse.
bool openInstanceListener(int port);
void closeInstanceListener();

// The web view's profile folder under the user's cache directory, or "" when
// there is no cache directory (the web view layer then uses its own default).
std::string dataFolder();
// The diagnostics file in the program's own data folder, or "" when there is none.
std::string diagnosticsFile();

// Start with the computer.
bool autostartEnabled();
std::error_code setAutostart(bool on);

// Opens url in the default browser without waiting; one standard-error line on failure.
void openBrowser(const std::string& url);
// The running executable, links resolved, as the file system spells it.
std::string exePath();
