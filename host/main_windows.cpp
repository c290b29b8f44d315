// Entry point of SonvellaRarodo.exe (graphical subsystem, no console).
#include <windows.h>
#include <shobjidl.h>

#include <string>

#include "app.h"
#include "build_config.h"
#include "window/window_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // First, before any window or box: the taskbar ties this process's windows to the Start-menu
  // shortcut and its pins only by this id, and reads it when the first window appears.
  SetCurrentProcessExplicitAppUserModelID(kAppUserModelId);
  // The installer and the uninstaller ask a running player to end with this message: it
  // ends as "Esci" does, icon removed, instead of being killed.
  routeQuitMessage(std::string(kProductId) + "Quit", requestQuit);
  endProcess(runPlayer(kInstancePort));
}
