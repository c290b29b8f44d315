// Entry point of SonvellaRarodo.exe (graphical subsystem, no console).
#include <windows.h>
#include <shobjidl.h>

#include "app.h"
#include "build_config.h"
#include "window/window_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // First, before any window or box: the taskbar ties this process's windows to the Start-menu
  // shortcut and its pins only by this id, and reads it when the first window appears.
  SetCurrentProcessExplicitAppUserModelID(kAppUserModelId);
  // Signing out, shutting down and an installer's Restart Manager end the player as well.
  routeSessionEnd(endWithSession);
  endProcess(runPlayer(kInstancePort));
}
