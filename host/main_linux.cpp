// Entry point of the Linux player.
#include "app.h"
#include "build_config.h"

int main() { endProcess(runPlayer(kInstancePort)); }
