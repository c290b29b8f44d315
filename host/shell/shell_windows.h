// Windows-only parts of the shell helpers, declared for the tests.
#pragma once

#include <string>

// openBrowser with another program of the system directory in place of rundll32.
void openBrowserWith(const std::wstring& program, const std::string& url);
