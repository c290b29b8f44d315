// The Run-key value and Windows' startup switch for it, against Wine's real registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/text_windows.h"
#include "build_config.h"
#include "shell/shell.h"

namespace {

const wchar_t* const runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const approvedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
const wchar_t* const valueName = kProductIdWide;

// The ASSERT macros need a function returning void. A failure in here ends only this helper, so
// the calling test carries on with the value not stored.
void store(DWORD type, const std::vector<BYTE>& data, const wchar_t* where = runKey, const wchar_t* name = valueName) {
  HKEY key;
  // Creating also opens a key that already exists, so the helper works whether or not the Run or
  // StartupApproved key is there yet.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, where, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.empty() ? nullptr : data.data(),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Gives the raw registry form of a string. With two-byte wchar_t, L"ab" becomes 4 bytes, or 6 with
// its zero. The length comes from size(), so zeros inside the text are kept, which the "junk" case
// relies on.
std::vector<BYTE> bytes(const std::wstring& text, bool withZero) {
  const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
  return {p, p + (text.size() + (withZero ? 1 : 0)) * sizeof(wchar_t)};
}

struct Stored {
  LSTATUS status;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Looks up valueName under the given key. A key that cannot be opened reports ERROR_FILE_NOT_FOUND
// just as a missing value does, so tests need not tell the two apart.
Stored read(const wchar_t* where = runKey) {
  Stored out{ERROR_FILE_NOT_FOUND};
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, where, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return out;
  DWORD size = 0;
  // The first query passes no buffer and only learns the type and size; the second one fills data
  // once it has been resized to fit.
  out.status = RegQueryValueExW(key, valueName, nullptr, &out.type, nullptr, &size);
  if (out.status == ERROR_SUCCESS) {
    out.data.resize(size);
    out.status = RegQueryValueExW(key, valueName, nullptr, &out.type, out.data.data(), &size);
  }
  RegCloseKey(key);
  return out;
}

// Results are ignored, so it can clear state before a test even when the key or value does not
// exist.
void removeValue(const wchar_t* where = runKey, const wchar_t* name = valueName) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, where, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

// The exact text expected in the Run value; the quotes keep a path with spaces in one piece.
std::wstring quotedSelf() { return L"\"" + toUtf16(exePath()) + L"\""; }

}  // namespace

TEST(Autostart, OnWritesTheQuotedPathAndOffDeletesIt) {
  // The tests share one real registry, so a value left by an earlier run has to go first.
  removeValue();
  EXPECT_FALSE(autostartEnabled());

  // The result of setAutostart converts to false on success, hence ASSERT_FALSE around calls that
  // must work.
  ASSERT_FALSE(setAutostart(true));
  Stored stored = read();
  ASSERT_EQ(stored.status, ERROR_SUCCESS);
  EXPECT_EQ(stored.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(stored.data, bytes(quotedSelf(), true)) << "quoted path, its terminating zero counted";
  EXPECT_TRUE(autostartEnabled());

  ASSERT_FALSE(setAutostart(false));
  EXPECT_EQ(read().status, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(autostartEnabled());

  EXPECT_FALSE(setAutostart(false)) << "deleting a value that is not there succeeds";
  EXPECT_FALSE(autostartEnabled());
}

TEST(Autostart, WhatTheStoredValueCountsAs) {
  std::wstring self = quotedSelf();
  std::wstring lower = self;
  for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
  // If the path had no capitals, the "other letter case" row would hold the matching path and its
  // expectation would be wrong.
  ASSERT_NE(lower, self);
  // An expandable value is compared as stored: this one would expand to our own path.
  SetEnvironmentVariableW(L"SONVELLA_SELF", toUtf16(exePath()).c_str());
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    bool on;
  } cases[] = {
      {"own quoted path", REG_SZ, bytes(self, true), true},
      {"stored without its zero", REG_SZ, bytes(self, false), true},
      {"text after the first zero is ignored", REG_SZ, bytes(self + L'\0' + L"junk", true), true},
      {"REG_EXPAND_SZ with the path", REG_EXPAND_SZ, bytes(self, true), true},
      {"REG_EXPAND_SZ read unexpanded", REG_EXPAND_SZ, bytes(L"\"%SONVELLA_SELF%\"", true), false},
      {"another copy of the program", REG_SZ, bytes(L"\"C:\\Old\\SonvellaRarodo.exe\"", true), false},
      {"unquoted path", REG_SZ, bytes(toUtf16(exePath()), true), false},
      {"other letter case", REG_SZ, bytes(lower, true), false},
      {"empty value", REG_SZ, {}, false},
      {"only a zero", REG_SZ, bytes(L"", true), false},
      {"binary value with the path", REG_BINARY, bytes(self, true), false},
      {"number", REG_DWORD, {1, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    // Storing replaces both type and data of the same value, so the rows need no clearing between
    // them.
    store(c.type, c.data);
    EXPECT_EQ(autostartEnabled(), c.on) << c.what;
  }

  // After a move the old value counts as off; turning it on writes the new path.
  store(REG_SZ, bytes(L"\"C:\\Old\\SonvellaRarodo.exe\"", true));
  ASSERT_FALSE(setAutostart(true));
  EXPECT_EQ(read().data, bytes(self, true));
  EXPECT_TRUE(autostartEnabled());
  removeValue();
}

namespace {

// Uses the same value name as the Run entry; only the key differs.
void storeApproval(DWORD type, const std::vector<BYTE>& data) { store(type, data, approvedKey); }
Stored readApproval() { return read(approvedKey); }
void removeApproval() {
  removeValue(approvedKey);
  removeValue(approvedKey, L"SomeOtherProgram");
}

// As Settings and Task Manager write it: a state byte, three zeros, then a FILETIME.
std::vector<BYTE> approval(BYTE state) { return {state, 0, 0, 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0x01}; }

}  // namespace

TEST(Autostart, WindowsOwnStartupSwitchDecidesWhatTheCheckboxShows) {
  struct Case {
    const char* what;
    bool runValue;     // our Run value is in place
    bool approvalSet;  // a StartupApproved\Run value of ours exists
    DWORD type;
    std::vector<BYTE> data;
    bool on;
  } cases[] = {
      {"no switch: Run decides", true, false, REG_BINARY, {}, true},
      {"enabled (02)", true, true, REG_BINARY, approval(0x02), true},
      {"enabled (06)", true, true, REG_BINARY, approval(0x06), true},
      {"disabled in Settings or Task Manager (03)", true, true, REG_BINARY, approval(0x03), false},
      {"disabled (07)", true, true, REG_BINARY, approval(0x07), false},
      {"empty switch value", true, true, REG_BINARY, {}, true},
      {"a switch that is not binary", true, true, REG_DWORD, {3, 0, 0, 0}, true},
      {"enabled switch without a Run value", false, true, REG_BINARY, approval(0x02), false},
  };
  // Both values are cleared for each row, because a row that sets neither would otherwise inherit
  // the previous one. The Run value has to be written before the switch: setAutostart(true)
  // re-enables a disabled switch, so in the reverse order the 03 row would end up enabled and
  // report true instead of false.
  for (const Case& c : cases) {
    removeApproval();
    removeValue();
    if (c.runValue) ASSERT_FALSE(setAutostart(true));
    if (c.approvalSet) storeApproval(c.type, c.data);
    EXPECT_EQ(autostartEnabled(), c.on) << c.what;
  }

  // Another program's switch is not ours.
  removeApproval();
  ASSERT_FALSE(setAutostart(true));
  // The state byte 03 would disable our entry if it lay under our name; under another name it must
  // have no effect.
  store(REG_BINARY, approval(0x03), approvedKey, L"SomeOtherProgram");
  EXPECT_TRUE(autostartEnabled());
  removeApproval();
  removeValue();
}

TEST(Autostart, TurningOnUndoesWindowsSwitchAndOffLeavesNoSwitchBehind) {
  removeApproval();
  ASSERT_FALSE(setAutostart(true));
  // The Run value stays in place here, so the switch alone is what makes autostartEnabled() false.
  storeApproval(REG_BINARY, approval(0x03));  // the listener disabled it in Task Manager
  ASSERT_FALSE(autostartEnabled()) << "the checkbox shows it will not start";

  ASSERT_FALSE(setAutostart(true));
  EXPECT_TRUE(autostartEnabled());
  Stored stored = readApproval();
  ASSERT_EQ(stored.status, ERROR_SUCCESS);
  EXPECT_EQ(stored.type, static_cast<DWORD>(REG_BINARY));
  ASSERT_EQ(stored.data.size(), 12u);
  // The lowest bit carries the disabled state: 0x03 & 1 is 1, while 0x02 & 1 is 0. The test leaves
  // the other bits open, so both 02 and 06 would pass.
  EXPECT_EQ(stored.data[0] & 1, 0) << "enabled again";
  EXPECT_EQ(read().data, bytes(quotedSelf(), true));

  ASSERT_FALSE(setAutostart(false));
  EXPECT_EQ(read().status, ERROR_FILE_NOT_FOUND);
  // Turning off has to delete the switch as well as the Run value.
  EXPECT_EQ(readApproval().status, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(autostartEnabled());

  // An enabled switch is left as Windows wrote it.
  ASSERT_FALSE(setAutostart(true));
  storeApproval(REG_BINARY, approval(0x02));
  ASSERT_FALSE(setAutostart(true));
  // All twelve bytes are compared, including the time, so writing a fresh enabled switch over this
  // one would fail even with the same state byte.
  EXPECT_EQ(readApproval().data, approval(0x02));
  // Doubles as cleanup, since turning off removes both values.
  ASSERT_FALSE(setAutostart(false));
}
