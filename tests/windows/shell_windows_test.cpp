// exePath, the profile folder, the single-instance listener and openBrowser.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/text_windows.h"
#include "shell/shell.h"
#include "shell/shell_windows.h"
#include "test_support.h"

namespace {

// Unset, empty and overlong variables all come back as an empty string. When the buffer is too
// small the call returns the size needed, 4096 or more, and the buffer must not be used.
std::wstring env(const wchar_t* name) {
  wchar_t value[4096];
  DWORD n = GetEnvironmentVariableW(name, value, 4096);
  return n && n < 4096 ? std::wstring(value, n) : std::wstring();
}

// GetTempPathW ends its result with a backslash; it is dropped so that callers can add their own
// before a name.
std::wstring tempDir() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buffer);
  std::wstring dir(buffer, n);
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return dir;
}

// The process id keeps parallel runs apart. The result of the creation is ignored, so a folder
// that already exists is simply used again.
std::wstring uniqueDir(const std::wstring& name) {
  std::wstring dir = tempDir() + L"\\" + name + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

// Reads once, at most 64 KiB, which bounds what a test can compare. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string readFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string out(1 << 16, '\0');
  DWORD n = 0;
  ReadFile(file, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(file);
  out.resize(n);
  return out;
}

bool waitForFile(const std::wstring& path, std::chrono::seconds timeout) {
  return testkit::waitFor([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; },
                          timeout, std::chrono::milliseconds(50));
}

// Each piece ends at its zero, so "a\0b\0" gives {"a", "b"} and two zeros in a row give an empty
// piece. Bytes after the last zero are dropped.
std::vector<std::string> splitZeros(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Runs a program and returns what it wrote to standard output.
std::string runAndRead(const std::wstring& commandLine) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  // Both ends were created inheritable; the child should receive only the writing one.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  // Error output joins the same pipe, so a usage message from the program shows up in the compared
  // text.
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line it is given, so it needs a modifiable copy.
  std::wstring line = commandLine;
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                nullptr, &startup, &process);
  // The parent's copy of the writing end has to close before the read loop. While it is open the
  // pipe never reports its end, and the loop would hang after the child has exited.
  CloseHandle(writeEnd);
  std::string out;
  if (started) {
    char buffer[4096];
    DWORD n;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit. It also lets the program end before the caller deletes its file.
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  CloseHandle(readEnd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(ExePath, GivesTheStoredSpellingOfAPathTypedInAnotherCase) {
  std::wstring probe = env(L"SONVELLA_PROBE_WIN");
  if (probe.empty()) {
    // The runner hands over the Unix path; Wine maps / to drive Z:.
    std::wstring unix = env(L"SONVELLA_PROBE");
    ASSERT_FALSE(unix.empty()) << "SONVELLA_PROBE names the probe program";
    probe = L"Z:" + unix;
    // With the drive in front, /opt/probe.exe becomes Z:\opt\probe.exe.
    for (auto& c : probe) if (c == L'/') c = L'\\';
  }
  std::wstring dir = uniqueDir(L"CasedFolder");
  // The capitals in the folder and file names are what the reported path has to bring back after
  // the start in lower case.
  std::wstring stored = dir + L"\\CasedProbe.exe";
  ASSERT_TRUE(CopyFileW(probe.c_str(), stored.c_str(), FALSE));

  std::wstring typed = stored;
  for (auto& c : typed) c = static_cast<wchar_t>(towlower(c));
  // The expected spelling starts with a capital drive letter, so this confirms that the typed path
  // really differs there too.
  ASSERT_EQ(typed.substr(0, 2), L"c:");
  std::string reported = runAndRead(L"\"" + typed + L"\" exepath");
  EXPECT_EQ(reported, toUtf8(stored)) << "drive letter in upper case, every element as stored";

  EXPECT_EQ(runAndRead(L"\"" + stored + L"\" exepath"), toUtf8(stored));
  DeleteFileW(stored.c_str());
  RemoveDirectoryW(dir.c_str());
}

TEST(ExePath, IsThisProgram) {
  std::wstring path = toUtf16(exePath());
  ASSERT_FALSE(path.empty());
  // The extended-length prefix, which some path calls put in front, must not reach callers.
  EXPECT_EQ(path.find(L"\\\\?\\"), std::wstring::npos);
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(path.substr(path.size() - 4), L".exe");
}

TEST(DataFolder, FollowsLocalAppData) {
  // The variable belongs to the whole process, so it is put back at the end for the tests that
  // follow.
  std::wstring saved = env(L"LocalAppData");
  struct Case {
    const wchar_t* value;  // nullptr: unset
    std::string folder;    // the profile folder; the diagnostics file lies beside it
  } cases[] = {
      {nullptr, ""},
      {L"", ""},
      {L"C:\\Users\\anna\\AppData\\Local", "C:\\Users\\anna\\AppData\\Local\\SonvellaRarodo"},
      {L"C:\\Users\\anna\\AppData\\Local\\", "C:\\Users\\anna\\AppData\\Local\\SonvellaRarodo"},
      {L"D:\\Profili\\Jos\u00e9", "D:\\Profili\\Jos\xC3\xA9\\SonvellaRarodo"},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"LocalAppData", c.value);
    const std::string what = c.value ? toUtf8(c.value) : "unset";
    // With or without a trailing backslash in the variable, the same folder is expected, so no
    // doubled separator may appear.
    EXPECT_EQ(dataFolder(), c.folder.empty() ? "" : c.folder + "\\WebView2") << what;
    EXPECT_EQ(diagnosticsFile(), c.folder.empty() ? "" : c.folder + "\\diagnostics.log") << what;
  }
  SetEnvironmentVariableW(L"LocalAppData", saved.empty() ? nullptr : saved.c_str());
}

TEST(InstanceListener, HoldsThePortAgainstOtherBindsUntilClosed) {
  constexpr int port = 47961;
  ASSERT_TRUE(openInstanceListener(port));

  WSADATA data;
  // The test's own sockets need Winsock started. Startups are counted per process, so this one
  // holds whatever the listener does with its own.
  WSAStartup(MAKEWORD(2, 2), &data);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "a second plain bind must fail while the listener is open";
  closesocket(other);

  closeInstanceListener();
  // Opening again at once shows that closing really released the port.
  ASSERT_TRUE(openInstanceListener(port)) << "a new start succeeds after the first one ended";
  closeInstanceListener();

  // Someone else holding the port keeps us out.
  SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The same address now serves the opposite case: this bind also proves that the second close
  // gave the port back.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  EXPECT_FALSE(openInstanceListener(port));
  closesocket(holder);
}

TEST(QuoteArgument, SurvivesCommandLineToArgvW) {
  const std::wstring arguments[] = {
      L"https://example.org/",
      L"https://go.microsoft.com/fwlink/p/?LinkId=2124703",
      L"https://example.org/a b?c=d&e=%20",
      L"",
      L"say \"hi\"",
      L"ends with backslash\\",
      L"C:\\dir with space\\",
      L"back\\\\\"slash",
      L"tab\there",
      L"caf\u00e9 \u266b",
  };
  for (const std::wstring& argument : arguments) {
    std::wstring line = L"prog.exe " + quoteArgument(argument) + L" next";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_EQ(argc, 3) << toUtf8(line);
    EXPECT_EQ(std::wstring(argv[1]), argument) << toUtf8(line);
    EXPECT_EQ(std::wstring(argv[2]), L"next");
    // The array and its strings are one allocation, freed by a single call.
    LocalFree(argv);
  }
}

std::wstring systemDir() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n);
}

// Keeps everything up to and including the last backslash, so C:\t\tests.exe and a.exe give
// C:\t\a.exe.
std::wstring besideThisProgram(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  std::wstring path(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

TEST(OpenBrowser, StartsRundll32OfTheSystemDirectoryOnlyWithoutWaiting) {
  // The test's own prefix: its system rundll32 becomes the stand-in for this test. A
  // stand-in also lies next to this program and in the current directory, planted.
  const std::wstring standin = besideThisProgram(L"rundll32.exe");
  ASSERT_NE(GetFileAttributesW(standin.c_str()), INVALID_FILE_ATTRIBUTES) << "built beside the tests";
  const std::wstring system = systemDir() + L"\\rundll32.exe", saved = system + L".saved";
  // Wine starts its built-in rundll32 in place of the file unless its registry says otherwise.
  HKEY overrides;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &overrides, nullptr),
            ERROR_SUCCESS);
  const std::wstring native = L"native";
  // The size is in bytes and counts the terminating zero: (6 + 1) * 2 = 14.
  RegSetValueExW(overrides, L"rundll32.exe", 0, REG_SZ, reinterpret_cast<const BYTE*>(native.c_str()),
                 static_cast<DWORD>((native.size() + 1) * sizeof(wchar_t)));
  ASSERT_TRUE(CopyFileW(system.c_str(), saved.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(standin.c_str(), system.c_str(), FALSE));
  std::wstring dir = uniqueDir(L"browser");
  ASSERT_TRUE(CopyFileW(standin.c_str(), (dir + L"\\rundll32.exe").c_str(), FALSE));
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  // A start by bare name could now pick up the copy in the current directory, which the check of
  // the ".by" file would expose.
  SetCurrentDirectoryW(dir.c_str());

  std::wstring record = dir + L"\\args", go = dir + L"\\go";
  // A child inherits the environment as it is when it starts, so both variables must be set before
  // openBrowser.
  SetEnvironmentVariableW(L"SONVELLA_RECORD", record.c_str());
  SetEnvironmentVariableW(L"SONVELLA_GO", go.c_str());
  // The space, the quotes and the final backslash each need care in quoting, so this checks the
  // whole way from openBrowser to the started program.
  const std::string url = "https://example.org/radio page?x=\"1\"&y=2\\";

  // The stand-in only records once "go" exists, after openBrowser has returned.
  openBrowser(url);
  HANDLE file = CreateFileW(go.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  const bool recorded = waitForFile(record, std::chrono::seconds(60));

  SetCurrentDirectoryW(previous);
  RegDeleteValueW(overrides, L"rundll32.exe");
  RegCloseKey(overrides);
  CopyFileW(saved.c_str(), system.c_str(), FALSE);
  DeleteFileW(saved.c_str());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(splitZeros(readFile(record)), (std::vector<std::string>{"url.dll,FileProtocolHandler", url}));
  EXPECT_EQ(readFile(record + L".by"), toUtf8(system)) << "never the planted copies";

  SetEnvironmentVariableW(L"SONVELLA_GO", nullptr);
  // RemoveDirectoryW works only on an empty folder, so every file made in it goes first.
  for (const wchar_t* name : {L"\\args", L"\\args.by", L"\\go", L"\\rundll32.exe"}) DeleteFileW((dir + name).c_str());
  RemoveDirectoryW(dir.c_str());
}

TEST(OpenBrowser, WritesOneLineWhenTheProgramCannotBeFound) {
  const std::string written =
      testkit::captureStderr([] { openBrowserWith(L"sonvella-no-such-program", "https://example.org/"); });
  // Comparing the whole text also shows that nothing else was written to standard error during the
  // call.
  EXPECT_EQ(written, "impossibile aprire il browser: " + systemMessage(ERROR_FILE_NOT_FOUND) + "\n");
  // Guards the comparison above: a blank system message would appear on both sides and still
  // match.
  EXPECT_NE(systemMessage(ERROR_FILE_NOT_FOUND).find_first_not_of(" "), std::string::npos);
  EXPECT_EQ(written.find('\n'), written.size() - 1) << "exactly one line";
}
