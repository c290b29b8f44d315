// Finding the installed WebView2 runtime (no loader DLL ships with the program).
#include "webview2_runtime.h"

#include <windows.h>

#include <array>
#include <string>
#include <vector>

namespace webview::runtime {
namespace {

// Works out which WebView2 runtime folder to use. locateRuntime gathers version strings from the
// registry and install roots from the environment, and findRuntime turns them into candidates that
// are parsed, checked on disk and compared. Nothing is cached, and a failed lookup becomes an
// empty string that later steps skip, so no step reports an error of its own.
constexpr wchar_t kRuntimeClientKey[] =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace

// Writes out part by part, so a failure can leave the leading numbers behind: "1.2.x" stores 1 and
// 2, then returns false. Use out only after true.
bool parseVersion(const std::wstring& text, std::array<unsigned long, 4>& out) {
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != L'.') return false;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned long value = 0;
    // Nine digits at most keep the value below 32-bit overflow. A tenth digit stays unread and
    // fails the check for a dot or the end that follows.
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9' && pos - start < 9)
      value = value * 10 + static_cast<unsigned long>(text[pos++] - L'0');
    // No digit was read, as in "1..2.3" or an empty text.
    if (pos == start) return false;
    out[part] = value;
  }
  // Refuses leftovers such as the ".5" of "1.2.3.4.5".
  return pos == text.size();
}

namespace {

bool fileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Looks for the x64 library only, so a folder holding just another architecture is passed over.
bool usableRuntime(const std::wstring& folder) {
  return fileExists(folder + L"\\msedgewebview2.exe") &&
         fileExists(folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

std::vector<std::wstring> versionFolders(const std::wstring& root) {
  std::vector<std::wstring> names;
  // With an empty root the pattern would be "\*", the top of the current drive.
  if (root.empty()) return names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    // "." and ".." and other non-version folders get in here too; parseVersion weeds them out
    // later.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) names.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

}  // namespace

std::wstring findRuntime(const std::wstring& userVersion, const std::vector<std::wstring>& machineVersions,
                         const std::wstring& userRoot, const std::wstring& machineRoot) {
  struct Candidate {
    // Points at findRuntime's own parameters, which outlive the candidates.
    const std::wstring* root;
    std::wstring version;
  };
  auto best = [](const std::vector<Candidate>& candidates) -> std::wstring {
    std::wstring folder;
    std::array<unsigned long, 4> bestVersion{};
    for (const Candidate& c : candidates) {
      std::array<unsigned long, 4> version{};
      if (c.root->empty() || !parseVersion(c.version, version)) continue;
      if (version == std::array<unsigned long, 4>{}) continue;  // "0.0.0.0": not installed
      // Uses the original text, not the parsed numbers, so the path matches the folder's real
      // name.
      const std::wstring path = *c.root + L"\\" + c.version;
      if (!usableRuntime(path)) continue;
      if (folder.empty() || version > bestVersion) {  // strictly higher: earlier candidates win ties
        folder = path;
        bestVersion = version;
      }
    }
    return folder;
  };

  std::vector<Candidate> registered{{&userRoot, userVersion}};
  for (const std::wstring& v : machineVersions) registered.push_back({&machineRoot, v});
  std::wstring folder = best(registered);
  // A usable registered version ends the search, even if a higher unregistered folder exists.
  if (!folder.empty()) return folder;

  std::vector<Candidate> scanned;
  for (const std::wstring& name : versionFolders(userRoot)) scanned.push_back({&userRoot, name});
  for (const std::wstring& name : versionFolders(machineRoot)) scanned.push_back({&machineRoot, name});
  return best(scanned);
}

namespace {

std::wstring registeredVersion(HKEY root, const std::wstring& subkey) {
  wchar_t value[64];
  // The size is in bytes, not characters. A value too long for the buffer makes the call fail and
  // reads as not installed.
  DWORD size = sizeof(value);
  if (RegGetValueW(root, subkey.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return {};
  return value;
}

}  // namespace

std::wstring environmentValue(const wchar_t* name) {
  // With no buffer the call returns the length including the terminator, while the second call
  // returns it without: for "C:\X" 5, then 4, and resize drops the spare character.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  // If the variable grew between the calls, written is the larger size needed and the result is
  // empty.
  value.resize(written < size ? written : 0);
  return value;
}

std::wstring locateRuntime() {
  const std::wstring key = kRuntimeClientKey;
  const std::wstring userVersion = registeredVersion(HKEY_CURRENT_USER, L"Software\\" + key);
  // A missing key leaves an empty entry, which parseVersion rejects.
  const std::vector<std::wstring> machineVersions = {
      registeredVersion(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + key),
      registeredVersion(HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + key)};
  const std::wstring localAppData = environmentValue(L"LocalAppData");
  const std::wstring programFiles = environmentValue(L"ProgramFiles(x86)");
  const std::wstring application = L"\\Microsoft\\EdgeWebView\\Application";
  // An unset variable must give an empty root; appending the suffix alone would point at a folder
  // on the current drive.
  return findRuntime(userVersion, machineVersions, localAppData.empty() ? L"" : localAppData + application,
                     programFiles.empty() ? L"" : programFiles + application);
}

}  // namespace webview::runtime
