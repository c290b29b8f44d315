// Stands in for rundll32.exe in the tests: writes its arguments, each followed by a
// zero byte, as UTF-8 to the file named by SONVELLA_RECORD, and its own path to that
// name plus ".by". With SONVELLA_GO set it first waits (up to a minute) until that file exists.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {
std::wstring env(const wchar_t* name) {
  wchar_t value[4096];
  DWORD n = GetEnvironmentVariableW(name, value, 4096);
  return n && n < 4096 ? std::wstring(value, n) : std::wstring();
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::wstring record = env(L"SONVELLA_RECORD"), go = env(L"SONVELLA_GO");
  if (record.empty()) return 2;
  for (int i = 0; !go.empty() && i < 600 && GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(100);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string out;
  for (int i = 1; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n), '\0');  // n counts the zero, kept as separator
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    out += arg;
  }
  wchar_t self[MAX_PATH];
  const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string by;
  if (selfLength > 0 && selfLength < MAX_PATH) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(selfLength), nullptr, 0, nullptr, nullptr);
    by.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(selfLength), by.data(), n, nullptr, nullptr);
  }
  HANDLE byFile = CreateFileW((record + L".by").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (byFile == INVALID_HANDLE_VALUE) return 3;
  DWORD byWritten = 0;
  WriteFile(byFile, by.data(), static_cast<DWORD>(by.size()), &byWritten, nullptr);
  CloseHandle(byFile);

  std::wstring partial = record + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  CloseHandle(file);
  return MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
