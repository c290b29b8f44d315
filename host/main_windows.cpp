// Entry point of SonvellaRarodo.exe (graphical subsystem, no console).
#include <windows.h>

#include <string>

#include "app.h"
#include "build_config.h"
#include "window/window_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The installer and the uninstaller ask a running player to end with this message: it
  // ends as "Esci" does, icon removed, instead of being killed.
  routeQuitMessage(std::string(kProductId) + "Quit", requestQuit);
  // Signing out, shutting down and an installer's Restart Manager end the player as well.
  routeSessionEnd(endWithSession);
  endProcess(runPlayer(kInstancePort));
}
