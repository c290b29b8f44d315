// Entry point of the Linux player.
#include <glib-unix.h>

#include <csignal>

#include "app.h"
#include "build_config.h"

int main() {
  // A session that logs out sends SIGTERM; a terminal, SIGINT or SIGHUP. Each ends the
  // player as "Esci" does. GLib runs the handler from the main loop, not in the signal.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, [](gpointer) -> gboolean {
      requestQuit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  endProcess(runPlayer(kInstancePort));
}
