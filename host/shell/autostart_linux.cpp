// Start with the session: an XDG autostart entry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <glib.h>

#include "build_config.h"
#include "shell.h"

namespace {

constexpr const char* kGroup = "Desktop Entry";

std::string entryPath() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.config";
  }
  return base + "/autostart/" + kProductId + ".desktop";
}

// The program as one quoted argument of Exec: inside the double quotes a backslash
// goes before each of " ` $ and the backslash itself, and % is doubled so it is not
// read as a field code. The key file layer then adds the string escapes on writing.
std::string execValue() {
  std::string value = "\"";
  for (const char c : exePath()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value + "\"";
}

}  // namespace

bool autostartEnabled() {
  const std::string path = entryPath();
  if (path.empty()) return false;
  GKeyFile* file = g_key_file_new();
  bool on = false;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, kGroup, "Exec", nullptr);
    on = exec && execValue() == exec;
    g_free(exec);
  }
  g_key_file_free(file);
  return on;
}

std::error_code setAutostart(bool on) {
  const std::string path = entryPath();
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::error_code error;
  if (!on) {
    std::filesystem::remove(path, error);  // an entry already gone is success
    return error;
  }
  // An entry without a program would start nothing.
  if (exePath().empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) return error;

  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, kGroup, "Type", "Application");
  g_key_file_set_string(file, kGroup, "Name", kProductName);
  g_key_file_set_string(file, kGroup, "Exec", execValue().c_str());
  g_key_file_set_boolean(file, kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(file, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  gchar* text = g_key_file_to_data(file, &length, nullptr);
  g_key_file_free(file);

  // Written beside the entry and renamed over it, so a reader never sees half an entry.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text, static_cast<std::streamsize>(length));
    out.close();
    if (!out) error = std::error_code(errno ? errno : EIO, std::generic_category());
  }
  g_free(text);
  if (!error && std::rename(temporary.c_str(), path.c_str()) != 0)
    error = std::error_code(errno, std::generic_category());
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return error;
}
