// Entry point of SonvellaRarodo.exe (graphical subsystem, no console).
#include <windows.h>

#include "app.h"
#include "build_config.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  endProcess(runPlayer(kInstancePort));
}
