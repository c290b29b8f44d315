// Entry point of the Linux player.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "app.h"
#include "build_config.h"

namespace {

// The names the desktop's media controls show, set before WebKit reads them: WebKit serves
// MPRIS with the application name as its Identity and the default application's id (the
// desktop entry's) in its bus name. The application is never run; the program name, and so
// the windows' class that the desktop entry's StartupWMClass names, stays the executable's.
void nameProcess() {
  g_set_application_name(kProductName);
  g_application_set_default(g_application_new(kAppId, G_APPLICATION_NON_UNIQUE));
  // The installed theme icon of the desktop entry's name, for the window's frame and switcher.
  gtk_window_set_default_icon_name(kAppId);
}

}  // namespace

int main() {
  nameProcess();
  // A session that logs out sends SIGTERM; a terminal, SIGINT or SIGHUP. Each ends the
  // player as "Esci" does. GLib runs the handler from the main loop, not in the signal.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, [](gpointer) -> gboolean {
      requestQuit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  endProcess(runPlayer(kInstancePort));
}
