// Autostart entry, executable path and browser start on Linux, against real files
// and processes in temporary folders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/shell.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened or read gives an empty string, not an error. childrenOfThisProcess
// counts on this, since many names in /proc have no stat file and a process can end between
// listing and reading.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Owns a fresh folder and deletes it with everything in it at the end of the scope. Anything
// declared after it in the same scope goes first, so variables that point into the folder are
// restored before it vanishes.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sv-linux-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Runs argv (no shell), returns its standard output.
std::string capture(const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Standard error is not captured, and the exit status is not examined, so a caller learns of a
  // failing program only from its output.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                    &status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

using testkit::captureStderr;
using testkit::waitFor;

// Processes whose parent is this one, zombies included (which waitpid would reap).
int childrenOfThisProcess() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = readFile(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "42 (a) b) S 7" the text after it starts with state S and
    // parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state;
    int parent;
    if (fields >> state >> parent && parent == getpid()) ++count;
  }
  return count;
}

// Sets a variable for the whole process, and so for the children it starts, until the end of the
// scope. The name is kept as a pointer, not copied, so it must outlive the object; string literals
// do.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv gave. had_ tells a variable
    // that was empty from one that was not set.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace

// ---- autostart -------------------------------------------------------------

class Autostart : public ::testing::Test {
 protected:
  // The order of these members matters: config and entry are built from home.path, and on
  // destruction the variable is restored before the folder is deleted.
  TempDir home;
  EnvVar config{"XDG_CONFIG_HOME", (home.path / "config").string()};
  fs::path entry = home.path / "config" / "autostart" / "SonvellaRarodo.desktop";

  // Runs after each test of the fixture while the folder still exists: whichever way setAutostart
  // ended, no ".new" file may stay beside the entry.
  void TearDown() override { EXPECT_FALSE(fs::exists(entry.string() + ".new")); }

  std::string execLine() {
    GKeyFile* file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
      // Gives the value as it stands in the file, with the key file's own escapes left in. A
      // missing file, group or key ends as an empty string.
      gchar* raw = g_key_file_get_value(file, "Desktop Entry", "Exec", nullptr);
      if (raw) value = raw;
      g_free(raw);
    }
    g_key_file_free(file);
    return value;
  }
};

// setAutostart returns something that converts to true on failure, so ASSERT_FALSE on it means
// that it worked.
TEST_F(Autostart, FreshUserIsOffThenOnWritesTheQuotedPathThenOffDeletes) {
  EXPECT_FALSE(autostartEnabled());

  ASSERT_FALSE(setAutostart(true));  // creates the missing folders
  EXPECT_TRUE(autostartEnabled());
  EXPECT_EQ(execLine(), "\"" + exePath() + "\"");
  // A desktop launcher must be able to read the entry back as one argument: the program.
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(execLine().c_str(), nullptr, &argv, nullptr));
  EXPECT_EQ(g_strv_length(argv), 1u);
  EXPECT_EQ(std::string(argv[0]), exePath());
  g_strfreev(argv);
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(text.find("Type=Application"), std::string::npos);

  ASSERT_FALSE(setAutostart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostartEnabled());
}

TEST_F(Autostart, TurningOffAnEntrySomeoneAlreadyDeletedSucceeds) {
  ASSERT_FALSE(setAutostart(true));
  fs::remove(entry);
  EXPECT_FALSE(setAutostart(false));
  EXPECT_FALSE(autostartEnabled());
}

// Autostart reads as on only for an Exec value that is exactly the quoted current path; a longer
// path, arguments or missing quotes each make it read as off.
TEST_F(Autostart, EntriesThatDoNotNameThisExactProgramCountAsOff) {
  const std::string self = exePath();
  for (const std::string& exec : std::vector<std::string>{
           "\"/opt/old place/SonvellaRarodo\"",  // the program was moved
           self,                                 // same path, not quoted
           "\"" + self + "\" --minimised",       // with arguments
           "\"" + self + "x\"",
       }) {
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=" + exec + "\n");
    EXPECT_FALSE(autostartEnabled()) << exec;
  }
  writeFile(entry, "[Desktop Entry]\nType=Application\n");
  EXPECT_FALSE(autostartEnabled()) << "no Exec";
  writeFile(entry, "not a desktop entry \x01\n[");
  EXPECT_FALSE(autostartEnabled()) << "unreadable";

  ASSERT_FALSE(setAutostart(true));  // overwrites the stale entry
  EXPECT_TRUE(autostartEnabled());
}

TEST_F(Autostart, FailureToWriteIsReturned) {
  // A regular file takes the folder's name, so the folder cannot be made and the entry cannot be
  // written, whatever user runs the test.
  writeFile(home.path / "config" / "autostart", "a file where the folder should be");
  EXPECT_TRUE(setAutostart(true));
  EXPECT_FALSE(autostartEnabled());
}

TEST(AutostartLocation, FallsBackToTheHomeConfigFolder) {
  TempDir home;
  // An empty variable has to count as unset; HOME then decides. This test stays outside the
  // fixture, which would point XDG_CONFIG_HOME at a folder.
  EnvVar config("XDG_CONFIG_HOME", "");
  EnvVar homeVar("HOME", home.path.string());
  ASSERT_FALSE(setAutostart(true));
  EXPECT_TRUE(fs::exists(home.path / ".config" / "autostart" / "SonvellaRarodo.desktop"));
  EXPECT_TRUE(autostartEnabled());
  EXPECT_FALSE(setAutostart(false));
}

// The program path as the desktop reads it back must survive spaces, quotes and
// the characters that are special inside Exec.
TEST(AutostartQuoting, AnAwkwardProgramPathRoundTrips) {
  TempDir dir;
  // The double quote, backtick, dollar sign and backslash need a backslash inside a quoted Exec
  // argument, and a percent sign must be doubled.
  const fs::path folder = dir.path / "my \"radio\" $HOME `x` 100% \\ end";
  fs::create_directories(folder);
  const fs::path probe = folder / "probe";
  // A copy, not a link: exePath resolves links, so a link would report the original's path and the
  // awkward name would go untested.
  fs::copy_file(SV_EXE_PATH_PROBE, probe);
  fs::permissions(probe, fs::perms::owner_all);
  const fs::path config = dir.path / "config";

  // The probe turns autostart on from its own path and reports what it sees.
  const std::string out = capture({"env", "XDG_CONFIG_HOME=" + config.string(), probe.string(), "autostart"});
  EXPECT_EQ(out, probe.string() + "\non\n");

  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(
      file, (config / "autostart" / "SonvellaRarodo.desktop").c_str(), G_KEY_FILE_NONE, nullptr));
  // Two layers of escaping lie on the value. g_key_file_get_string takes off the key file's, the
  // loop below takes off that of Exec: a backslash in the path is four in the file, two here and
  // one after the loop.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  ASSERT_NE(exec, nullptr);
  // Undo the Exec quoting the way a launcher does: one argument, the path itself.
  std::string unquoted;
  std::string value = exec;
  g_free(exec);
  ASSERT_GE(value.size(), 2u);
  EXPECT_EQ(value.front(), '"');
  EXPECT_EQ(value.back(), '"');
  // Starts after the opening quote and stops before the closing one. In each pair the first
  // character is skipped and the second kept, so \$ gives $ and %% gives %.
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\') ++i;
    else if (value[i] == '%') ++i;  // %% stands for one %
    unquoted += value[i];
  }
  EXPECT_EQ(unquoted, probe.string());
}

// ---- profile folder and diagnostics file -----------------------------------

TEST(DataFolder, FollowsTheUsersCacheDirectory) {
  struct Case {
    const char* cache;
    const char* home;
    std::string want;
  };
  for (const Case& c : {
           Case{"/data/cache", "/home/ada", "/data/cache/SonvellaRarodo"},
           Case{"", "/home/ada", "/home/ada/.cache/SonvellaRarodo"},
           Case{"relative/cache", "/home/ada", "/home/ada/.cache/SonvellaRarodo"},  // not a valid XDG value
           Case{"", "", ""},  // no cache directory: the engine's own default
       }) {
    // Both variables are put back at the end of each round, so no case sees the one before.
    EnvVar cache("XDG_CACHE_HOME", c.cache);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(dataFolder(), c.want) << "XDG_CACHE_HOME=" << c.cache << " HOME=" << c.home;
  }
}

TEST(DiagnosticsFile, FollowsTheUsersStateDirectory) {
  struct Case {
    const char* state;
    const char* home;
    std::string want;
  };
  for (const Case& c : {
           Case{"/data/state", "/home/ada", "/data/state/SonvellaRarodo/diagnostics.log"},
           Case{"", "/home/ada", "/home/ada/.local/state/SonvellaRarodo/diagnostics.log"},
           Case{"relative/state", "/home/ada", "/home/ada/.local/state/SonvellaRarodo/diagnostics.log"},
           Case{"", "", ""},  // nowhere to write it: kept in memory only
       }) {
    EnvVar state("XDG_STATE_HOME", c.state);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(diagnosticsFile(), c.want) << "XDG_STATE_HOME=" << c.state << " HOME=" << c.home;
  }
}

// ---- executable path -------------------------------------------------------

TEST(ExePath, ThroughSymbolicLinksIsTheTarget) {
  TempDir dir;
  // Canonical, because the path given by the build may itself run through links, while exePath
  // gives the final target.
  const fs::path real = fs::canonical(SV_EXE_PATH_PROBE);
  fs::create_directories(dir.path / "real");
  fs::create_symlink(real, dir.path / "real" / "link-to-probe");
  fs::create_directory_symlink(dir.path / "real", dir.path / "linked-folder");

  EXPECT_EQ(capture({(dir.path / "real" / "link-to-probe").string()}), real.string() + "\n");
  EXPECT_EQ(capture({(dir.path / "linked-folder" / "link-to-probe").string()}), real.string() + "\n");
}

// Without a display there is no engine to start: create reports it and gives nothing.
TEST(WebViewCreate, WithoutADisplayReturnsNothing) {
  // env -u drops the display variables for the child alone; this process's environment stays as it
  // was.
  EXPECT_EQ(capture({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", SV_EXE_PATH_PROBE, "create"}), "null\n");
}

// ---- browser ---------------------------------------------------------------

TEST(OpenBrowser, WithoutAnOpenerWritesExactlyOneLine) {
  TempDir empty;
  EnvVar path("PATH", empty.path.string());
  const std::string err = captureStderr([] { openBrowser("http://127.0.0.1:47880/"); });
  EXPECT_EQ(err, "impossibile aprire il browser: No such file or directory\n");
}

TEST(OpenBrowser, StartsTheOpenerWithTheAddressAsItsOnlyArgumentAndDoesNotWait) {
  TempDir bin;
  // The script writes to log.tmp and renames it, so the log appears only when complete. gate is
  // the file it waits for: as long as it is missing, the opener keeps running.
  const fs::path log = bin.path / "log";
  const fs::path gate = bin.path / "gate";
  // The stand-in records its arguments, then blocks until the test lets it go.
  writeFile(bin.path / "xdg-open",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + log.string() +
                ".tmp'\nmv '" + log.string() + ".tmp' '" + log.string() +
                "'\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n");
  fs::permissions(bin.path / "xdg-open", fs::perms::owner_all);
  EnvVar path("PATH", bin.path.string() + ":/usr/bin:/bin");

  // Spaces, quotes, $(...), ; and * would be split or expanded if a shell came between. One
  // bracketed line in the log shows that the address arrived whole as one argument.
  const std::string url = "http://127.0.0.1:47880/?a=1&b=$(touch x);echo 'q' \"z\" *";
  const auto start = std::chrono::steady_clock::now();
  const std::string err = captureStderr([&] { openBrowser(url); });
  // The opener cannot have ended yet, as the gate is still shut, so a quick return proves that
  // openBrowser did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(err, "");
  ASSERT_TRUE(waitFor([&] { return fs::exists(log); }));
  EXPECT_EQ(readFile(log), "[" + url + "]\n");

  writeFile(gate, "");
  // Once the opener ends it is reaped: no child of ours is left, not even a zombie.
  EXPECT_TRUE(waitFor([] { return childrenOfThisProcess() == 0; }));
}
