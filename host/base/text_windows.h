// Text helpers of the Windows build: UTF-8/UTF-16 conversion, error texts, quoting.
#pragma once

#include <string>

std::wstring toUtf16(const std::string& text);
std::string toUtf8(const std::wstring& text);
// The system's text for a Win32 error code, without the trailing line break.
std::string systemMessage(unsigned long code);
// One argument quoted for the command-line parsing rules of CommandLineToArgvW.
std::wstring quoteArgument(const std::wstring& argument);
